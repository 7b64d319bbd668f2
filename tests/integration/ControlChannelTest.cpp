// pellora-server and pellora-ctl as built, on a private session bus in a temporary home.
// Every settings domain written here points the Corvane at loopback and leaves the listener
// off at start.

#include "tests/support/BusPeer.h"
#include "tests/support/Ports.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>

namespace pellora::testing {
namespace {

const QString kPane = QStringLiteral("de.brisel.pellora.prefpane");
const QString kServer = QStringLiteral("de.brisel.pellora.server");
const QString kCtl = QStringLiteral(PELLORA_CTL_PATH);
const QString kIdleLine = QStringLiteral("Setting new CV status: disconnected.");

QVariantMap idleSettings() {
    return {{QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("BCV_Port"), 7003},
            {QStringLiteral("BPL_Port"), 0},
            {QStringLiteral("BPL_RunAtStart"), false}};
}

// A home with idle settings, a private bus and the service started on it.
class IdleService {
public:
    explicit IdleService(bool allowOtherUsers = false, bool withKeyring = false)
        : bus(allowOtherUsers) {
        home.writeSettings(idleSettings());
        if (withKeyring) {
            keyringUp = bus.startKeyring(home);
        }
    }
    // Starts the service and waits until its idle start has answered itself.
    bool start() {
        server = std::make_unique<ProgramRun>(QStringLiteral(PELLORA_SERVER_PATH), QStringList(),
                                              home.environment(bus.address()));
        return server->started() && server->waitForLines(kIdleLine, 2, 15000);
    }
    // Starts the service while `pane` records its messages and lets the idle start's four
    // announcements go by: the log line of the last one comes before its post, so a pane
    // that began to listen after reading the log could still hear it.
    bool startHeardBy(BusPeer& pane) {
        pane.record(kServer);
        if (!pane.center().flush() || !start() ||
            !waitFor([&pane] { return pane.received.size() >= 4; })) {
            return false;
        }
        pane.received.clear();
        return true;
    }

