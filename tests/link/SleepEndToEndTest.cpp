// The built service across the system's sleep and network changes: a private bus plays the
// system bus with the fake login manager on it, the fake Corvane drops its side, and network
// changes are made in a private network namespace.

#include "tests/support/BusPeer.h"
#include "tests/support/FakeCorvane.h"
#include "tests/support/FakeLoginManager.h"
#include "tests/support/NetworkNamespaces.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

// Both tests and helpers compare these with the service's output as whole lines, so the text here
// has to stay identical to what the service writes.
const QString kAuthorized = QStringLiteral("Setting new CV status: authenticated.");
const QString kGoingToSleep = QStringLiteral("System is going to sleep.");
const QString kWokeUp = QStringLiteral("System woke up.");
const QString kNetworkChanged = QStringLiteral("Network changed, checking the Corvane link...");
// Comfortably inside the 30 s keepalive period: what happens this soon is no regular tick.
constexpr int kWellBeforeTheNextTickMs = 10000;

// Setting the system bus variable keeps the service away from the machine's own system bus. It
// sees the bus given here, or an address where nothing listens.
QProcessEnvironment serviceEnvironment(const TestHome& home, const QString& sessionBus,
                                       const QString& systemBus) {
    QProcessEnvironment env = home.environment(sessionBus);
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), systemBus);
    return env;
}

// Has to run before the service starts, and after the fake Corvane does, because the port is known
// only once the Corvane listens. The key is the one the first test hands its Corvane with --key.
void writeSettings(const TestHome& home, int corvanePort) {
    home.writeSettings({
        {QStringLiteral("BPL_Port"), 0},
        {QStringLiteral("BPL_RunAtStart"), true},
        {QStringLiteral("BPL_ScriptsLocation"), home.path()},
        {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("BCV_Port"), corvanePort},
        {QStringLiteral("BCV_GatewayKey"), QStringLiteral("sleep-key")},
    });
}

// The lines after the first one that is `text`.
QStringList linesAfter(const QStringList& lines, const QString& text) {
    // Only a whole line that equals the text counts. From {A, B, A, C} with A comes {B, A, C}. A
    // text that is missing gives an empty list, so the caller's comparison fails with a readable
    // difference.
    const qsizetype at = lines.indexOf(text);
    return at < 0 ? QStringList() : lines.mid(at + 1);
}

