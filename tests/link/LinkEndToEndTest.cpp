// The built service against the built fake Corvane, on loopback.

#include "tests/support/BusPeer.h"
#include "tests/support/FakeCorvane.h"
#include "tests/support/Ports.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

// The keepalive period is 30 s: one ping takes a little longer than that.
constexpr int kOneTickMs = 40000;

// The service runs as its own process, so the tests steer it only through its settings and the
// peers it talks to, and judge it by its log, the fake Corvane's output and files or bus messages.
class LinkEndToEndTest : public ::testing::Test {
protected:
    // Returns without waiting for the service to be ready, so callers check started() and then
    // wait for log lines. The Corvane must already be running, since its port goes into the
    // settings.
    std::unique_ptr<ProgramRun> startService(
        int corvanePort, const QString& sessionBus = QString(),
        const QString& corvaneHost = QStringLiteral("127.0.0.1")) {
        // Written before the process starts. Port 0 leaves the choice of a free listener port to
        // the system, so a test that needs the number asks for it by process id. Scripts are
        // looked for in the home itself.
        home.writeSettings({
            {QStringLiteral("BPL_Port"), 0},
            {QStringLiteral("BPL_RunAtStart"), true},
            {QStringLiteral("BPL_ScriptsLocation"), home.path()},
            {QStringLiteral("BCV_Host"), corvaneHost},
            {QStringLiteral("BCV_Port"), corvanePort},
            {QStringLiteral("BCV_GatewayKey"), QStringLiteral("e2e-gateway-key")},
        });
        return std::make_unique<ProgramRun>(QStringLiteral(PELLORA_SERVER_PATH), QStringList(),
                                            home.environment(sessionBus));
    }

    // Keeps log order and repeats, so comparing the whole list also catches an extra, missing or
    // swapped status.
    static QStringList linkStatuses(const QStringList& messages) {
        return messages.filter(QRegularExpression(QStringLiteral("^Setting new CV status: ")));
    }

    // Outlives the service, which each test holds in a local variable.
    TestHome home;
};

TEST_F(LinkEndToEndTest, LinkIsAuthorizedAndPingsAreAnswered) {
    // Must be the same key that startService writes.
    FakeCorvane corvane({QStringLiteral("--key"), QStringLiteral("e2e-gateway-key")});
    ASSERT_GT(corvane.port(), 0);
    auto service = startService(corvane.port());
    ASSERT_TRUE(service->started());

    ASSERT_TRUE(
        service->waitForLine(QStringLiteral("Setting new CV status: authenticated."), 10000));
    EXPECT_TRUE(corvane.waitForLine(QStringLiteral("key accepted"), 5000));
    ASSERT_TRUE(corvane.waitForLine(QStringLiteral("ping 1 answered"), kOneTickMs));
    ASSERT_TRUE(service->waitForLine(
        QStringLiteral("Connected to Corvane and already authenticated."), 5000));

    // Taken after the first ping, so the checks below cover the sign-in and one keepalive.
    const QStringList messages = service->messages();
    EXPECT_EQ(linkStatuses(messages),
              (QStringList{QStringLiteral("Setting new CV status: connected."),
                           QStringLiteral("Setting new CV status: authenticated.")}));
    EXPECT_LT(messages.indexOf(QStringLiteral("Setting new server status: starting.")),
              messages.indexOf(QStringLiteral("Successfully connected to Corvane!")));
    EXPECT_TRUE(messages.filter(QStringLiteral("did not proper answer")).isEmpty());
    // The key never reaches the log.
    EXPECT_TRUE(messages.filter(QStringLiteral("e2e-gateway-key")).isEmpty());
}