    TestHome home;
    SessionBus bus;
    bool keyringUp = false;
    std::unique_ptr<ProgramRun> server;
};

ProgramResult runCtl(const QStringList& arguments, const QProcessEnvironment& environment) {
    return runProgram(kCtl, arguments, environment);
}

TEST(ControlChannel, IdleStartAnnouncesOfflineAndDisconnectedTwice) {
    IdleService service;
    ASSERT_TRUE(service.bus.isRunning());
    BusPeer pane(service.bus.address());
    pane.record(kServer);
    ASSERT_TRUE(pane.center().flush());

    ASSERT_TRUE(service.start());

    ASSERT_TRUE(waitFor([&pane] { return pane.received.size() >= 4; }));
    EXPECT_EQ(pane.received,
              (QStringList{QStringLiteral("BCVBPL_Stopped"), QStringLiteral("BCV_Disconnected"),
                           QStringLiteral("BCVBPL_Stopped"), QStringLiteral("BCV_Disconnected")}));
    const QStringList lines = service.server->messages();
    const qsizetype first = lines.indexOf(QStringLiteral("Setting new server status: offline."));
    ASSERT_GE(first, 0);
    EXPECT_EQ(lines.mid(first),
              (QStringList{QStringLiteral("Setting new server status: offline."), kIdleLine,
                           QStringLiteral("Received command from PreferencePane: "
                                          "BPL_GetListenerStatus"),
                           QStringLiteral("Reloading preferences..."),
                           QStringLiteral("Setting new server status: offline."), kIdleLine}));
}

TEST(ControlChannel, PaneRequestsAreAnsweredInOrder) {
    IdleService service;
    ASSERT_TRUE(service.bus.isRunning());
    BusPeer pane(service.bus.address());
    ASSERT_TRUE(service.startHeardBy(pane));

    pane.post(kPane, QStringLiteral("BPL_GetListenerStatus"));
    pane.post(kPane, QStringLiteral("BPL_UpdatePreferences"));
    pane.post(kPane, QStringLiteral("BPL_StopListener"));
    pane.post(kPane, QStringLiteral("BPL_StopListener"));
    pane.post(kPane, QStringLiteral("no such word"));

    ASSERT_TRUE(waitFor([&pane] { return pane.received.size() >= 6; }));
    EXPECT_EQ(pane.received,
              (QStringList{
                  QStringLiteral("BCVBPL_Stopped"), QStringLiteral("BCV_Disconnected"),
                  QStringLiteral("BPL_ListenerIsStopping"), QStringLiteral("BPL_ListenerDidStop"),
                  QStringLiteral("BPL_ListenerDidStop"), QStringLiteral("BCV_Disconnected")}));
    EXPECT_TRUE(service.server->waitForLine(
        QStringLiteral("Received command from PreferencePane: no such word"), 5000));
}

TEST(ControlChannel, ASecondServiceEndsAtOnceAndTheFirstOnesObserversHearNothing) {
    IdleService service;
    ASSERT_TRUE(service.bus.isRunning());
    BusPeer pane(service.bus.address());
    ASSERT_TRUE(service.startHeardBy(pane));
    EXPECT_TRUE(
        waitForBusName(service.bus.address(), QStringLiteral("de.brisel.pellora.Server"), 5000));
    // A home of its own with no settings in it, where anything it made would show.
    TestHome otherHome;
    const QStringList emptyHome =
        QDir(otherHome.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    ProgramRun second(QStringLiteral(PELLORA_SERVER_PATH), QStringList(),
                      otherHome.environment(service.bus.address()));
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(second.waitForExit(1000));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(second.waitForLine(QStringLiteral("pellora-server is already running"), 1000));
    // It made nothing: no sample scripts folder, no state folder.
    EXPECT_EQ(QDir(otherHome.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), emptyHome);

    // The first one still answers, and nothing came from the second.
    pane.post(kPane, QStringLiteral("BPL_GetListenerStatus"));
    ASSERT_TRUE(waitFor([&pane] { return pane.received.size() >= 2; }));
    EXPECT_EQ(pane.received,
              (QStringList{QStringLiteral("BCVBPL_Stopped"), QStringLiteral("BCV_Disconnected")}));
}

TEST(ControlChannel, CtlStatusPrintsBothAnswers) {
    IdleService service;
    ASSERT_TRUE(service.bus.isRunning());
    ASSERT_TRUE(service.start());

    const ProgramResult result =
        runCtl({QStringLiteral("status")}, service.home.environment(service.bus.address()));

    EXPECT_EQ(result.exitCode, 0) << result.errors.toStdString();
    EXPECT_EQ(result.output, QStringLiteral("Listener: offline (stopped, Corvane link down)\n"
                                            "Corvane link: disconnected\n"));
    EXPECT_TRUE(service.server->waitForLines(
        QStringLiteral("Received command from PreferencePane: BPL_GetListenerStatus"), 2, 5000));
}

// Another program on the listener's port: a user of its own when the test runs as root.
struct SquatterCase {
    const char* name;
    const char* address;  // where the other program listens
    const char* statusLine;
    const char* reasonEnd;
    const char* freedLine;  // the service's line once the other program has left
};

class Squatter : public ::testing::TestWithParam<SquatterCase> {};

TEST_P(Squatter, IsNamedByPelloraCtlStatusAndThePortTakenWhenItLeaves) {
    const SquatterCase& row = GetParam();
    const bool asNobody = getuid() == 0;
    // Listens, says so, and leaves when its input ends.
    const char* const script = R"(
import socket, sys
address, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((address, port))
s.listen(4)
print("listening", flush=True)
sys.stdin.read()
)";
    // Once the other program has left, no connection of another test (or the service's own
    // link) can take the number before the service's next try.
    const int port = portBelowConnectionRange();
    ASSERT_GT(port, 0);
    QProcess squatter;
    QStringList command{"/usr/bin/python3", "-c", script, row.address, QString::number(port)};
    if (asNobody) {
        command =
            QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"} + command;
    }
    squatter.start(command.first(), command.mid(1));
    ASSERT_TRUE(squatter.waitForReadyRead(10000));
    ASSERT_TRUE(squatter.readLine().startsWith("listening"));

    IdleService service;
    ASSERT_TRUE(service.bus.isRunning());
    QVariantMap settings = idleSettings();
    settings.insert(QStringLiteral("BPL_Port"), port);
    settings.insert(QStringLiteral("BPL_RunAtStart"), true);
    service.home.writeSettings(settings);
    service.server =
        std::make_unique<ProgramRun>(QStringLiteral(PELLORA_SERVER_PATH), QStringList(),
                                     service.home.environment(service.bus.address()));
    ASSERT_TRUE(service.server->waitForLine(QStringLiteral("Port %1 is held by").arg(port), 15000));
    const QProcessEnvironment environment = service.home.environment(service.bus.address());
    const ProgramResult held = runCtl({QStringLiteral("status")}, environment);
    EXPECT_EQ(held.exitCode, 0) << held.errors.toStdString();
    const QString holder =
        asNobody ? QStringLiteral("user nobody (65534)") : QStringLiteral("user %1").arg(getuid());
    const QStringList lines = held.output.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 3) << held.output.toStdString();
    EXPECT_EQ(lines[0], QString::fromUtf8(row.statusLine));
    EXPECT_TRUE(lines[1].startsWith(
        QStringLiteral("  Port %1 is held by another program of %2").arg(port).arg(holder)))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QString::fromUtf8(row.reasonEnd))) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("Corvane link: ")));

    // Once it has left, the next try, at most 30 s later, listens there; the bound leaves room
    // for a loaded machine, and shows the service's lines.
    squatter.closeWriteChannel();
    ASSERT_TRUE(squatter.waitForFinished(10000));
    ASSERT_TRUE(service.server->waitForLine(QString::fromUtf8(row.freedLine), 70000))
        << service.server->messages().join(u'\n').toStdString();
    const ProgramResult freed = runCtl({QStringLiteral("status")}, environment);
    EXPECT_EQ(freed.exitCode, 0) << freed.errors.toStdString();
    EXPECT_TRUE(freed.output.startsWith(QStringLiteral("Listener: started\nCorvane link: ")))
        << freed.output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    ControlChannel, Squatter,
    ::testing::Values(
        SquatterCase{"OnEveryIpv4Address", "0.0.0.0", "Listener: starting",
                     " for IPv4, so the Corvane's commands cannot reach Pellora; it listens over "
                     "IPv6 only and tries IPv4 again every 30 seconds.",
                     "Successfully started listener!"},
        SquatterCase{"OnIpv6LoopbackOnly", "::1", "Listener: started",
                     " for IPv6; Pellora listens over IPv4 only and tries IPv6 again every 30 "
                     "seconds.",
                     "over IPv6 too."}),
    [](const ::testing::TestParamInfo<SquatterCase>& info) {
        return std::string(info.param.name);
    });

