/*
 * Drives a LinkSupervisor through whole days of link life on a loop whose clock moves when a test
 * advances it, against a network that plays the Corvane. The fixture writes settings, builds a
 * ServerHandler over recording fakes and then the supervisor over that handler. Setting the server
 * status to Starting begins the keepalive ticks, at 2 s and every 30 s after that, and a tick
 * looks up, connects, sends the key or pings according to the link status. Bytes fed in through
 * arrive() play the answers. Tests compare log lines, posted messages and written bytes exactly;
 * taking a record also empties it, so each check covers what came since the last take.
 */
#include "server/link/LinkSupervisor.h"

#include "tests/link/FakeNetwork.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualRunLoop.h"

#include <gtest/gtest.h>

namespace pellora::server {
namespace {

using namespace std::chrono_literals;

using platform::ConnectOutcome;
using testing::FakeNetwork;

const QString kDomain = QStringLiteral("de.brisel.pellora.prefpane");
// The length is given because the closing zero byte is part of the message; without it the array
// would end at "2|", which is too short to be taken as an answer.
const QByteArray kAccepted("2|\0", 3);
// The ping and its answer are the same five bytes, "99||" and a zero, so a test tells them apart
// by direction: kPing is compared with what was written, kPingAnswer is fed to arrive().
const QByteArray kPingAnswer("99||\0", 5);
const QByteArray kPing("99||\0", 5);

const QString kAllocate = QStringLiteral("Allocate Corvane connection...");
// Holds the host and port that configure() sets by default; a test with another host has to spell
// out its own line.
const QString kTryConnect = QStringLiteral("Try to connect to Corvane at 127.0.0.1:7003");
const QString kConnected = QStringLiteral("Successfully connected to Corvane!");
const QString kStatusConnected = QStringLiteral("Setting new CV status: connected.");
const QString kStatusAuthorized = QStringLiteral("Setting new CV status: authenticated.");
const QString kStatusDisconnected = QStringLiteral("Setting new CV status: disconnected.");
const QString kStatusUnauthorized = QStringLiteral("Setting new CV status: unauthenticated.");
const QString kTryAuth = QStringLiteral("Try to authenticate...");
const QString kAccept = QStringLiteral("Corvane did accept authentication request.");
const QString kFirstPing = QStringLiteral(
    "Connected to Corvane and already authenticated. Sending ping to keep connection opened.");
const QString kPingTimeout =
    QStringLiteral("Remote host did not proper answer our ping request. We will try it again...");
const QString kAuthTimeout = QStringLiteral(
    "Remote host did not proper answer our authentication request. We will try it again...");

class LinkSupervisorTest : public ::testing::Test {
protected:
    LinkSupervisorTest() { configure(QStringLiteral("secret-key")); }

    // Builds the handler and the supervisor anew over fresh settings, so a test may call it again
    // before start() to change the key or the host. The old supervisor goes before the old handler
    // because it was built on it, and the observers are cleared so that nothing registered by the
    // old pair is called later.
    void configure(const QString& gatewayKey, const QString& host = QStringLiteral("127.0.0.1")) {
        link.reset();
        handler.reset();
        center.observers.clear();
        domains.domains[kDomain] = {
            {QStringLiteral("BCV_Host"), host},
            {QStringLiteral("BCV_Port"), 7003},
            {QStringLiteral("BPL_Port"), 0},
            {QStringLiteral("BPL_RunAtStart"), true},
        };
        // The key goes into the credential store under the domain and setting name, not among the
        // plain settings above.
        credentials.entries[{kDomain, QStringLiteral("BCV_GatewayKey")}] = gatewayKey;
        handler = std::make_unique<ServerHandler>(
            ServerHandler::Platform{loop, log, domains, &credentials, &center});
        link = std::make_unique<LinkSupervisor>(*handler, loop, network);
        // Whatever building the pair recorded is dropped, so a test begins with empty records.
        log.take();
        center.takePostedMessages();
    }

    // Sets the status on the loop and drops the lines and messages of the start itself; the first
    // thing a test then sees is the tick 2 s later.
    void start() {
        loop.runInLoop([this] { handler->setServerStatus(ServerStatus::Starting); });
        log.take();
        center.takePostedMessages();
    }

    // Unlike start(), leaves the records alone, since the order of the lines of a stop is what
    // several tests check.
    void stop() {
        loop.runInLoop([this] { handler->setServerStatus(ServerStatus::Stopping); });
    }

