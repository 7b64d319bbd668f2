#include "server/link/LinkWakeup.h"

#include "tests/link/FakeNetwork.h"
#include "tests/link/FakeWakeSources.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualRunLoop.h"

#include <gtest/gtest.h>

namespace pellora::server {
namespace {

using namespace std::chrono_literals;

using platform::ConnectOutcome;
using testing::FakeNetwork;

const QString kDomain = QStringLiteral("de.brisel.pellora.prefpane");
const QByteArray kAccepted("2|\0", 3);
const QByteArray kPing("99||\0", 5);
const QByteArray kKey("wake-key\0", 9);

const QString kGoingToSleep = QStringLiteral("System is going to sleep.");
const QString kWokeUp = QStringLiteral("System woke up.");
const QString kNetworkChanged = QStringLiteral("Network changed, checking the Corvane link...");
const QString kDisconnect = QStringLiteral("Disconnect from Corvane.");
const QString kTryConnect = QStringLiteral("Try to connect to Corvane at 127.0.0.1:7003");
const QString kConnected = QStringLiteral("Successfully connected to Corvane!");
const QString kTryAuth = QStringLiteral("Try to authenticate...");
const QString kAccept = QStringLiteral("Corvane did accept authentication request.");
const QString kStatusConnected = QStringLiteral("Setting new CV status: connected.");
const QString kStatusAuthorized = QStringLiteral("Setting new CV status: authenticated.");
const QString kStatusDisconnected = QStringLiteral("Setting new CV status: disconnected.");

int countIn(const QStringList& lines, const QString& text) {
    return static_cast<int>(lines.count(text));
}

class LinkWakeupTest : public ::testing::Test {
protected:
    LinkWakeupTest() {
        domains.domains[kDomain] = {
            {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("BCV_Port"), 7003},
            {QStringLiteral("BPL_Port"), 0},
            {QStringLiteral("BPL_RunAtStart"), true},
        };
        credentials.entries[{kDomain, QStringLiteral("BCV_GatewayKey")}] =
            QStringLiteral("wake-key");
        handler = std::make_unique<ServerHandler>(
            ServerHandler::Platform{loop, log, domains, &credentials, &center});
        link = std::make_unique<LinkSupervisor>(*handler, loop, network);
        wakeup = std::make_unique<LinkWakeup>(*handler, *link, loop, &sleepWatch, &networkWatch);
        log.take();
    }

    ~LinkWakeupTest() override {
        wakeup.reset();
        link.reset();
    }

    void start() {
        loop.runInLoop([this] { handler->setServerStatus(ServerStatus::Starting); });
        log.take();
        center.takePostedMessages();
    }

    void stop() {
        loop.runInLoop([this] { handler->setServerStatus(ServerStatus::Stopping); });
        log.take();
        center.takePostedMessages();
    }

    // Started, and authorized by the first tick at 2 s.
    void startAuthorized() {
        start();
        loop.advance(2s);
        arrive(kAccepted);
        ASSERT_EQ(handler->currentCVStatus(), LinkStatus::Authorized);
        log.take();
        center.takePostedMessages();
        network.takeWritten();
    }

    void arrive(const QByteArray& bytes) {
        ASSERT_NE(network.current(), nullptr);
        bool delivered = false;
        loop.runInLoop([&] { delivered = network.current()->complete(bytes); });
        ASSERT_TRUE(delivered);
    }

    // Each event is a callback of the loop, which then runs what it made due at once (a
    // connect's result on a network that answers at once).
    void sleep() {
        loop.runInLoop([this] { sleepWatch.sleep(); });
        loop.runDue();
    }
    void wake() {
        loop.runInLoop([this] { sleepWatch.wake(); });
        loop.runDue();
    }
    void networkGained() {
        loop.runInLoop([this] { networkWatch.gain(); });
        loop.runDue();
    }
    void addressesLost(const QStringList& addresses) {
        loop.runInLoop([this, addresses] { networkWatch.lose(addresses); });
        loop.runDue();
    }

    std::vector<platform::TimePoint> attemptTimesAfter(platform::TimePoint from) const {
        std::vector<platform::TimePoint> times;
        for (const auto& attempt : network.attempts) {
            if (attempt.time >= from) {
                times.push_back(attempt.time);
            }
        }
        return times;
    }