TEST(ControlChannel, CtlStopRunsTheStopSequenceAndASecondStopReportsTheStatus) {
    IdleService service;
    ASSERT_TRUE(service.bus.isRunning());
    ASSERT_TRUE(service.start());
    const QProcessEnvironment environment = service.home.environment(service.bus.address());

    const ProgramResult stop = runCtl({QStringLiteral("stop")}, environment);
    EXPECT_EQ(stop.exitCode, 0) << stop.errors.toStdString();
    EXPECT_EQ(stop.output, QStringLiteral("Listener: stopping\nListener: stopped\n"));

    const ProgramResult again = runCtl({QStringLiteral("stop")}, environment);
    EXPECT_EQ(again.exitCode, 0) << again.errors.toStdString();
    EXPECT_EQ(again.output, QStringLiteral("pellora-server reported no change; its status:\n"
                                           "Listener: stopped\n"
                                           "Corvane link: disconnected\n"));
}

TEST(ControlChannel, CtlReloadMakesTheServiceReloadSilentlyThenShowsTheStatus) {
    IdleService service;
    ASSERT_TRUE(service.bus.isRunning());
    ASSERT_TRUE(service.start());

    const ProgramResult reload =
        runCtl({QStringLiteral("reload")}, service.home.environment(service.bus.address()));

    EXPECT_EQ(reload.exitCode, 0) << reload.errors.toStdString();
    EXPECT_EQ(reload.output, QStringLiteral("Asked pellora-server to reload its settings; its "
                                            "status:\n"
                                            "Listener: offline (stopped, Corvane link down)\n"
                                            "Corvane link: disconnected\n"));
    ASSERT_TRUE(service.server->waitForLines(
        QStringLiteral("Received command from PreferencePane: BPL_GetListenerStatus"), 2, 5000));
    const QStringList lines = service.server->messages();
    const qsizetype reloadAt = lines.indexOf(
        QStringLiteral("Received command from PreferencePane: BPL_UpdatePreferences"));
    ASSERT_GE(reloadAt, 0);
    EXPECT_EQ(lines.mid(reloadAt + 1, 2),
              (QStringList{QStringLiteral("Reloading preferences..."),
                           QStringLiteral("Received command from PreferencePane: "
                                          "BPL_GetListenerStatus")}));
}