    // The Corvane's side of the latest connection sends `bytes` (empty: it closes).
    void arrive(const QByteArray& bytes) {
        // A failed ASSERT leaves this helper but not the test that called it, so the test's later
        // expectations may fail as well; the first failure is the one to read.
        ASSERT_NE(network.current(), nullptr);
        bool delivered = false;
        loop.runInLoop([&] { delivered = network.current()->complete(bytes); });
        // Bytes that were not delivered fail here, so that an answer the supervisor ignores is not
        // confused with one that never reached it.
        ASSERT_TRUE(delivered);
    }

    // Started, connected and authorized, at 2 s after the start; everything recorded dropped.
    void startAuthorized() {
        // On return the clock is at 2 s, so the next tick, the first with a ping, is 30 s away at
        // 32 s.
        start();
        loop.advance(2s);
        arrive(kAccepted);
        ASSERT_EQ(handler->currentCVStatus(), LinkStatus::Authorized);
        log.take();
        center.takePostedMessages();
        network.takeWritten();
    }

    // Counts lines equal to the whole text, not lines that contain it.
    int count(const QStringList& lines, const QString& text) {
        return static_cast<int>(lines.count(text));
    }

    // Members are destroyed from the last to the first, so the supervisor goes before the handler
    // it was built on, and both go before the loop, the records and the network. The network is
    // built on the loop and has to stay below it.
    platform::ManualRunLoop loop;
    testing::RecordingLog log;
    testing::MemoryDomainStore domains;
    testing::MemoryCredentialStore credentials;
    testing::RecordingNotificationCenter center;
    FakeNetwork network{loop};
    std::unique_ptr<ServerHandler> handler;
    std::unique_ptr<LinkSupervisor> link;
};

TEST_F(LinkSupervisorTest, FirstTickTwoSecondsAfterStartConnectsAndAuthenticatesAtOnce) {
    start();
    // One millisecond short of the first tick, to pin the 2 s delay from both sides: 1999 ms shows
    // nothing, 2000 ms shows everything.
    loop.advance(1999ms);
    EXPECT_TRUE(log.take().isEmpty());
    EXPECT_TRUE(network.attempts.empty());

    loop.advance(1ms);
    EXPECT_EQ(log.take(),
              (QStringList{kAllocate, kTryConnect, kConnected, kStatusConnected, kTryAuth}));
    EXPECT_EQ(center.takePostedMessages(), QStringList{QStringLiteral("BCV_Connected")});
    // Ten characters of the key and its closing zero make 11 bytes.
    EXPECT_EQ(network.takeWritten(), QByteArray("secret-key\0", 11));
    ASSERT_EQ(network.attempts.size(), 1u);
    EXPECT_EQ(network.attempts[0].host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(network.attempts[0].port, 7003);
    EXPECT_EQ(network.attempts[0].timeout, 5s);
    EXPECT_TRUE(link->awaitingAnswer());
    EXPECT_EQ(link->authCounter(), 0);
    EXPECT_TRUE(link->cvIsConnected());

    // The keepalive keeps its 30 s phase from the first tick.
    loop.advance(29999ms);
    // The request of 2 s has run out its time at 7 s by now, yet nothing was written again: the
    // repeat waits for the tick at 2 + 30 = 32 s.
    EXPECT_EQ(network.takeWritten(), QByteArray());
    loop.advance(1ms);
    EXPECT_EQ(network.takeWritten(), QByteArray("secret-key\0", 11));
}

// A connect waits on the loop, which goes on serving meanwhile; the attempt's result comes at
// its time limit, with its line, and a tick while it waits changes nothing.
TEST_F(LinkSupervisorTest, AConnectWaitsOnTheLoopWhichServesMeanwhile) {
    // Outcomes are used up one for each attempt; with none queued, as in the test above, the
    // connect succeeds.
    network.outcomes = {ConnectOutcome::TimedOut};
    start();
    std::vector<platform::Duration> served;
    // Due at 3 s, in the middle of the connect that begins at 2 s and may last until 7 s. Were the
    // connect to block the loop, this would be served late.
    loop.callLater(3s, [&] { served.push_back(loop.elapsed()); });
    loop.advance(2s);
    EXPECT_EQ(log.take(), (QStringList{kAllocate, kTryConnect}));
    EXPECT_TRUE(link->attemptUnderWay());
    loop.advance(1s);
    EXPECT_EQ(served, std::vector<platform::Duration>{3s});
    // The tick again, as an extra one would come: the attempt goes on alone.
    loop.runInLoop([this] { link->fireKeepalive(); });
    EXPECT_TRUE(log.take().isEmpty());
    EXPECT_EQ(network.attempts.size(), 1u);
    // The clock goes from 3 s to 6.999 s; the next millisecond makes the 5 s limit of the attempt
    // begun at 2 s complete.
    loop.advance(3999ms);
    EXPECT_TRUE(log.take().isEmpty());
    loop.advance(1ms);
    EXPECT_EQ(
        log.take(),
        (QStringList{QStringLiteral("Could not connect to Corvane: error 64. Will try again..."),
                     kStatusDisconnected}));
    EXPECT_FALSE(link->attemptUnderWay());
    EXPECT_EQ(link->lastAttemptEnd(), platform::TimePoint(7s));
    EXPECT_EQ(link->authCounter(), 1);
}

// A stop while a connect waits drops the attempt with the client: its result never comes.
TEST_F(LinkSupervisorTest, AStopWhileAConnectWaitsDropsIt) {
    network.outcomes = {ConnectOutcome::TimedOut};
    start();
    loop.advance(2s);
    log.take();
    stop();
    // There is no "Disconnect from Corvane." line and no new link status here, because the link
    // was never up; compare the stop of an authorized link further down.
    EXPECT_EQ(
        log.take(),
        (QStringList{QStringLiteral("Setting new server status: stopping."),
                     QStringLiteral("Setting new server status: stopped."),
                     QStringLiteral("Deallocate Corvane connection..."),
                     QStringLiteral("Corvane keepalive-timer no longer needed, stopping...")}));
    // Goes from 2 s to 12 s, past the 7 s at which the result would have come and short of nothing
    // the stopped timer could still do.
    loop.advance(10s);
    EXPECT_TRUE(log.take().isEmpty());
    EXPECT_EQ(network.socketsOpen, 0);
}

TEST_F(LinkSupervisorTest, AcceptedAuthenticationThenPingsWithTheirLineOnlyOnce) {
    start();
    loop.advance(2s);
    log.take();
    center.takePostedMessages();
    arrive(kAccepted);
    EXPECT_EQ(log.take(), (QStringList{kAccept, kStatusAuthorized}));
    EXPECT_EQ(center.takePostedMessages(), QStringList{QStringLiteral("BCV_Authorized")});
    EXPECT_FALSE(link->awaitingAnswer());
    // The timer object is still there after the answer, but no longer valid: an answer in time
    // cancels the time limit of its request.
    EXPECT_FALSE(link->commTimeout()->isValid());
    network.takeWritten();

    loop.advance(30s);
    EXPECT_EQ(log.take(), QStringList{kFirstPing});
    EXPECT_EQ(network.takeWritten(), kPing);
    arrive(kPingAnswer);
    // Already authorized: the answer changes nothing that is announced.
    EXPECT_TRUE(log.take().isEmpty());
    EXPECT_TRUE(center.takePostedMessages().isEmpty());
    EXPECT_FALSE(link->commTimeout()->isValid());

    loop.advance(30s);
    EXPECT_TRUE(log.take().isEmpty());
    EXPECT_EQ(network.takeWritten(), kPing);
    arrive(kPingAnswer);

    // The Corvane closes; the next tick reconnects; the first-ping line stays unwritten.
    arrive(QByteArray());
    // Empty bytes are the Corvane closing, and the status follows at once, without waiting for a
    // tick.
    EXPECT_EQ(log.take(), QStringList{kStatusDisconnected});
    EXPECT_EQ(center.takePostedMessages(), QStringList{QStringLiteral("BCV_Disconnected")});
    EXPECT_FALSE(link->cvIsConnected());
    loop.advance(30s);
    // There is no allocation line, because the client of the first connect is used again.
    EXPECT_EQ(log.take(), (QStringList{kTryConnect, kConnected, kStatusConnected, kTryAuth}));
    arrive(kAccepted);
    log.take();
    loop.advance(30s);
    EXPECT_TRUE(log.take().isEmpty());
    // The new connection was sent the key at its connect and the ping 30 s later, and neither was
    // taken until now, so the ping is the last five bytes of the two.
    EXPECT_EQ(network.takeWritten().right(5), kPing);
    EXPECT_TRUE(link->pingMessageSent());
}

TEST_F(LinkSupervisorTest, FiveUnansweredPingsDropTheLinkAndTheNextTickReconnects) {
    startAuthorized();
    loop.advance(30s);
    log.take();
    // The ping goes out at 32 s and its time limit runs again after each miss: at 37, 42, 47 and
    // 52 s the counter grows to 4 while the status stays authorized.
    for (int timeout = 1; timeout <= 4; ++timeout) {
        loop.advance(5s);
        EXPECT_EQ(log.take(), QStringList{kPingTimeout}) << timeout;
        EXPECT_EQ(link->authCounter(), timeout);
        EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Authorized);
    }
    // The fifth miss, at 57 s, takes the link down and sets the counter back to 0, so the next
    // connection starts its own count.
    loop.advance(5s);
    EXPECT_EQ(log.take(), (QStringList{kPingTimeout, kStatusDisconnected}));
    EXPECT_EQ(center.takePostedMessages(), QStringList{QStringLiteral("BCV_Disconnected")});
    EXPECT_EQ(link->authCounter(), 0);
    // The socket stays open until the next tick.
    EXPECT_TRUE(link->cvIsConnected());

    // The tick at 62 s finds the link down. Replacing the socket that was left open announces the
    // disconnect a second time, between the try and the success.
    loop.advance(5s);
    const QStringList lines = log.take();
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines.mid(0, 5), (QStringList{kTryConnect, kStatusDisconnected, kConnected,
                                            kStatusConnected, kTryAuth}));
    const QStringList posted = center.takePostedMessages();
    EXPECT_EQ(posted.mid(0, 2),
              (QStringList{QStringLiteral("BCV_Disconnected"), QStringLiteral("BCV_Connected")}));
    EXPECT_EQ(network.attempts.size(), 2u);
    // The ping sent at 32 s was never taken, yet it is not expected here: the comparison covers
    // the bytes of the new connection.
    EXPECT_EQ(network.takeWritten(), QByteArray("secret-key\0", 11));
}

TEST_F(LinkSupervisorTest, PingAnswerAfterTheLinkWentDownRestoresItWithoutReconnecting) {
    startAuthorized();
    loop.advance(30s);
    // Five misses of 5 s after the ping at 32 s bring the clock to 57 s and the link to Lost, with
    // the socket still open; that open socket is what lets the late answer in.
    loop.advance(25s);
    ASSERT_EQ(handler->currentCVStatus(), LinkStatus::Lost);
    log.take();
    center.takePostedMessages();
    network.takeWritten();

    arrive(kPingAnswer);
    EXPECT_EQ(log.take(), QStringList{kStatusAuthorized});
    EXPECT_EQ(center.takePostedMessages(), QStringList{QStringLiteral("BCV_Authorized")});
    EXPECT_FALSE(link->commTimeout()->isValid());

    // The tick at 62 s finds an authorized link and pings instead of connecting, so there is still
    // just one attempt.
    loop.advance(5s);
    EXPECT_TRUE(log.take().isEmpty());
    EXPECT_EQ(network.takeWritten(), kPing);
    EXPECT_EQ(network.attempts.size(), 1u);
}

TEST_F(LinkSupervisorTest, LateAuthenticationAnswerIsStillAccepted) {
    start();
    loop.advance(2s);
    log.take();
    loop.advance(5s);
    EXPECT_EQ(log.take(), (QStringList{kAuthTimeout, kStatusUnauthorized}));
    EXPECT_EQ(link->authCounter(), 1);
    // After a missed key request the time limit is not started again, unlike after a missed ping;
    // the next request comes with the next tick.
    EXPECT_FALSE(link->commTimeout()->isValid());
    // The clock is at 17 s, 10 s after the request was given up and 15 s before the next one, so
    // the answer can belong to no other request.
    loop.advance(10s);
    arrive(kAccepted);
    EXPECT_EQ(log.take(), (QStringList{kAccept, kStatusAuthorized}));
    EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Authorized);
}

