// The built service against the built fake Corvane, on loopback.

#include "tests/support/BusPeer.h"
#include "tests/support/FakeCorvane.h"
#include "tests/support/Ports.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QDeadlineTimer>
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

class LinkEndToEndTest : public ::testing::Test {
protected:
    std::unique_ptr<ProgramRun> startService(int corvanePort,
                                             const QString& sessionBus = QString()) {
        home.writeSettings({
            {QStringLiteral("BPL_Port"), freePort()},
            {QStringLiteral("BPL_RunAtStart"), true},
            {QStringLiteral("BPL_ScriptsLocation"), home.path()},
            {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("BCV_Port"), corvanePort},
            {QStringLiteral("BCV_GatewayKey"), QStringLiteral("e2e-gateway-key")},
        });
        return std::make_unique<ProgramRun>(QStringLiteral(PELLORA_SERVER_PATH), QStringList(),
                                            home.environment(sessionBus));
    }

    static QStringList linkStatuses(const QStringList& messages) {
        return messages.filter(QRegularExpression(QStringLiteral("^Setting new CV status: ")));
    }

    TestHome home;
};

TEST_F(LinkEndToEndTest, LinkIsAuthorizedAndPingsAreAnswered) {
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

TEST_F(LinkEndToEndTest, DroppedLinkIsReconnectedAtTheNextTick) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    BusPeer pane(bus.address());
    ASSERT_TRUE(pane.connected());
    pane.record(QStringLiteral("de.brisel.pellora.server"));
    FakeCorvane corvane({});
    ASSERT_GT(corvane.port(), 0);
    auto service = startService(corvane.port(), bus.address());
    ASSERT_TRUE(service->started());
    ASSERT_TRUE(
        service->waitForLine(QStringLiteral("Setting new CV status: authenticated."), 10000));

    corvane.closeConnections();
    ASSERT_TRUE(service->waitForLine(QStringLiteral("Setting new CV status: disconnected."), 5000));
    ASSERT_TRUE(service->waitForLines(QStringLiteral("Setting new CV status: authenticated."), 2,
                                      kOneTickMs));
    EXPECT_TRUE(corvane.waitForLines(QStringLiteral("connected 127.0.0.1:"), 2, 5000));

    const QStringList messages = service->messages();
    EXPECT_EQ(linkStatuses(messages),
              (QStringList{QStringLiteral("Setting new CV status: connected."),
                           QStringLiteral("Setting new CV status: authenticated."),
                           QStringLiteral("Setting new CV status: disconnected."),
                           QStringLiteral("Setting new CV status: connected."),
                           QStringLiteral("Setting new CV status: authenticated.")}));
    EXPECT_EQ(messages.count(QStringLiteral("Allocate Corvane connection...")), 1);

    // The same statuses reached the pane's side of the control channel, in order.
    const QStringList expected{
        QStringLiteral("BPL_ListenerIsStarting"), QStringLiteral("BCV_Connected"),
        QStringLiteral("BCV_Authorized"),         QStringLiteral("BCV_Disconnected"),
        QStringLiteral("BCV_Connected"),          QStringLiteral("BCV_Authorized")};
    const auto linkMessages = [&] {
        QStringList received = pane.received;
        received.removeAll(QStringLiteral("BPL_ListenerDidStart"));
        return received;
    };
    waitFor([&] { return linkMessages().size() >= expected.size(); }, 5000);
    EXPECT_EQ(linkMessages(), expected);
}

}  // namespace
}  // namespace pellora::testing