TEST(ControlChannel, CtlWatchPrintsEveryStatusMessage) {
    IdleService service;
    ASSERT_TRUE(service.bus.isRunning());
    ProgramRun watch(kCtl, {QStringLiteral("watch")},
                     service.home.environment(service.bus.address()));
    ASSERT_TRUE(watch.waitForLine(QStringLiteral("Watching"), 5000));

    ASSERT_TRUE(service.start());

    ASSERT_TRUE(waitFor(
        [&watch] { return watch.standardOutput().count("Corvane link: disconnected") >= 2; },
        5000));
    const QStringList lines =
        QString::fromUtf8(watch.standardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(
        lines[0].endsWith(QStringLiteral("  Listener: offline (stopped, Corvane link down)")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("  Corvane link: disconnected")));
}

TEST(ControlChannel, CtlWatchShowsTheEndOfTheService) {
    IdleService service;
    ASSERT_TRUE(service.bus.isRunning());
    ProgramRun watch(kCtl, {QStringLiteral("watch")},
                     service.home.environment(service.bus.address()));
    ASSERT_TRUE(watch.waitForLine(QStringLiteral("Watching"), 5000));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitFor(
        [&watch] { return watch.standardOutput().count("Corvane link: disconnected") >= 2; },
        5000));

    EXPECT_EQ(service.server->stop(), 0);

    ASSERT_TRUE(waitFor(
        [&watch] { return watch.standardOutput().contains("pellora-server has ended"); }, 5000))
        << service.server->messages().join('\n').toStdString() << "\n"
        << watch.standardOutput().toStdString();
    const QStringList lines =
        QString::fromUtf8(watch.standardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().endsWith(
        QStringLiteral("  pellora-server has ended (listener and Corvane link down)")));
    // An end is no stop of the listener: after the idle start's two answers, only the end.
    EXPECT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
}

// The service stays silent on a start while its listener runs; a link message that comes
// meanwhile (the 30 s keepalive tick's "BCV_Disconnected") is no answer to the start.
TEST(ControlChannel, CtlStartWhileStartedDuringALinkMessageSucceeds) {
    IdleService service;
    ASSERT_TRUE(service.bus.isRunning());
    BusPeer startedService(service.bus.address());
    ASSERT_TRUE(startedService.connected());
    ASSERT_EQ(startedService.center().claimName(QStringLiteral("de.brisel.pellora.Server")),
              platform::NameClaim::Held);
    startedService.record(kPane);
    ASSERT_TRUE(startedService.center().flush());

    ProgramRun start(kCtl, {QStringLiteral("start")},
                     service.home.environment(service.bus.address()));
    ASSERT_TRUE(start.started());
    ASSERT_TRUE(waitFor([&] { return startedService.received.contains("BPL_StartListener"); }));
    startedService.post(kServer, QStringLiteral("BCV_Disconnected"));
    ASSERT_TRUE(waitFor([&] { return startedService.received.contains("BPL_GetListenerStatus"); }));
    startedService.post(kServer, QStringLiteral("BPL_ListenerDidStart"));
    startedService.post(kServer, QStringLiteral("BCV_Disconnected"));

    ASSERT_TRUE(start.waitForExit(10000));
    EXPECT_EQ(start.exitCode(), 0) << start.messages().join('\n').toStdString();
    EXPECT_EQ(QString::fromUtf8(start.standardOutput()),
              QStringLiteral("Corvane link: disconnected\n"
                             "pellora-server reported no change; its status:\n"
                             "Listener: started\n"
                             "Corvane link: disconnected\n"));
}