// Follows one whole cycle from three sides: the lines the service writes, the lines of the fake
// peers, and the messages posted on the session bus. The three travel separately, so each is
// waited for on its own before it is compared.
TEST(SleepEndToEndTest, LinkGoesDownInOrderBeforeSleepAndIsBackAtOnceAfterWaking) {
    SessionBus systemBus;
    SessionBus sessionBus;
    ASSERT_TRUE(systemBus.isRunning() && sessionBus.isRunning());
    FakeLoginManager login(systemBus.address());
    ASSERT_TRUE(login.running());
    BusPeer pane(sessionBus.address());
    ASSERT_TRUE(pane.connected());
    // Recording begins before the service is started, or the first BCV_Connected could be posted
    // before anyone listens and the lists below would be one short.
    pane.record(QStringLiteral("de.brisel.pellora.server"));
    FakeCorvane corvane({QStringLiteral("--key"), QStringLiteral("sleep-key")});
    ASSERT_GT(corvane.port(), 0);
    TestHome home;
    writeSettings(home, corvane.port());
    ProgramRun service(QStringLiteral(PELLORA_SERVER_PATH), {},
                       serviceEnvironment(home, sessionBus.address(), systemBus.address()));
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(service.waitForLine(kAuthorized, 10000));
    // The service must hold its delay lock before the sleep is announced. Otherwise no release
    // would follow and the order of closing and release could not be seen.
    ASSERT_TRUE(login.waitForLine(QStringLiteral("inhibit sleep Pellora delay"), 5000));

    login.sleep();
    ASSERT_TRUE(login.waitForLine(QStringLiteral("lock released"), 5000));
    ASSERT_TRUE(corvane.waitForLine(QStringLiteral("connection closed by peer"), 5000));
    // Waiting for the last of the expected lines first makes the exact comparison below possible.
    // Read earlier, the list might still hold only the disconnect line.
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Setting new CV status: disconnected."), 5000));
    EXPECT_EQ(linesAfter(service.messages(), kGoingToSleep),
              (QStringList{QStringLiteral("Disconnect from Corvane."),
                           QStringLiteral("Setting new CV status: disconnected.")}));
    // The recorder is not emptied during the test, so the expected lists are cumulative from the
    // start of the service. After waking, two more entries are appended to this one.
    const QStringList expectedBeforeSleep{QStringLiteral("BCV_Connected"),
                                          QStringLiteral("BCV_Authorized"),
                                          QStringLiteral("BCV_Disconnected")};
    // Keeps just the link's messages, so anything else the service posts does not disturb the
    // comparison. It is evaluated anew at each call, which lets waitFor poll it.
    const auto linkMessages = [&pane] { return pane.received.filter(QStringLiteral("BCV_")); };
    EXPECT_TRUE(waitFor([&] { return linkMessages() == expectedBeforeSleep; }))
        << linkMessages().join(u' ').toStdString();

    // Asleep: the service stands still, and the Corvane forgets whatever it still had.
    ::kill(static_cast<pid_t>(service.pid()), SIGSTOP);
    // Happens while the service is stopped by the signal, so it cannot react until it is
    // continued. That is the state after a real sleep: the far side has changed and the process
    // learns of it only later.
    corvane.forgetConnections();
    QThread::msleep(300);
    ::kill(static_cast<pid_t>(service.pid()), SIGCONT);

    login.wake();
    // The first authorization is still among the lines, so the second occurrence is the one that
    // proves the new connection.
    ASSERT_TRUE(service.waitForLines(kAuthorized, 2, kWellBeforeTheNextTickMs));
    const QStringList afterWaking = linesAfter(service.messages(), kWokeUp);
    ASSERT_GE(afterWaking.size(), 6);
    // Only the six lines straight after waking are fixed, in their order. Whatever the service
    // writes later does not matter here.
    EXPECT_EQ(afterWaking.mid(0, 6),
              (QStringList{
                  QStringLiteral("Try to connect to Corvane at 127.0.0.1:%1").arg(corvane.port()),
                  QStringLiteral("Successfully connected to Corvane!"),
                  QStringLiteral("Setting new CV status: connected."),
                  QStringLiteral("Try to authenticate..."),
                  QStringLiteral("Corvane did accept authentication request."), kAuthorized}));
    EXPECT_TRUE(corvane.waitForLines(QStringLiteral("key accepted"), 2, 5000));
    // The next sleep is held back again.
    EXPECT_TRUE(login.waitForLines(QStringLiteral("inhibit sleep Pellora delay"), 2, 5000));
    EXPECT_TRUE(waitFor([&] {
        return linkMessages() ==
               expectedBeforeSleep +
                   QStringList{QStringLiteral("BCV_Connected"), QStringLiteral("BCV_Authorized")};
    }));
    EXPECT_EQ(service.stop(), 0);
}

// One way of having no sleep signal. With busRuns false the address leads to no bus at all; with
// true a bus runs but no login manager is on it. The line is searched for as a part of a message,
// which is why it may end at the open parenthesis.
struct MissingSleepSignalRow {
    const char* name;
    bool busRuns;
    const char* line;
};

// GoogleTest finds this through the row's namespace and prints the name in failures instead of the
// raw bytes of the struct.
void PrintTo(const MissingSleepSignalRow& row, std::ostream* out) {
    *out << row.name;
}

class MissingSleepSignalTest : public ::testing::TestWithParam<MissingSleepSignalRow> {};