// A Corvane that does not take the key stays silent on it or answers with something else:
// either way the request goes unanswered.
class UnacceptedKeyTest : public LinkSupervisorTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(UnacceptedKeyTest, AnUnansweredKeyMakesTheLinkUnauthorizedWhileTheRequestsGoOnAsBefore) {
    start();
    loop.advance(2s);
    ASSERT_EQ(handler->currentCVStatus(), LinkStatus::Connected);
    EXPECT_EQ(network.takeWritten(), QByteArray("secret-key\0", 11));
    center.takePostedMessages();
    log.take();
    const QByteArray answer(GetParam());
    // The empty parameter stands for silence and must not reach arrive(), where empty bytes would
    // close the connection.
    if (!answer.isEmpty()) {
        arrive(answer);
    }
    loop.advance(4999ms);
    EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Connected);
    loop.advance(1ms);
    EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Unauthorized);
    EXPECT_EQ(log.take(), (QStringList{kAuthTimeout, kStatusUnauthorized}));
    EXPECT_EQ(center.takePostedMessages(), QStringList{QStringLiteral("BCV_Unauthorized")});

    // The Corvane sees what it saw before: the same request at every tick, on the same
    // connection, and nothing in between.
    for (int tick = 1; tick <= 3; ++tick) {
        // Each round goes from a time limit to the next tick and its own time limit: 7 to 32 to 37
        // s, then 62 and 67 s, then 92 and 97 s. The status line is missing from the rounds
        // because the link is already unauthorized.
        loop.advance(25s);
        EXPECT_EQ(network.takeWritten(), QByteArray("secret-key\0", 11)) << tick;
        loop.advance(5s);
        EXPECT_EQ(network.takeWritten(), QByteArray()) << tick;
        EXPECT_EQ(log.take(), (QStringList{kTryAuth, kAuthTimeout})) << tick;
    }
    EXPECT_EQ(network.attempts.size(), 1u);
    // The first request, missed at 7 s, and the three of the rounds.
    EXPECT_EQ(link->unansweredAuthRequests(), 4);
    EXPECT_TRUE(center.takePostedMessages().isEmpty());

    // Accepted at last: signed in, and pings follow.
    loop.advance(25s);
    arrive(kAccepted);
    EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Authorized);
    EXPECT_EQ(center.takePostedMessages(), QStringList{QStringLiteral("BCV_Authorized")});
    // Drops the key request of the tick at 122 s, so that the ping at 152 s is compared alone.
    network.takeWritten();
    loop.advance(30s);
    EXPECT_EQ(network.takeWritten(), kPing);
}