// Without the service's name on the bus, every command but watch answers at once, and watch
// waits for the service to come.
TEST(ControlChannel, CtlWithoutAServiceSaysSoAtOnce) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    TestHome home;

    for (const QString& command : {QStringLiteral("status"), QStringLiteral("start"),
                                   QStringLiteral("stop"), QStringLiteral("reload")}) {
        QElapsedTimer elapsed;
        elapsed.start();
        const ProgramResult result = runCtl({command}, home.environment(bus.address()));
        EXPECT_EQ(result.exitCode, 1) << command.toStdString();
        EXPECT_EQ(result.errors, QStringLiteral("pellora-ctl: pellora-server is not running.\n"))
            << command.toStdString();
        EXPECT_TRUE(result.output.isEmpty());
        // Well before the 2 s an answer is waited for.
        EXPECT_LT(elapsed.elapsed(), 1500) << command.toStdString();
    }

    ProgramRun watch(kCtl, {QStringLiteral("watch")}, home.environment(bus.address()));
    ASSERT_TRUE(watch.waitForLine(QStringLiteral("Watching"), 5000));
    EXPECT_EQ(countContaining(watch.messages(), QStringLiteral("pellora-server is not running")),
              1);
    BusPeer service(bus.address());
    service.post(kServer, QStringLiteral("BPL_ListenerDidStart"));
    EXPECT_TRUE(waitFor([&watch] { return watch.standardOutput().contains("Listener: started"); }))
        << watch.standardOutput().toStdString();
}

TEST(ControlChannel, CtlWithoutASessionBusSaysSo) {
    TestHome home;
    QProcessEnvironment unset = home.environment();
    unset.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    unset.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
    const std::vector<std::pair<QProcessEnvironment, QString>> cases = {
        {home.environment(), QStringLiteral("Cannot reach the session bus")},
        {unset, QStringLiteral("No session bus")},
    };
    for (const auto& [environment, reason] : cases) {
        const ProgramResult result = runCtl({QStringLiteral("status")}, environment);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.errors.contains(reason)) << result.errors.toStdString();
        EXPECT_TRUE(result.errors.contains(QStringLiteral("pellora-server cannot be reached")));
        EXPECT_TRUE(result.output.isEmpty());
    }
}

TEST(ControlChannel, TheServiceIgnoresPostsOfAnotherUnixUser) {
    IdleService service(true);
    ASSERT_TRUE(service.bus.isRunning());
    ASSERT_TRUE(service.start());
    const QProcessEnvironment environment = service.home.environment(service.bus.address());

    ProgramRun foreign(QStringLiteral("setpriv"),
                       {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                        QStringLiteral("--clear-groups"), kCtl, QStringLiteral("stop")},
                       environment);
    ASSERT_TRUE(foreign.waitForExit(10000));
    // Nobody of its own user answers it.
    EXPECT_EQ(foreign.exitCode(), 1);
    const ProgramResult own = runCtl({QStringLiteral("reload")}, environment);
    ASSERT_EQ(own.exitCode, 0);

    ASSERT_TRUE(service.server->waitForLine(
        QStringLiteral("Received command from PreferencePane: BPL_UpdatePreferences"), 5000));
    const QStringList lines = service.server->messages();
    EXPECT_EQ(countContaining(lines, QStringLiteral("BPL_StopListener")), 0);
    EXPECT_EQ(countContaining(lines, QStringLiteral("Setting new server status: stopping.")), 0);
    EXPECT_EQ(countContaining(lines, QStringLiteral("belongs to Unix user 65534")), 1);
}