// The link has to reach authorization without any sleep signal, and the lack of it may be told
// just once.
TEST_P(MissingSleepSignalTest, RunsAsBeforeWithOneLine) {
    SessionBus systemBus;
    ASSERT_TRUE(systemBus.isRunning());
    FakeCorvane corvane({});
    ASSERT_GT(corvane.port(), 0);
    TestHome home;
    writeSettings(home, corvane.port());
    // The path lies in the test's own runtime directory, where nothing creates such a socket, so
    // connecting to it fails.
    const QString systemBusAddress =
        GetParam().busRuns ? systemBus.address()
                           : QStringLiteral("unix:path=%1/no-system-bus").arg(home.runtimeDir());
    ProgramRun service(QStringLiteral(PELLORA_SERVER_PATH), {},
                       serviceEnvironment(home, QString(), systemBusAddress));
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(service.waitForLine(kAuthorized, 10000));
    const QStringList messages = service.messages();
    EXPECT_EQ(countContaining(messages, QString::fromUtf8(GetParam().line)), 1);
    // Counted apart from the row's own text, so that a second message about the sleep signal in
    // other words would fail the test too.
    EXPECT_EQ(countContaining(messages, QStringLiteral("sleep signal")), 1);
    // Matches the beginnings of the lines for going to sleep and waking. The capital letter keeps
    // "No system bus (" out of the count.
    EXPECT_EQ(countContaining(messages, QStringLiteral("System ")), 0);
    EXPECT_EQ(service.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingSleepSignalTest,
    ::testing::Values(MissingSleepSignalRow{"NoSystemBus", false, "No system bus ("},
                      MissingSleepSignalRow{"NoLoginManager", true,
                                            "No login manager on the system bus ("}),
    [](const auto& info) { return std::string(info.param.name); });

// Interfaces and addresses are changed only inside a private namespace, which takes privileges;
// without them the test is skipped rather than failed.
TEST(NetworkChangeEndToEndTest, NewAddressChecksTheLinkAtOnceAndAFlappingOneAtMostEveryTwoSeconds) {
    NetworkNamespace ns;
    if (!ns.ok()) {
        GTEST_SKIP() << "needs root and ip netns";
    }
    FakeCorvane corvane({}, QStringLiteral("127.0.0.1"), ns.launcher());
    ASSERT_GT(corvane.port(), 0);
    TestHome home;
    writeSettings(home, corvane.port());
    // The launcher is a command prefix. From {a, b, c} the program becomes a, and its arguments
    // are b, c and the path of the server.
    QStringList serviceCommand = ns.launcher();
    const QString program = serviceCommand.takeFirst();
    ProgramRun service(
        program, serviceCommand + QStringList{QStringLiteral(PELLORA_SERVER_PATH)},
        serviceEnvironment(home, QString(),
                           QStringLiteral("unix:path=%1/no-system-bus").arg(home.runtimeDir())));
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(service.waitForLine(kAuthorized, 10000));
    // No ping has been sent so far, so "ping 1" below can be put down to the new address.
    EXPECT_EQ(corvane.countLines(QStringLiteral("ping ")), 0);

    // A new interface with an address: the link is checked with a ping at once.
    ASSERT_TRUE(ns.in({QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("wake0"),
                       QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                       QStringLiteral("name"), QStringLiteral("wake1")}));
    ASSERT_TRUE(
        ns.in({QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("198.18.0.1/24"),
               QStringLiteral("dev"), QStringLiteral("wake0")}));
    ASSERT_TRUE(service.waitForLine(kNetworkChanged, kWellBeforeTheNextTickMs));
    ASSERT_TRUE(corvane.waitForLine(QStringLiteral("ping 1 answered"), 5000));
    // The service's line of that ping may reach the test after the Corvane's.
    const QString pingSent = QStringLiteral(
        "Connected to Corvane and already authenticated. Sending ping to keep connection opened.");
    ASSERT_TRUE(service.waitForLine(pingSent, 5000));
    // value(0) gives an empty string when nothing follows the line, so the check fails instead of
    // reading past the end.
    EXPECT_EQ(linesAfter(service.messages(), kNetworkChanged).value(0), pingSent);

    // A flapping address: thirty changes, few extra ticks. The ticks keep two seconds apart
    // whatever causes them, so the bound grows with the time the changes take; it holds for
    // a deferred tick of the new interface's own changes too.
    const int before = countContaining(service.messages(), kNetworkChanged);
    // Started after the count was taken and read after the ticks were counted, so the measured
    // time covers at least the whole burst. After 5000 ms the bound is 5000 / 2000 + 1 = 3 ticks.
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < 15; ++i) {
        const QString address = QStringLiteral("198.18.1.%1/24").arg(i + 1);
        ASSERT_TRUE(ns.in({QStringLiteral("addr"), QStringLiteral("add"), address,
                           QStringLiteral("dev"), QStringLiteral("wake0")}));
        ASSERT_TRUE(ns.in({QStringLiteral("addr"), QStringLiteral("del"), address,
                           QStringLiteral("dev"), QStringLiteral("wake0")}));
    }
    ASSERT_TRUE(service.waitForLines(kNetworkChanged, before + 1, 5000));
    const int extraTicks = countContaining(service.messages(), kNetworkChanged) - before;
    EXPECT_GE(extraTicks, 1);
    EXPECT_LE(extraTicks, static_cast<int>(elapsed.elapsed() / 2000) + 1)
        << extraTicks << " extra ticks in " << elapsed.elapsed() << " ms";
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace pellora::testing