// "0|" comes from a C string and so arrives as two bytes, without a closing zero.
INSTANTIATE_TEST_SUITE_P(Answers, UnacceptedKeyTest, ::testing::Values("", "0|"));

TEST_F(LinkSupervisorTest, AKeyAcceptedWithinItsFiveSecondsNeverShowsUnauthorized) {
    start();
    loop.advance(2s);
    // The clock is at 6.9 s, 100 ms before the limit at 7 s. The 20 s that follow pass that limit
    // but not the tick at 32 s, so a limit left running would show.
    loop.advance(4900ms);
    arrive(kAccepted);
    EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Authorized);
    loop.advance(20s);
    EXPECT_EQ(count(log.take(), kStatusUnauthorized), 0);
    EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Authorized);
}

TEST_F(LinkSupervisorTest, AnswersOfTheOtherKindAreIgnored) {
    start();
    loop.advance(2s);
    log.take();
    center.takePostedMessages();
    // A ping answer while the key is awaited must neither authorize the link nor end the wait.
    arrive(kPingAnswer);
    EXPECT_TRUE(log.take().isEmpty());
    EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Connected);
    EXPECT_TRUE(link->awaitingAnswer());

    arrive(kAccepted);
    loop.advance(30s);
    log.take();
    center.takePostedMessages();
    // The opposite case, at 32 s: a key acceptance while a ping is awaited leaves the ping's time
    // limit running, so it cannot hide a Corvane that no longer answers pings.
    arrive(kAccepted);
    EXPECT_TRUE(log.take().isEmpty());
    EXPECT_TRUE(center.takePostedMessages().isEmpty());
    EXPECT_TRUE(link->awaitingAnswer());
    EXPECT_TRUE(link->commTimeout()->isValid());
}