TEST(ControlChannel, NoSecretServiceTheServiceStartsAndLogsOneLine) {
    IdleService service;
    ASSERT_TRUE(service.bus.isRunning());
    ASSERT_TRUE(service.start());
    const QStringList lines = service.server->messages();
    EXPECT_EQ(countContaining(lines, QStringLiteral("Credential store:")), 1)
        << lines.join('\n').toStdString();
}

TEST(ControlChannel, TheServiceReadsTheKeyFromTheKeyringAndNeverLogsIt) {
    IdleService service(false, true);
    ASSERT_TRUE(service.keyringUp);
    const QString key = QStringLiteral("key-from-the-keyring-0815");
    QProcess store;
    store.setProcessEnvironment(service.home.environment(service.bus.address()));
    store.start(QStringLiteral("secret-tool"),
                {QStringLiteral("store"), QStringLiteral("--label=key"), QStringLiteral("service"),
                 kPane, QStringLiteral("account"), QStringLiteral("BCV_GatewayKey")});
    ASSERT_TRUE(store.waitForStarted(5000));
    store.write(key.toUtf8());
    store.closeWriteChannel();
    ASSERT_TRUE(store.waitForFinished(10000));
    ASSERT_EQ(store.exitCode(), 0);

    ASSERT_TRUE(service.start());
    const QStringList lines = service.server->messages();
    EXPECT_EQ(countContaining(lines, QStringLiteral("Credential store:")), 0)
        << lines.join('\n').toStdString();
    EXPECT_EQ(countContaining(lines, key), 0);
}

// A one-shot poster: dbus-send posts as the pane does and leaves the bus at once, mostly before
// the service has asked the bus for its user. As `user` when given (setpriv), else as this
// process's user.
int dbusSendAsPane(const QString& word, const QProcessEnvironment& environment,
                   std::optional<uid_t> user = std::nullopt) {
    QStringList command{QStringLiteral("dbus-send"),
                        QStringLiteral("--session"),
                        QStringLiteral("--type=signal"),
                        QStringLiteral("/de/brisel/pellora/NotificationCenter"),
                        QStringLiteral("de.brisel.pellora.NotificationCenter.Notification"),
                        QStringLiteral("string:de.brisel.pellora"),
                        QStringLiteral("string:") + kPane,
                        QStringLiteral("dict:string:string:Message,") + word};
    if (user) {
        command =
            QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(*user),
                        QStringLiteral("--regid=%1").arg(*user), QStringLiteral("--clear-groups")} +
            command;
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(command.first(), command.mid(1));
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(3000);
        return -1;
    }
    return process.exitCode();
}

// On a bus that only the service's user can reach, a post of a poster that has already left
// is that user's, and is served.
TEST(ControlChannel, EveryOneShotPostOfTheOwnUserIsAnswered) {
    IdleService service;
    ASSERT_TRUE(service.bus.isRunning());
    BusPeer pane(service.bus.address());
    ASSERT_TRUE(service.startHeardBy(pane));
    const QProcessEnvironment environment = service.home.environment(service.bus.address());
    constexpr int kPosts = 10;
    // Each a status request of its own (any word the service does not know is one): identical
    // ones that come in the same pass of the service's loop share one answer.
    for (int i = 0; i < kPosts; ++i) {
        ASSERT_EQ(dbusSendAsPane(QStringLiteral("one-shot-%1").arg(i), environment), 0);
    }
    for (int i = 0; i < kPosts; ++i) {
        EXPECT_TRUE(service.server->waitForLine(
            QStringLiteral("Received command from PreferencePane: one-shot-%1").arg(i), 10000))
            << service.server->messages().join('\n').toStdString();
    }
    // Each request is answered with one listener and one link message.
    EXPECT_TRUE(waitFor([&pane] { return pane.received.size() == 2 * kPosts; }, 10000))
        << pane.received.join(' ').toStdString();
    EXPECT_EQ(countContaining(service.server->messages(), QStringLiteral("cannot tell the Unix")),
              0);
}