// An address with leading zeros means one thing to the pane, the link and the listener: the
// decimal reading, not the resolver's octal one (which would be 127.0.0.8).
TEST_F(LinkEndToEndTest, AnAddressWithLeadingZerosReachesTheCorvaneWhoseCommandsAreAdmitted) {
    FakeCorvane corvane({QStringLiteral("--key"), QStringLiteral("e2e-gateway-key")},
                        QStringLiteral("127.0.0.10"));
    ASSERT_GT(corvane.port(), 0);
    QFile script(home.path() + QStringLiteral("/probe.scpt"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The text goes to probe.part first and is then renamed, so probe-ran appears only once it is
    // complete; written directly, it could be read while still empty.
    script.write(
        "#!/bin/sh\necho \"$@\" >\"$HOME/probe.part\" && mv \"$HOME/probe.part\" "
        "\"$HOME/probe-ran\"\n");
    // Closing flushes the buffered text to disk before the service can run the script.
    script.close();
    script.setPermissions(script.permissions() | QFile::ExeOwner);
    auto service = startService(corvane.port(), QString(), QStringLiteral("127.000.000.010"));
    ASSERT_TRUE(service->started());

    ASSERT_TRUE(
        service->waitForLine(QStringLiteral("Setting new CV status: authenticated."), 10000));
    EXPECT_TRUE(corvane.waitForLine(QStringLiteral("key accepted"), 5000));
    // The log shows the address already in its decimal form, not as the settings spell it.
    EXPECT_TRUE(service->waitForLine(
        QStringLiteral("Try to connect to Corvane at 127.0.0.10:%1").arg(corvane.port()), 1000));

    // The same Corvane sends a command, ended by CR LF, from its own address.
    ASSERT_TRUE(service->waitForLine(QStringLiteral("Successfully started listener!"), 10000));
    // Valid only once the listener has started, hence the wait above.
    const uint16_t commandPort = listeningPort(static_cast<pid_t>(service->pid()));
    ASSERT_NE(commandPort, 0);
    QProcess send;
    // The source address is the Corvane's own, which the listener has to recognise from the
    // zero-padded setting.
    send.start(QStringLiteral(PELLORA_FAKE_CORVANE_PATH),
               {QStringLiteral("send"), QStringLiteral("--from"), QStringLiteral("127.0.0.10"),
                QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(commandPort),
                QStringLiteral("probe.scpt from-the-corvane")});
    ASSERT_TRUE(send.waitForFinished(10000));
    EXPECT_EQ(send.exitCode(), 0) << send.readAllStandardError().toStdString();
    const QString marker = home.path() + QStringLiteral("/probe-ran");
    // The sender's exit does not mean the script has run, so the marker is polled for up to 10 s.
    QDeadlineTimer deadline(10000);
    while (!QFile::exists(marker) && !deadline.hasExpired()) {
        // Serves as a pause of 100 ms between looks, as no such line comes.
        service->waitForLine(QStringLiteral("(never written)"), 100);
    }
    QFile ran(marker);
    ASSERT_TRUE(ran.open(QIODevice::ReadOnly)) << service->messages().join('\n').toStdString();
    // "$@" holds the arguments without the script's name, and echo adds the newline. A carriage
    // return left over from the command's CR LF would show up here as "from-the-corvane\r\n".
    EXPECT_EQ(ran.readAll(), QByteArray("from-the-corvane\n"));
    EXPECT_TRUE(service->messages().filter(QStringLiteral("refused the connection")).isEmpty());
}

TEST_F(LinkEndToEndTest, DroppedLinkIsReconnectedAtTheNextTick) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    BusPeer pane(bus.address());
    ASSERT_TRUE(pane.connected());
    // Recording begins before the service starts, so its first messages are not missed.
    pane.record(QStringLiteral("de.brisel.pellora.server"));
    FakeCorvane corvane({});
    ASSERT_GT(corvane.port(), 0);
    auto service = startService(corvane.port(), bus.address());
    ASSERT_TRUE(service->started());
    ASSERT_TRUE(
        service->waitForLine(QStringLiteral("Setting new CV status: authenticated."), 10000));

    // Only the connections go; the fake keeps running on the same port for the service to come
    // back to.
    corvane.closeConnections();
    ASSERT_TRUE(service->waitForLine(QStringLiteral("Setting new CV status: disconnected."), 5000));
    // Waits for two such lines because the first sign-in is already in the log.
    ASSERT_TRUE(service->waitForLines(QStringLiteral("Setting new CV status: authenticated."), 2,
                                      kOneTickMs));
    // Matches up to the colon, since the port after it can differ between connections.
    EXPECT_TRUE(corvane.waitForLines(QStringLiteral("connected 127.0.0.1:"), 2, 5000));

    const QStringList messages = service->messages();
    EXPECT_EQ(linkStatuses(messages),
              (QStringList{QStringLiteral("Setting new CV status: connected."),
                           QStringLiteral("Setting new CV status: authenticated."),
                           QStringLiteral("Setting new CV status: disconnected."),
                           QStringLiteral("Setting new CV status: connected."),
                           QStringLiteral("Setting new CV status: authenticated.")}));
    // Reconnecting must not allocate the connection a second time.
    EXPECT_EQ(messages.count(QStringLiteral("Allocate Corvane connection...")), 1);

    // The same statuses reached the pane's side of the control channel, in order.
    const QStringList expected{
        QStringLiteral("BPL_ListenerIsStarting"), QStringLiteral("BCV_Connected"),
        QStringLiteral("BCV_Authorized"),         QStringLiteral("BCV_Disconnected"),
        QStringLiteral("BCV_Connected"),          QStringLiteral("BCV_Authorized")};
    // The listener's start and the link's sign-in run side by side, so BPL_ListenerDidStart has no
    // fixed place among the statuses and is left out. Each call filters a fresh copy of what has
    // arrived so far.
    const auto linkMessages = [&] {
        QStringList received = pane.received;
        received.removeAll(QStringLiteral("BPL_ListenerDidStart"));
        return received;
    };
    // The result is not checked here: on a timeout the comparison below fails and prints both
    // lists.
    waitFor([&] { return linkMessages().size() >= expected.size(); }, 5000);
    EXPECT_EQ(linkMessages(), expected);
}

}  // namespace
}  // namespace pellora::testing