TEST_F(LinkSupervisorTest, ArrivalsThatCannotBeAnAnswerAreIgnored) {
    start();
    loop.advance(2s);
    log.take();
    center.takePostedMessages();
    const QList<QByteArray> notAnswers = {
        QByteArray("2|"),            // too short
        QByteArray("2", 1),          // too short
        QByteArray("2\0|", 3),       // three characters, not "2|"
        QByteArray("\xff\xfe\xfd"),  // no text
        QByteArray("3|\0", 3),
    };
    // The clock stands still at 2 s throughout, so no time limit interferes. Each arrival must
    // also leave the supervisor reading, or the next one would not be delivered.
    for (const QByteArray& bytes : notAnswers) {
        arrive(bytes);
        EXPECT_TRUE(log.take().isEmpty()) << bytes.toHex().constData();
        EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Connected);
        EXPECT_TRUE(link->awaitingAnswer());
    }
    arrive(kAccepted);
    loop.advance(30s);
    log.take();
    // Three characters never make a ping answer.
    arrive(QByteArray("99|"));
    EXPECT_TRUE(log.take().isEmpty());
    EXPECT_TRUE(link->awaitingAnswer());
    EXPECT_TRUE(link->commTimeout()->isValid());
}

TEST_F(LinkSupervisorTest, StopWhileTheLinkIsUpTearsItDownBeforeTheStopReturns) {
    startAuthorized();
    // Taken before the stop, because the supervisor lets its client go and the test still has to
    // see that the connection was closed.
    const auto wire = network.latest();
    stop();
    // The server is reported stopped before the link is taken down, but both happen within stop():
    // the clock has not moved when the lines are compared.
    EXPECT_EQ(log.take(),
              (QStringList{
                  QStringLiteral("Setting new server status: stopping."),
                  QStringLiteral("Setting new server status: stopped."),
                  QStringLiteral("Disconnect from Corvane."),
                  kStatusDisconnected,
                  QStringLiteral("Deallocate Corvane connection..."),
                  QStringLiteral("Corvane keepalive-timer no longer needed, stopping..."),
              }));
    EXPECT_EQ(center.takePostedMessages(), (QStringList{QStringLiteral("BPL_ListenerIsStopping"),
                                                        QStringLiteral("BPL_ListenerDidStop"),
                                                        QStringLiteral("BCV_Disconnected")}));
    EXPECT_TRUE(wire->closed);
    EXPECT_EQ(link->bcvServer(), nullptr);
    EXPECT_FALSE(link->bcvTimer()->isValid());

    // Four keepalive periods without a line show that the old timer does not fire again.
    loop.advance(120s);
    EXPECT_TRUE(log.take().isEmpty());

    // A new start makes a new keepalive timer and a new client.
    start();
    loop.advance(2s);
    EXPECT_EQ(log.take().mid(0, 2), (QStringList{kAllocate, kTryConnect}));
}