// On a bus that admits other users, a poster of another user is dropped, whether it stays
// long enough to be asked about (pellora-ctl waits for an answer) or leaves at once.
TEST(ControlChannel, PostsOfAnotherUserOnABusThatAdmitsThemAreDropped) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to post as another user";
    }
    IdleService service(true);
    ASSERT_TRUE(service.bus.isRunning());
    ASSERT_TRUE(service.start());
    const QProcessEnvironment environment = service.home.environment(service.bus.address());
    constexpr uid_t kNobody = 65534;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(dbusSendAsPane(QStringLiteral("BPL_StartListener"), environment, kNobody), 0);
    }
    ProgramRun longLived(QStringLiteral("setpriv"),
                         {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                          QStringLiteral("--clear-groups"), kCtl, QStringLiteral("start")},
                         environment);
    ASSERT_TRUE(longLived.waitForExit(10000));
    EXPECT_EQ(longLived.exitCode(), 1);
    // A post of the own user afterwards shows that everything before it was handled.
    ASSERT_EQ(runCtl({QStringLiteral("reload")}, environment).exitCode, 0);
    ASSERT_TRUE(service.server->waitForLine(
        QStringLiteral("Received command from PreferencePane: BPL_UpdatePreferences"), 5000));
    const QStringList lines = service.server->messages();
    EXPECT_EQ(countContaining(lines, QStringLiteral("BPL_StartListener")), 0);
    EXPECT_EQ(countContaining(lines, QStringLiteral("Setting new server status: starting.")), 0);
    // The long-lived poster is asked about for certain; a one-shot one only when it is
    // still there.
    EXPECT_GE(countContaining(lines, QStringLiteral("belongs to Unix user 65534")), 1)
        << lines.join('\n').toStdString();
}

// Another user opens connection after connection, each posting once: the lines about them
// are held to a few a second, the rest counted, and the own user is still answered.
TEST(ControlChannel, LinesAboutBusPeersOfAnotherUserAreRateLimited) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to post as another user";
    }
    IdleService service(true);
    ASSERT_TRUE(service.bus.isRunning());
    ASSERT_TRUE(service.start());
    const QProcessEnvironment environment = service.home.environment(service.bus.address());
    // Each connection stays until the end, so that the service can ask for its user.
    const char* const script = R"(
import dbus, dbus.lowlevel, sys, time
connections = []
for i in range(300):
    bus = dbus.bus.BusConnection(sys.argv[1])
    m = dbus.lowlevel.SignalMessage("/de/brisel/pellora/NotificationCenter",
                                    "de.brisel.pellora.NotificationCenter", "Notification")
    m.append("de.brisel.pellora", "de.brisel.pellora.prefpane",
             {"Message": "BPL_StartListener"}, signature="ssa{ss}")
    bus.send_message(m)
    bus.flush()
    connections.append(bus)
time.sleep(3)
)";
    ProgramRun posters(QStringLiteral("setpriv"),
                       {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                        QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"),
                        QStringLiteral("-c"), QString::fromLatin1(script), service.bus.address()},
                       environment);
    ASSERT_TRUE(service.server->waitForLine(QStringLiteral("more lines about bus peers"), 20000))
        << service.server->messages().join('\n').toStdString();
    ASSERT_TRUE(posters.waitForExit(30000));
    ASSERT_EQ(runCtl({QStringLiteral("reload")}, environment).exitCode, 0);
    const QStringList lines = service.server->messages();
    const int written = countContaining(lines, QStringLiteral("belongs to Unix user 65534"));
    EXPECT_GE(written, 1);
    // Ten a second at most, over the few seconds the posts take.
    EXPECT_LE(written, 60) << lines.join('\n').toStdString();
    EXPECT_EQ(countContaining(lines, QStringLiteral("Setting new server status: starting.")), 0);
}

}  // namespace
}  // namespace pellora::testing