    platform::ManualRunLoop loop;
    testing::RecordingLog log;
    testing::MemoryDomainStore domains;
    testing::MemoryCredentialStore credentials;
    testing::RecordingNotificationCenter center;
    FakeNetwork network{loop};
    testing::FakeSleepWatch sleepWatch;
    testing::FakeNetworkWatch networkWatch;
    std::unique_ptr<ServerHandler> handler;
    std::unique_ptr<LinkSupervisor> link;
    std::unique_ptr<LinkWakeup> wakeup;
};

TEST_F(LinkWakeupTest, SleepClosesTheLinkInOrderBeforeTheLockIsLetGo) {
    startAuthorized();
    bool closedUnderLock = false;
    LinkStatus statusAtRelease{-1};
    QStringList postedAtRelease;
    sleepWatch.onLockReleased = [&] {
        closedUnderLock = network.latest()->closed;
        statusAtRelease = handler->currentCVStatus();
        postedAtRelease = center.postedMessages();
    };
    sleep();

    EXPECT_TRUE(closedUnderLock);
    EXPECT_EQ(statusAtRelease, LinkStatus::Lost);
    EXPECT_EQ(postedAtRelease, QStringList{QStringLiteral("BCV_Disconnected")});
    EXPECT_EQ(log.take(), (QStringList{kGoingToSleep, kDisconnect, kStatusDisconnected}));
    // The listener and the keepalive stay: only the connection went.
    EXPECT_EQ(handler->currentServerStatus(), ServerStatus::Starting);
    ASSERT_NE(link->bcvTimer(), nullptr);
    EXPECT_TRUE(link->bcvTimer()->isValid());
    EXPECT_NE(link->bcvServer(), nullptr);
    EXPECT_FALSE(link->cvIsConnected());
}

TEST_F(LinkWakeupTest, WakeConnectsAtOnceAndIsAuthorizedWithinOneSecond) {
    startAuthorized();
    loop.advance(10s);
    sleep();
    const std::size_t attemptsBefore = network.attempts.size();
    log.take();
    center.takePostedMessages();

    // The system's monotonic clock stands still while it sleeps: waking goes on at 12 s.
    const platform::TimePoint wokeAt = loop.now();
    wake();
    ASSERT_EQ(network.attempts.size(), attemptsBefore + 1);
    EXPECT_EQ(network.attempts.back().time, wokeAt);
    EXPECT_EQ(network.takeWritten(), kKey);
    loop.advance(50ms);  // the Corvane's answer on the wire
    arrive(kAccepted);
    EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Authorized);
    EXPECT_LT(loop.now() - wokeAt, 1s);
    EXPECT_EQ(log.take(), (QStringList{kWokeUp, kTryConnect, kConnected, kStatusConnected, kTryAuth,
                                       kAccept, kStatusAuthorized}));
    EXPECT_EQ(center.takePostedMessages(),
              (QStringList{QStringLiteral("BCV_Connected"), QStringLiteral("BCV_Authorized")}));

    // The keepalive keeps its phase: the next regular tick pings at 32 s.
    loop.advance(31999ms - loop.elapsed());
    EXPECT_EQ(network.takeWritten(), QByteArray());
    loop.advance(1ms);
    EXPECT_EQ(network.takeWritten(), kPing);
}

TEST_F(LinkWakeupTest, NetworkThatComesBackAfterWakingBringsTheLinkBack) {
    startAuthorized();
    sleep();
    // Right after waking the network is not up yet.
    network.outcomes.assign(1, ConnectOutcome::Failed);
    wake();
    EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Lost);
    loop.advance(3s);
    log.take();

    networkGained();
    EXPECT_EQ(log.take(),
              (QStringList{kNetworkChanged, kTryConnect, kConnected, kStatusConnected, kTryAuth}));
    arrive(kAccepted);
    EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Authorized);
    // The failed attempt of the wake tick was no regular tick: nothing counts toward giving up.
    EXPECT_EQ(link->authCounter(), 0);
}

// Changes of the network at these times after 100 s, with the Corvane unreachable: each extra
// tick is one connect attempt.
struct BurstRow {
    const char* name;
    platform::Duration every;
    platform::Duration lasting;
};

void PrintTo(const BurstRow& row, std::ostream* out) {
    *out << row.name;
}

class FlappingNetworkTest : public LinkWakeupTest,
                            public ::testing::WithParamInterface<BurstRow> {};