TEST_F(LinkSupervisorTest, EmptyGatewayKeySendsTheSingleZeroByte) {
    configure(QString());
    start();
    loop.advance(2s);
    // An empty key is still sent as a message, and its closing zero is all that is left of it.
    EXPECT_EQ(network.takeWritten(), QByteArray(1, '\0'));
}

TEST_F(LinkSupervisorTest, FailedSendsAreLoggedAndChangeNothing) {
    start();
    loop.advance(2s);
    arrive(kAccepted);
    log.take();
    // Set after the key was accepted, so the first send to fail is the ping at 32 s.
    network.latest()->writesFail = true;
    loop.advance(30s);
    EXPECT_EQ(log.take(),
              (QStringList{kFirstPing, QStringLiteral("Could not send ping! Assuming something's "
                                                      "wrong with the connection...")}));
    // A failed send does not touch the status by itself; the checks stop at 32 s, before the
    // ping's time limit could run out.
    EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Authorized);
}

TEST_F(LinkSupervisorTest, ASupervisorThatWentIsNoLongerReachedByStartOrStop) {
    startAuthorized();
    // The handler outlives the supervisor here, so the status changes below would reach a
    // destroyed object if its registration were still in place.
    link.reset();
    EXPECT_EQ(network.socketsOpen, 0);
    log.take();
    // A stop and a start again reach only what is still there.
    stop();
    start();
    loop.advance(60s);
    EXPECT_EQ(handler->currentServerStatus(), ServerStatus::Starting);
    EXPECT_TRUE(log.take().isEmpty());
    EXPECT_TRUE(network.takeWritten().isEmpty());
}

struct GiveUpRow {
    ConnectOutcome outcome;
    // The number the log line gives for this outcome.
    int result;
    platform::Duration takes;  // from the attempt's start to its result
};

class ConnectGiveUpTest : public LinkSupervisorTest,
                          public ::testing::WithParamInterface<GiveUpRow> {};

