// The built service's desktop notices, shown by the stand-in notification server on a private
// session bus in a temporary home; every settings domain here points the Corvane at loopback.

#include "tests/commands/TestClient.h"
#include "tests/support/BusPeer.h"
#include "tests/support/FakeCorvane.h"
#include "tests/support/FakeNotificationServer.h"
#include "tests/support/Ports.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ServiceFixture.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace pellora::testing {
namespace {

const QString kPane = QStringLiteral("de.brisel.pellora.prefpane");
const QString kServer = QStringLiteral("de.brisel.pellora.server");
const QString kStarted = QStringLiteral("Setting new server status: started.");
const QString kStopped = QStringLiteral("Setting new server status: stopped.");

// A socket listening on a port below the range of connections' own ports, on every IPv4
// address, as another program holding the port would. Once it has let the port go, no
// connection of another test can take the number before the service's next try.
class HeldPort {
public:
    HeldPort() {
        const uint16_t port = portBelowConnectionRange();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (port == 0 || fd_ < 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd_, 1) != 0) {
            return;
        }
        port_ = port;
    }
    ~HeldPort() { release(); }
    void release() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

using ServiceNotices = ServiceFixture;

// A port that is no TCP port makes a start fail, each time alike.
TEST_F(ServiceNotices, AListenerThatCannotStartIsToldWithWhyAndWithdrawnOnceItRuns) {
    FakeNotificationServer notices(bus.address());
    ASSERT_TRUE(notices.running());
    start({{QStringLiteral("BPL_Port"), 99999}});
    ASSERT_TRUE(server->waitForLine(kStopped, 10000));
    ASSERT_TRUE(notices.waitForCalls(QStringLiteral("Notify"), 1, 5000));
    const QJsonObject shown = notices.calls(QStringLiteral("Notify"))[0];
    EXPECT_EQ(shown.value(QStringLiteral("summary")).toString(),
              QStringLiteral("Pellora's listener could not start"));
    EXPECT_EQ(shown.value(QStringLiteral("body")).toString(),
              QStringLiteral("The listener port 99999 is not a TCP port: ports go from 0 to "
                             "65535. Pellora accepts no script commands until its listener "
                             "starts."));
    EXPECT_EQ(shown.value(QStringLiteral("app")).toString(), QStringLiteral("Pellora"));
    EXPECT_EQ(shown.value(QStringLiteral("hints"))
                  .toObject()
                  .value(QStringLiteral("desktop-entry"))
                  .toString(),
              QStringLiteral("de.brisel.pellora.preferences"));
    EXPECT_TRUE(
        shown.value(QStringLiteral("actions")).toArray().contains(QStringLiteral("Open settings")));

    // Failing again, it takes the same place.
    BusPeer pane(bus.address());
    pane.post(kPane, QStringLiteral("BPL_StartListener"));
    ASSERT_TRUE(server->waitForLines(kStopped, 2, 10000));
    ASSERT_TRUE(notices.waitForCalls(QStringLiteral("Notify"), 2, 5000));
    const int id = shown.value(QStringLiteral("id")).toInt();
    EXPECT_EQ(notices.calls(QStringLiteral("Notify"))[1].value(QStringLiteral("replaces")).toInt(),
              id);

    // With a port it can have, the listener starts, and the notice goes.
    home.writeSettings(serviceSettings());
    pane.post(kPane, QStringLiteral("BPL_UpdatePreferences"));
    pane.post(kPane, QStringLiteral("BPL_StartListener"));
    ASSERT_TRUE(server->waitForLine(kStarted, 10000));
    ASSERT_TRUE(notices.waitForCalls(QStringLiteral("CloseNotification"), 1, 5000));
    EXPECT_EQ(
        notices.calls(QStringLiteral("CloseNotification"))[0].value(QStringLiteral("id")).toInt(),
        id);
    EXPECT_EQ(notices.calls(QStringLiteral("Notify")).size(), 2u);
}

// Another program on the port: the listener waits at starting and tries again; the notice says
// who holds the port, and goes once the listener has it.
TEST_F(ServiceNotices, APortHeldByAnotherProgramIsToldUntilTheListenerHasIt) {
    FakeNotificationServer notices(bus.address());
    ASSERT_TRUE(notices.running());
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    start({{QStringLiteral("BPL_Port"), held.port()}});
    ASSERT_TRUE(server->waitForLine(QStringLiteral("Port %1 is held by").arg(held.port()), 10000));
    ASSERT_TRUE(notices.waitForCalls(QStringLiteral("Notify"), 1, 5000));
    const QJsonObject shown = notices.calls(QStringLiteral("Notify"))[0];
    EXPECT_EQ(shown.value(QStringLiteral("summary")).toString(),
              QStringLiteral("Pellora's listener could not start"));
    const QString body = shown.value(QStringLiteral("body")).toString();
    EXPECT_TRUE(body.startsWith(
        QStringLiteral("Port %1 is held by another program of user ").arg(held.port())))
        << body.toStdString();
    EXPECT_TRUE(body.endsWith(QStringLiteral(
        "tries IPv4 again every 30 seconds. Pellora accepts no script commands until its "
        "listener starts.")))
        << body.toStdString();

    held.release();
    ASSERT_TRUE(server->waitForLine(kStarted, 40000));
    ASSERT_TRUE(notices.waitForCalls(QStringLiteral("CloseNotification"), 1, 5000));
    EXPECT_EQ(
        notices.calls(QStringLiteral("CloseNotification"))[0].value(QStringLiteral("id")).toInt(),
        shown.value(QStringLiteral("id")).toInt());
    EXPECT_EQ(notices.calls(QStringLiteral("Notify")).size(), 1u);
    EXPECT_FALSE(server->messages().contains(kStopped));
}

// A Corvane that refuses the key: one notice, none more while it goes on; once a Corvane that
// accepts the key is there, the same notice says the link is signed in again.
TEST_F(ServiceNotices, ARefusedKeyIsOneNoticeThatSaysSoWhenACorvaneAccepts) {
    FakeNotificationServer notices(bus.address());
    ASSERT_TRUE(notices.running());
    // The accepting Corvane comes on the same port later: no connection may take it meanwhile.
    const int port = portBelowConnectionRange();
    ASSERT_NE(port, 0);
    auto refusing = std::make_unique<FakeCorvane>(
        QStringList{QStringLiteral("--auth"), QStringLiteral("refuse"), QStringLiteral("--listen"),
                    QStringLiteral("127.0.0.1:%1").arg(port)});
    ASSERT_EQ(refusing->port(), port);
    start({{QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")},
           {QStringLiteral("BCV_Port"), port}});
    ASSERT_TRUE(
        server->waitForLine(QStringLiteral("Setting new CV status: unauthenticated."), 15000));
    ASSERT_TRUE(notices.waitForCalls(QStringLiteral("Notify"), 1, 5000));
    const QJsonObject refused = notices.calls(QStringLiteral("Notify"))[0];
    EXPECT_EQ(refused.value(QStringLiteral("summary")).toString(),
              QStringLiteral("The Corvane does not accept the gateway key"));
    EXPECT_TRUE(refused.value(QStringLiteral("body"))
                    .toString()
                    .contains(QStringLiteral("the Corvane at 127.0.0.1")));

    // The next request, 30 s on, is refused as well: still the one notice.
    const QString unanswered = QStringLiteral(
        "Remote host did not proper answer our authentication request. We will try it again...");
    ASSERT_TRUE(server->waitForLines(unanswered, 2, 45000));
    ASSERT_TRUE(refusing->waitForLines(QStringLiteral("key refused"), 2, 5000));
    EXPECT_EQ(notices.calls(QStringLiteral("Notify")).size(), 1u);

    // A Corvane that accepts, on the same port: the next keepalive signs in.
    refusing.reset();
    FakeCorvane accepting({QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port)});
    ASSERT_EQ(accepting.port(), port);
    ASSERT_TRUE(
        server->waitForLine(QStringLiteral("Setting new CV status: authenticated."), 45000));
    ASSERT_TRUE(notices.waitForCalls(QStringLiteral("Notify"), 2, 5000));
    const QJsonObject again = notices.calls(QStringLiteral("Notify"))[1];
    EXPECT_EQ(again.value(QStringLiteral("summary")).toString(),
              QStringLiteral("Signed in at the Corvane again"));
    EXPECT_EQ(again.value(QStringLiteral("replaces")).toInt(),
              refused.value(QStringLiteral("id")).toInt());
    EXPECT_EQ(again.value(QStringLiteral("id")).toInt(),
              refused.value(QStringLiteral("id")).toInt());
    EXPECT_TRUE(notices.calls(QStringLiteral("CloseNotification")).empty());
}

TEST_F(ServiceNotices, WithoutANotificationServerTheServiceGoesOnAndSaysSoOnce) {
    start({{QStringLiteral("BPL_Port"), 99999}});
    ASSERT_TRUE(server->waitForLine(kStopped, 10000));
    ASSERT_TRUE(server->waitForLine(
        QStringLiteral("No desktop notification server answers on the session bus"), 10000));

    // It answers at once, and a second failure adds no line.
    BusPeer pane(bus.address());
    pane.record(kServer);
    ASSERT_TRUE(pane.center().flush());
    pane.post(kPane, QStringLiteral("BPL_StartListener"));
    ASSERT_TRUE(waitFor([&pane] { return pane.received.size() >= 3; }, 5000));
    EXPECT_EQ(pane.received.mid(0, 3), (QStringList{QStringLiteral("BPL_ListenerIsStarting"),
                                                    QStringLiteral("BPL_ListenerIsStopping"),
                                                    QStringLiteral("BPL_ListenerDidStop")}));
    pane.post(kPane, QStringLiteral("BPL_GetListenerStatus"));
    ASSERT_TRUE(waitFor([&pane] { return pane.received.size() >= 5; }, 5000));
    EXPECT_EQ(countContaining(server->messages(),
                              QStringLiteral("No desktop notification server answers")),
              1);
}

TEST_F(ServiceNotices, AFailedScriptIsToldWhenTheSettingsAskForIt) {
    FakeNotificationServer notices(bus.address());
    ASSERT_TRUE(notices.running());
    writeScript(QStringLiteral("fails.scpt"), "#!/bin/sh\nexit 3\n");
    writeScript(QStringLiteral("works.scpt"), "#!/bin/sh\nexit 0\n");
    start({{QStringLiteral("BPL_NotifyScriptFailures"), true}});
    ASSERT_TRUE(server->waitForLine(kStarted, 10000));
    const uint16_t port = listeningPort(static_cast<pid_t>(server->pid()));
    ASSERT_NE(port, 0);

    TestClient client(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(client.send("works.scpt\nfails.scpt x\n"));
    ASSERT_TRUE(client.finish(5000));
    ASSERT_TRUE(notices.waitForCalls(QStringLiteral("Notify"), 1, 10000));
    const QJsonObject shown = notices.calls(QStringLiteral("Notify"))[0];
    EXPECT_EQ(shown.value(QStringLiteral("summary")).toString(),
              QStringLiteral("The script fails.scpt failed"));
    EXPECT_EQ(shown.value(QStringLiteral("body")).toString(),
              scripts() + QStringLiteral("/fails.scpt ended with status 3."));
    ASSERT_TRUE(server->waitForLine(QStringLiteral("works.scpt ended with status 0"), 5000));
    EXPECT_EQ(notices.calls(QStringLiteral("Notify")).size(), 1u);
}

}  // namespace
}  // namespace pellora::testing