TEST_P(FlappingNetworkTest, GivesAtMostOneExtraTickPerTwoSecondsAndLooksAtTheLastChange) {
    network.outcomes.assign(10000, ConnectOutcome::Failed);
    start();
    loop.advance(100s - loop.elapsed() - 500ms);  // regular ticks at 2, 32, 62, 92, 122 s
    loop.advance(500ms);
    const platform::TimePoint burstStart = loop.now();
    platform::TimePoint lastChange = burstStart;
    for (int i = 0; i * GetParam().every <= GetParam().lasting; ++i) {
        loop.advance(burstStart + i * GetParam().every - loop.now());
        networkGained();
        lastChange = loop.now();
    }
    loop.advance(121s - loop.elapsed());

    const std::vector<platform::TimePoint> extra = attemptTimesAfter(burstStart);
    ASSERT_FALSE(extra.empty());
    EXPECT_EQ(extra.front(), burstStart);
    for (std::size_t i = 1; i < extra.size(); ++i) {
        EXPECT_GE(extra[i] - extra[i - 1], 2s) << "attempts " << i - 1 << " and " << i;
    }
    EXPECT_LE(static_cast<double>(extra.size()),
              std::chrono::duration<double>(lastChange + 2s - burstStart) /
                      wakeup_constants::kShortestExtraTickInterval +
                  1.0);
    // The last change of the burst is looked at, no later than 2 s after it.
    EXPECT_GE(extra.back(), lastChange);
    EXPECT_LE(extra.back(), lastChange + 2s);
    // None of these attempts counts toward the 30-minute give-up: only the four regular ones.
    EXPECT_EQ(link->authCounter(), 4);
    EXPECT_EQ(countIn(log.take(), kNetworkChanged), static_cast<int>(extra.size()));
}

INSTANTIATE_TEST_SUITE_P(Bursts, FlappingNetworkTest,
                         ::testing::Values(BurstRow{"single", 1s, 0s},
                                           BurstRow{"every100ms", 100ms, 10s},
                                           BurstRow{"every1900ms", 1900ms, 15s},
                                           BurstRow{"every2s", 2s, 10s},
                                           BurstRow{"every3s", 3s, 12s}),
                         [](const auto& info) { return std::string(info.param.name); });

// Attempts that take their whole time limit: the next extra tick comes 2 s after the end of the
// previous attempt, however often the network changes meanwhile, and never while one is under
// way.
TEST_F(LinkWakeupTest, ExtraTicksAreSpacedFromTheEndOfThePreviousAttempt) {
    network.outcomes.assign(10000, ConnectOutcome::TimedOut);
    start();
    loop.advance(100s - loop.elapsed());
    const platform::TimePoint burstStart = loop.now();
    while (loop.now() < burstStart + 20s) {
        networkGained();
        loop.advance(250ms);
    }
    loop.advance(121s - loop.elapsed());
    const std::vector<platform::TimePoint> extra = attemptTimesAfter(burstStart);
    ASSERT_GE(extra.size(), 3u);
    EXPECT_EQ(extra.front(), burstStart);
    for (std::size_t i = 1; i < extra.size(); ++i) {
        // 5 s for the attempt, then 2 s.
        EXPECT_EQ(extra[i] - extra[i - 1], 7s) << "attempts " << i - 1 << " and " << i;
    }
    EXPECT_EQ(countIn(log.take(), kNetworkChanged), static_cast<int>(extra.size()));
}

// The address the connection uses goes away: the link is dropped and a new one made at once,
// whatever the spacing of extra ticks; another address going changes nothing.
TEST_F(LinkWakeupTest, ALostAddressOfTheLinkDropsItAndConnectsAnewAtOnce) {
    startAuthorized();
    loop.advance(10s);
    networkGained();  // an extra tick just before
    log.take();
    center.takePostedMessages();
    const auto before = network.latest();
    const std::size_t attemptsBefore = network.attempts.size();

    addressesLost({QStringLiteral("10.0.0.5"), QStringLiteral("fe80::1")});
    EXPECT_TRUE(log.take().isEmpty());
    EXPECT_FALSE(before->closed);

    network.localAddress = platform::Ipv4Endpoint{QStringLiteral("192.168.1.21"), 40001};
    addressesLost({QStringLiteral("192.168.1.20")});
    EXPECT_TRUE(before->closed);
    ASSERT_EQ(network.attempts.size(), attemptsBefore + 1);
    EXPECT_EQ(network.attempts.back().time, loop.now());
    EXPECT_EQ(log.take(),
              (QStringList{QStringLiteral("The Corvane link's address is gone, connecting anew..."),
                           kDisconnect, kStatusDisconnected, kTryConnect, kConnected,
                           kStatusConnected, kTryAuth}));
    arrive(kAccepted);
    EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Authorized);
    EXPECT_TRUE(link->usesAnyOf({QStringLiteral("192.168.1.21")}));
}