TEST_P(ConnectGiveUpTest, SixtyFailedConnectsStopTheListenerAfterThirtyMinutes) {
    network.outcomes.assign(60, GetParam().outcome);
    start();
    // The 60th attempt is the tick at 2 + 59 * 30 s; it fails when its time is up.
    loop.advance(1771s + 900ms + GetParam().takes);
    EXPECT_EQ(handler->currentServerStatus(), ServerStatus::Starting);
    EXPECT_EQ(link->authCounter(), 59);
    loop.advance(200ms);
    EXPECT_EQ(handler->currentServerStatus(), ServerStatus::Stopped);
    EXPECT_EQ(loop.elapsed(), 1772s + 100ms + GetParam().takes);

    const QStringList lines = log.take();
    const QString failure =
        QStringLiteral("Could not connect to Corvane: error %1. Will try again...")
            .arg(GetParam().result);
    EXPECT_EQ(count(lines, failure), 60);
    // The client is allocated once and kept through all 60 failures.
    EXPECT_EQ(count(lines, kAllocate), 1);
    EXPECT_EQ(lines.mid(lines.size() - 7),
              (QStringList{
                  failure,
                  kStatusDisconnected,
                  QStringLiteral("Corvane not available for 30 minutes! Shutting down the Server!"),
                  QStringLiteral("Setting new server status: stopping."),
                  QStringLiteral("Setting new server status: stopped."),
                  QStringLiteral("Deallocate Corvane connection..."),
                  QStringLiteral("Corvane keepalive-timer no longer needed, stopping..."),
              }));
    const QStringList posted = center.takePostedMessages();
    // Each failure posts the disconnect again, although the link was not up in between.
    EXPECT_EQ(posted.count(QStringLiteral("BCV_Disconnected")), 60);
    EXPECT_EQ(posted.mid(posted.size() - 2), (QStringList{QStringLiteral("BPL_ListenerIsStopping"),
                                                          QStringLiteral("BPL_ListenerDidStop")}));
    EXPECT_EQ(network.socketsOpen, 0);
    EXPECT_EQ(link->bcvServer(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ConnectGiveUpTest,
                         ::testing::Values(GiveUpRow{ConnectOutcome::TimedOut, 64, 5s},
                                           GiveUpRow{ConnectOutcome::Failed, 32, 0s}));

TEST_F(LinkSupervisorTest, CorvaneThatNeverAcceptsTheKeyStopsTheListenerAfterThirtyMinutes) {
    start();
    // Requests at 2 + n * 30 s; the 60th goes unanswered at 2 + 59 * 30 + 5 s.
    loop.advance(1776s + 900ms);
    EXPECT_EQ(handler->currentServerStatus(), ServerStatus::Starting);
    EXPECT_EQ(link->unansweredAuthRequests(), 59);
    loop.advance(200ms);
    EXPECT_EQ(handler->currentServerStatus(), ServerStatus::Stopped);
    const QStringList lines = log.take();
    EXPECT_EQ(count(lines, kAuthTimeout), 60);
    EXPECT_EQ(count(lines, kTryAuth), 60);
    // The connection itself was up all the time, so this stop has the disconnect lines that the
    // stop after failed connects lacks.
    EXPECT_EQ(
        lines.mid(lines.size() - 8),
        (QStringList{
            kAuthTimeout,
            QStringLiteral("Could not authenticate for 30 minutes! Shutting down the Server!"),
            QStringLiteral("Setting new server status: stopping."),
            QStringLiteral("Setting new server status: stopped."),
            QStringLiteral("Disconnect from Corvane."),
            kStatusDisconnected,
            QStringLiteral("Deallocate Corvane connection..."),
            QStringLiteral("Corvane keepalive-timer no longer needed, stopping..."),
        }));
    EXPECT_EQ(link->authCounter(), 0);
}

TEST_F(LinkSupervisorTest, AcceptedAuthenticationStartsTheUnansweredCountAfresh) {
    start();
    // Stops at 1747 s, when the request of 1742 s, the 59th, has just run out: one more would stop
    // the server.
    loop.advance(2s + 58 * 30s + 5s);
    EXPECT_EQ(link->unansweredAuthRequests(), 59);
    arrive(kAccepted);
    EXPECT_EQ(link->unansweredAuthRequests(), 0);
    // The Corvane drops the link and then stays silent on the key: another 59 go by.
    arrive(QByteArray());
    // From 1747 s to 3517 s: the reconnect at 1772 s sends the first new request, and the 59th, at
    // 3512 s, runs out exactly at the end. Had the count not begun again at the acceptance, the
    // server would have stopped at 1777 s.
    loop.advance(59 * 30s);
    EXPECT_EQ(handler->currentServerStatus(), ServerStatus::Starting);
    EXPECT_EQ(link->unansweredAuthRequests(), 59);
}

TEST_F(LinkSupervisorTest, UnresolvableHostIsTriedAgainAtEveryTickWithoutCounting) {
    configure(QStringLiteral("secret-key"), QStringLiteral("corvane.invalid"));
    // The host has no entry in the network's names, so the lookup begun at 2 s fails at 6 s, well
    // before the next tick.
    network.lookupTime = 4s;
    start();
    loop.advance(2s);
    EXPECT_EQ(log.take(), QStringList{kAllocate});
    loop.advance(30s);
    // The allocation line comes again because no client is made until a lookup gives an address; a
    // failed connect, by contrast, keeps its client.
    EXPECT_EQ(log.take(), QStringList{kAllocate});
    EXPECT_EQ(network.lookups, 2);
    EXPECT_EQ(link->authCounter(), 0);
    EXPECT_TRUE(center.takePostedMessages().isEmpty());
    EXPECT_EQ(handler->currentServerStatus(), ServerStatus::Starting);
    EXPECT_EQ(link->bcvServer(), nullptr);
}

// A name is looked up on the loop, which serves meanwhile; the tick goes on with its answer,
// connecting to the first address it gave, and the log names the setting as it is.
TEST_F(LinkSupervisorTest, AHostNameIsLookedUpWithoutHoldingTheLoop) {
    configure(QStringLiteral("secret-key"), QStringLiteral("corvane.home"));
    network.names[QStringLiteral("corvane.home")] = QStringLiteral("127.0.0.7");
    // The lookup runs from 2 s to 5 s, and the callback at 4 s falls inside it.
    network.lookupTime = 3s;
    start();
    std::vector<platform::Duration> served;
    loop.callLater(4s, [&] { served.push_back(loop.elapsed()); });
    loop.advance(2s);
    EXPECT_EQ(log.take(), QStringList{kAllocate});
    EXPECT_TRUE(link->attemptUnderWay());
    loop.advance(2s);
    EXPECT_EQ(served, std::vector<platform::Duration>{4s});
    EXPECT_TRUE(network.attempts.empty());
    loop.advance(1s);
    // The connect and the key follow in the moment the answer comes, at 5 s, without waiting for
    // the tick at 32 s.
    EXPECT_EQ(log.take(),
              (QStringList{QStringLiteral("Try to connect to Corvane at corvane.home:7003"),
                           kConnected, kStatusConnected, kTryAuth}));
    ASSERT_EQ(network.attempts.size(), 1u);
    EXPECT_EQ(network.attempts[0].host, QStringLiteral("127.0.0.7"));
    EXPECT_EQ(link->bcvServer()->remoteHost(), QStringLiteral("127.0.0.7"));
    EXPECT_EQ(network.lookups, 1);
}

// A stop while the name is looked up drops the lookup: its answer makes no client.
TEST_F(LinkSupervisorTest, AStopWhileANameIsLookedUpDropsTheLookup) {
    configure(QStringLiteral("secret-key"), QStringLiteral("corvane.home"));
    network.names[QStringLiteral("corvane.home")] = QStringLiteral("127.0.0.7");
    network.lookupTime = 3s;
    start();
    loop.advance(2s);
    stop();
    // Passes 5 s, when the lookup would have answered.
    loop.advance(10s);
    EXPECT_EQ(link->bcvServer(), nullptr);
    EXPECT_TRUE(network.attempts.empty());
    EXPECT_FALSE(link->attemptUnderWay());
}

TEST_F(LinkSupervisorTest, UnknownLinkStatusIsLoggedByTheTick) {
    startAuthorized();
    // A status the tick has no case for: it logs the number and sends neither key nor ping.
    loop.runInLoop([this] { handler->setCorvaneStatus(LinkStatus{5}); });
    log.take();
    loop.advance(30s);
    EXPECT_EQ(log.take(),
              QStringList{QStringLiteral("Error in BCV timer loop! Current CVServerStatus is 5")});
    EXPECT_TRUE(network.takeWritten().isEmpty());
}

}  // namespace
}  // namespace pellora::server