TEST_F(LinkWakeupTest, ExtraTicksDoNotBringTheGiveUpsForward) {
    // A Corvane that never answers the key, on a network that changes every 2 s for half an
    // hour: the listener stops at the 60th unanswered regular request, as without the changes.
    start();
    // Just before the 60th request goes unanswered, at 2 + 59 * 30 + 5 s.
    const platform::Duration beforeGiveUp = 1776s + 900ms;
    while (loop.elapsed() < beforeGiveUp) {
        networkGained();
        loop.advance(std::min<platform::Duration>(2s, beforeGiveUp - loop.elapsed()));
    }
    EXPECT_EQ(handler->currentServerStatus(), ServerStatus::Starting);
    EXPECT_EQ(link->unansweredAuthRequests(), 59);
    loop.advance(200ms);
    EXPECT_EQ(handler->currentServerStatus(), ServerStatus::Stopped);
    EXPECT_GT(countIn(log.take(), kNetworkChanged), 800);
}

TEST_F(LinkWakeupTest, ChangesWhileAsleepWaitForTheWake) {
    startAuthorized();
    sleep();
    const std::size_t attemptsBefore = network.attempts.size();
    log.take();
    networkGained();
    loop.advance(3s);
    networkGained();
    loop.advance(3s);
    EXPECT_TRUE(wakeup->asleep());
    EXPECT_EQ(network.attempts.size(), attemptsBefore);
    EXPECT_TRUE(log.take().isEmpty());

    wake();
    EXPECT_FALSE(wakeup->asleep());
    EXPECT_EQ(network.attempts.size(), attemptsBefore + 1);
}

TEST_F(LinkWakeupTest, ADeferredTickIsDroppedWhenTheSystemGoesToSleep) {
    startAuthorized();
    loop.advance(1s);
    networkGained();
    loop.advance(500ms);
    networkGained();  // deferred to 2 s after the first
    sleep();
    log.take();
    const std::size_t attemptsBefore = network.attempts.size();
    loop.advance(10s);
    EXPECT_EQ(network.attempts.size(), attemptsBefore);
    EXPECT_EQ(countIn(log.take(), kNetworkChanged), 0);
}

TEST_F(LinkWakeupTest, ConnectionMadeWhileGoingToSleepIsMadeAnewOnWaking) {
    startAuthorized();
    loop.advance(29s);
    sleep();
    // The system takes a moment to sleep; the regular tick at 32 s reconnects meanwhile.
    loop.advance(2s);
    ASSERT_TRUE(link->cvIsConnected());
    const auto beforeSleep = network.latest();
    log.take();

    wake();
    EXPECT_TRUE(beforeSleep->closed);
    EXPECT_NE(network.latest(), beforeSleep);
    const QStringList lines = log.take();
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines.mid(0, 4),
              (QStringList{kWokeUp, kDisconnect, kStatusDisconnected, kTryConnect}));
}

TEST_F(LinkWakeupTest, WithTheListenerStoppedNothingButTheLinesHappens) {
    startAuthorized();
    stop();
    const std::size_t attemptsBefore = network.attempts.size();
    sleep();
    wake();
    networkGained();
    loop.advance(60s);
    EXPECT_EQ(log.take(), (QStringList{kGoingToSleep, kWokeUp}));
    EXPECT_TRUE(center.takePostedMessages().isEmpty());
    EXPECT_EQ(network.attempts.size(), attemptsBefore);
}

TEST_F(LinkWakeupTest, StopWhileATickIsDeferredLeavesTheLinkDown) {
    startAuthorized();
    networkGained();
    loop.advance(500ms);
    networkGained();
    stop();
    const std::size_t attemptsBefore = network.attempts.size();
    loop.advance(5s);
    EXPECT_EQ(network.attempts.size(), attemptsBefore);
    EXPECT_EQ(link->bcvServer(), nullptr);
}

TEST_F(LinkWakeupTest, GoingAwayLetsGoOfBothWatches) {
    EXPECT_TRUE(sleepWatch.watched());
    EXPECT_TRUE(networkWatch.watched());
    wakeup.reset();
    EXPECT_FALSE(sleepWatch.watched());
    EXPECT_FALSE(networkWatch.watched());
}

}  // namespace
}  // namespace pellora::server
