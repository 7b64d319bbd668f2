/*
 * Drives a CommandListener without network or real time: a hand-advanced loop, fake sockets and a
 * launcher that only records. A test sets the server status to starting on the loop, the listener
 * asks the factory for its socket, and connect() or connectLocally() then play the two calls by
 * which a connection arrives. Bytes given to bytesRead() go through the listener to a real
 * ScriptRunner and end in the launcher's list. The log and the posted messages are emptied as they
 * are taken, so the order of these reads is part of a test.
 */
#include "server/commands/CommandListener.h"

#include "platform/ProcessLauncher.h"
#include "server/commands/ScriptRunner.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualRunLoop.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <map>

namespace pellora::server {
namespace {

using namespace std::chrono_literals;

using platform::AsyncSocket;
using platform::SocketEndpoint;
using platform::SocketError;

// A socket of the fake facility: records what the listener asks of it.
class FakeSocket final : public AsyncSocket {
public:
    // Both pointers lead into the factory: the count outlives the socket, so its end can still be
    // seen, and the outcome is looked up at each attempt, so a test can take or free the port
    // under a socket that already exists.
    FakeSocket(int* destroyed, platform::PortListening* listening)
        : destroyed_(destroyed), listening_(listening) {}
    ~FakeSocket() override { ++*destroyed_; }

    // The attempt and the port are noted whatever the outcome, so `boundPort` tells what was asked
    // for even when both families fail.
    platform::PortListening acceptOnPort(uint16_t port) override {
        boundPort = port;
        ++portAttempts;
        return *listening_;
    }
    // `error` is written only when a failure is set; the path is noted in both cases.
    bool acceptOnPath(const QString& path, SocketError* error) override {
        pathsAsked.append(path);
        if (pathFailure) {
            *error = *pathFailure;
            return false;
        }
        return true;
    }
    uint16_t listeningPort() const override { return boundPort; }
    SocketEndpoint localEndpoint() const override { return local; }
    SocketEndpoint peerEndpoint() const override { return peer; }
    // Empty unless a test sets it, as connectLocally() does for the command socket; connect()
    // leaves it empty.
    std::optional<platform::PeerCredentials> peerCredentials() const override {
        return credentials;
    }
    bool stillConnected() const override { return connected; }
    void setReading(bool on) override { reading = on; }
    void close() override { closed = true; }

    uint16_t boundPort = 0;
    int portAttempts = 0;
    QStringList pathsAsked;
    std::optional<SocketError> pathFailure;
    SocketEndpoint local;
    SocketEndpoint peer;
    std::optional<platform::PeerCredentials> credentials;
    bool connected = true;
    // False at first, so a true value shows that the listener itself turned reading on.
    bool reading = false;
    bool closed = false;

private:
    int* destroyed_;
    platform::PortListening* listening_;
};

class FakeFactory final : public platform::AsyncSocketFactory {
public:
    // Called for listening sockets only, since the tests make the sockets of peers themselves;
    // `listening` is thus the listening socket made last. It is not cleared when the listener
    // frees that socket, so it may be followed only while the listener runs.
    std::unique_ptr<AsyncSocket> createSocket(platform::AsyncSocketDelegate& delegate) override {
        delegates.push_back(&delegate);
        auto socket = std::make_unique<FakeSocket>(&destroyed, &outcome);
        listening = socket.get();
        return socket;
    }
    // One entry for each socket made here, so its size tells how often a listening socket was
    // allocated.
    std::vector<platform::AsyncSocketDelegate*> delegates;
    FakeSocket* listening = nullptr;
    // What every listening attempt comes to, family by family.
    platform::PortListening outcome;
    // Counts the sockets of connect() and connectLocally() too, which are given the same counter;
    // tests with connections compare it with the count taken just before.
    int destroyed = 0;
};

// Peer sockets of this computer by their own end; any other peer is remote.
class FakeSocketOwners final : public platform::SocketOwners {
public:
    // The second endpoint is ignored: the address and port of the peer alone decide, so a test
    // changes the answer by using another peer port.
    platform::PeerSocket lookup(const SocketEndpoint& source, const SocketEndpoint&) override {
        const auto found = owners.find({source.address, source.port});
        if (found == owners.end()) {
            return platform::PeerSocket{platform::PeerSocket::Kind::Remote, 0};
        }
        return found->second;
    }
    // The port is ignored as well, and the family picks the answer; an empty one stands for a
    // holder the system cannot name.
    std::optional<platform::PortHolder> holderOfPort(uint16_t, bool ipv6) override {
        return ipv6 ? ipv6Holder : ipv4Holder;
    }
    std::map<std::pair<QString, uint16_t>, platform::PeerSocket> owners;
    std::optional<platform::PortHolder> ipv4Holder;
    std::optional<platform::PortHolder> ipv6Holder;
};

class RecordingLauncher final : public platform::ProcessLauncher {
public:
    // The arguments are views into the request, so they are copied before it goes. The end handler
    // is dropped, so a run started here does not end, and the process id is the count of launches
    // so far: 1, 2, 3.
    platform::LaunchOutcome launch(const platform::LaunchRequest& request,
                                   platform::ProcessEndHandler) override {
        QByteArrayList arguments;
        for (const QByteArrayView argument : request.arguments) {
            arguments.append(argument.toByteArray());
        }
        launched.append(QString::fromUtf8(arguments.join(' ')));
        return platform::LaunchOutcome::started(launched.size());
    }
    platform::Status signalGroup(platform::ProcessId, int) override {
        return platform::Status::success();
    }
    void releaseRunning() override {}
    QStringList launched;
};

// Handed to the listener in place of the real user id, so the results do not depend on who runs
// the tests.
constexpr uid_t kServiceUser = 1000;
const QString kSocketPath = QStringLiteral("/run/user/1000/pellora/commands");
const QString kSocketLine = QStringLiteral(
    "Listening for commands of this user's programs on /run/user/1000/pellora/commands.");

// The listener's status messages posted so far: each word with its reason, if any.
QStringList listenerMessages(testing::RecordingNotificationCenter& center) {
    QStringList messages;
    for (const platform::Notification& posted : center.posted) {
        const QString word = posted.userInfo.value(QStringLiteral("Message"));
        // Posts whose word lacks the prefix are left out of the result, yet cleared below with the
        // rest.
        if (!word.startsWith(QStringLiteral("BPL_"))) {
            continue;
        }
        const auto reason = posted.userInfo.constFind(QStringLiteral("Reason"));
        // A start without trouble reads `BPL_ListenerDidStart`; one with a reason has the text
        // after a bar, as in `BPL_ListenerDidStart|Port 7016 is held ...`.
        messages.append(reason == posted.userInfo.constEnd() ? word : word + u'|' + *reason);
    }
    // Emptied so that the next call gives only what was posted after this one.
    center.posted.clear();
    return messages;
}

platform::PeerSocket owned(uid_t user) {
    return {platform::PeerSocket::Kind::Owned, user};
}

class CommandListenerTest : public ::testing::Test {
public:
    // Whatever reading the preferences logs is dropped, so that a test begins with an empty log.
    CommandListenerTest() {
        writeDomain({});
        log.take();
    }

    // Each call starts from the three base values, so a key given to an earlier call is gone
    // unless it is given again; `extra` wins over the base. getPreferences() at the end makes the
    // handler take the values over at once, also while the listener runs.
    void writeDomain(const QVariantMap& extra) {
        QVariantMap domain{
            {"BPL_Port", 7016}, {"BPL_ScriptsLocation", "/s"}, {"BCV_Host", "127.0.0.2"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            domain.insert(it.key(), it.value());
        }
        domains.domains[QStringLiteral("de.brisel.pellora.prefpane")] = domain;
        handler.getPreferences();
    }

    // Runs inside the loop because a start from outside it fails, as StartOutsideTheRunLoopFails
    // shows. On return the start has succeeded, failed or, for a held port, is waiting for the
    // next try.
    void start() {
        loop.runInLoop([this] { handler.setServerStatus(ServerStatus::Starting); });
    }

    // Accepts a connection from `peer` on local address `local`; returns its socket.
    FakeSocket* connect(const QString& peer, const QString& local = "127.0.0.1",
                        uint16_t peerPort = 50000) {
        // Both ends are set before the listener hears of the socket, since they decide whether it
        // is admitted. start() must have come first, for `factory.listening` is dereferenced. When
        // the connection is refused the socket is freed before this returns, and the pointer must
        // then not be followed.
        auto socket = std::make_unique<FakeSocket>(&factory.destroyed, &factory.outcome);
        FakeSocket* raw = socket.get();
        raw->peer = {peer, peerPort};
        raw->local = {local, 7016};
        listener.acceptedConnection(*factory.listening, std::move(socket));
        listener.connectionReady(*raw, peer, peerPort);
        return raw;
    }

    // Sends one command line ended by `terminator` on `socket`: the tag the runner was handed
    // it with, as its log line says, or nothing when no line was handed on.
    std::optional<int64_t> sentTag(FakeSocket* socket, const QByteArray& terminator) {
        // Old lines go first, so a match can only come from this command. The size of the tag is
        // the socket's number and its sign the framing: 2 is socket 2 with the Corvane's framing,
        // -1 is socket 1 with that of a program of this computer. A line feed alone ends no line
        // of the Corvane's, so that gives nothing.
        log.take();
        listener.bytesRead(*socket, "probe.scpt" + terminator);
        static const QRegularExpression sent(
            QStringLiteral("^Socket (-?[0-9]+) sent command: probe.scpt$"));
        for (const QString& line : log.take()) {
            if (const QRegularExpressionMatch match = sent.match(line); match.hasMatch()) {
                return match.captured(1).toLongLong();
            }
        }
        return std::nullopt;
    }

    // The order of these members matters: the handler, the runner and the listener are given
    // references to what stands above them, and members go in reverse order. The listener goes
    // first, while the factory whose counter its sockets raise is still there.
    platform::ManualRunLoop loop;
    testing::RecordingLog log;
    testing::MemoryDomainStore domains;
    testing::RecordingNotificationCenter center;
    ServerHandler handler{{loop, log, domains, nullptr, &center}};
    RecordingLauncher launcher;
    testing::SettableSessionEnvironment environment;
    testing::RecordingRunOutput output;
    ScriptRunner runner{handler, loop, log, launcher, "/usr/bin/osascript", environment, output};
    FakeFactory factory;
    FakeSocketOwners socketOwners;
    // Shorthand for the table inside `socketOwners`, which has to be declared before it.
    std::map<std::pair<QString, uint16_t>, platform::PeerSocket>& owners = socketOwners.owners;
    CommandListener listener{handler, loop,         log,          factory,
                             runner,  socketOwners, kServiceUser, kSocketPath};
};

// The command socket opens before the port, and the status turns to started only after both, which
// the exact order of the lines pins.
TEST_F(CommandListenerTest, StartBindsThePortAndTheCommandSocketAndEndsStarted) {
    start();
    EXPECT_EQ(log.take(), (QStringList{
                              "Setting new server status: starting.",
                              "Allocate listener on port 7016...",
                              "Starting listener...",
                              kSocketLine,
                              "Listening for connections on port 7016.",
                              "Successfully started listener!",
                              "Setting new server status: started.",
                          }));
    EXPECT_EQ(handler.currentServerStatus(), ServerStatus::Started);
    ASSERT_NE(factory.listening, nullptr);
    EXPECT_EQ(factory.listening->boundPort, 7016);
    EXPECT_EQ(factory.listening->pathsAsked, QStringList{kSocketPath});
    EXPECT_EQ(factory.delegates, std::vector<platform::AsyncSocketDelegate*>{&listener});
    EXPECT_EQ(listenerMessages(center),
              (QStringList{"BPL_ListenerIsStarting", "BPL_ListenerDidStart"}));
}

// A port that cannot be had at all (not one another program holds for now) ends the start
// as it always did, and the stop says why.
TEST_F(CommandListenerTest, APortThatMayNotBeUsedEndsStoppedWithTheReason) {
    // 13 is Linux's number for a permission denied. Unlike 98, address in use, it makes the
    // listener stop instead of waiting for the port.
    factory.outcome.ipv4 = SocketError{13, "Permission denied"};
    factory.outcome.ipv6 = SocketError{13, "Permission denied"};
    start();
    EXPECT_EQ(log.take(), (QStringList{
                              "Setting new server status: starting.",
                              "Allocate listener on port 7016...",
                              "Starting listener...",
                              "Cannot accept connections on port 7016. Error code 13 "
                              "(Permission denied). Stopping listening.",
                              "Could not start listener...",
                              "Setting new server status: stopping.",
                              "Setting new server status: stopped.",
                          }));
    EXPECT_EQ(handler.currentServerStatus(), ServerStatus::Stopped);
    EXPECT_FALSE(listener.listenerExists());
    // The listening socket, the only one made up to here, is freed with the failed start.
    EXPECT_EQ(factory.destroyed, 1);
    const QString reason = QStringLiteral("|Port 7016 could not be opened: Permission denied.");
    EXPECT_EQ(listenerMessages(center),
              (QStringList{"BPL_ListenerIsStarting", "BPL_ListenerIsStopping" + reason,
                           "BPL_ListenerDidStop" + reason}));
    // Nothing is tried again, and the next start begins without the old reason.
    EXPECT_EQ(loop.pendingCount(), 0u);
    // An outcome without errors means that both families listen.
    factory.outcome = {};
    start();
    EXPECT_EQ(listenerMessages(center),
              (QStringList{"BPL_ListenerIsStarting", "BPL_ListenerDidStart"}));
}

struct TakenCase {
    const char* name;
    bool ipv4Taken;
    bool ipv6Taken;
    // Empty when the system cannot say who holds the port; the reason then names no user.
    std::optional<platform::PortHolder> holder;
    ServerStatus whileTaken;
    QString reason;
};

class TakenPort : public CommandListenerTest, public ::testing::WithParamInterface<TakenCase> {};

// Another program on the port: the listener takes what it can, says who holds the rest, tries
// again every 30 s and is started once it has IPv4, the Corvane's family.
TEST_P(TakenPort, IsSaidWithItsHolderAndTriedAgainUntilItIsFree) {
    const TakenCase& row = GetParam();
    // 98 is Linux's number for an address in use; of the failures tried in these tests it alone
    // makes the listener wait and try again.
    const SocketError inUse{98, "Address already in use"};
    if (row.ipv4Taken) {
        factory.outcome.ipv4 = inUse;
        socketOwners.ipv4Holder = row.holder;
    }
    if (row.ipv6Taken) {
        factory.outcome.ipv6 = inUse;
        socketOwners.ipv6Holder = row.holder;
    }
    start();
    EXPECT_EQ(handler.currentServerStatus(), row.whileTaken);
    EXPECT_TRUE(listener.listenerExists());
    const QStringList lines = log.take();
    // The command socket is open whatever became of the port, so programs of this computer have a
    // way in during the wait.
    EXPECT_TRUE(lines.contains(kSocketLine));
    EXPECT_TRUE(lines.contains(row.reason)) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.contains("Listening for connections on port 7016."), !row.ipv4Taken);
    EXPECT_FALSE(lines.contains("Could not start listener..."));
    const QString said = u'|' + row.reason;
    // The second message carries the reason, and its word shows how far the start came: still
    // `IsStarting` with IPv4 missing, `DidStart` when only IPv6 is missing.
    if (row.ipv4Taken) {
        EXPECT_EQ(listenerMessages(center),
                  (QStringList{"BPL_ListenerIsStarting", "BPL_ListenerIsStarting" + said}));
    } else {
        EXPECT_EQ(listenerMessages(center),
                  (QStringList{"BPL_ListenerIsStarting", "BPL_ListenerDidStart" + said}));
    }
    // A status request says it again, and starts nothing anew.
    const int attempts = factory.listening->portAttempts;
    // The answer gives the same word and reason as before, from what is already known; the count
    // of port attempts must not move.
    handler.receivedNotification({"de.brisel.pellora",
                                  "de.brisel.pellora.prefpane",
                                  {{"Message", "BPL_GetListenerStatus"}}});
    EXPECT_EQ(listenerMessages(center).first(),
              (row.ipv4Taken ? "BPL_ListenerIsStarting" : "BPL_ListenerDidStart") + said);
    EXPECT_EQ(factory.listening->portAttempts, attempts);

    // Still held: tried again quietly.
    log.take();
    loop.advance(CommandListener::kTakenPortRetry);
    // One period, one attempt, and on the same socket: `factory.listening` is still the one whose
    // attempts were counted above.
    EXPECT_EQ(factory.listening->portAttempts, attempts + 1);
    // The reason has not changed since the last try, so neither the log nor the messages repeat
    // it.
    EXPECT_EQ(log.take(), QStringList());
    EXPECT_EQ(listenerMessages(center), QStringList());

    // Free again: listening at the next try, and the reason is gone.
    factory.outcome = {};
    loop.advance(CommandListener::kTakenPortRetry);
    EXPECT_EQ(handler.currentServerStatus(), ServerStatus::Started);
    EXPECT_EQ(listenerMessages(center), QStringList{"BPL_ListenerDidStart"});
    EXPECT_EQ(handler.listenerProblem(), std::nullopt);
    loop.advance(CommandListener::kTakenPortRetry * 3);
    // The three further periods bring no attempt: the two counted are the one that failed and the
    // one that succeeded.
    EXPECT_EQ(factory.listening->portAttempts, attempts + 2);
}

// The rows cover the wording for the holder as well: name and number (`user nobody (65534)`), the
// number alone when the name is empty (`user 1001`), and no user when the holder is unknown.
INSTANTIATE_TEST_SUITE_P(
    Listener, TakenPort,
    ::testing::Values(
        TakenCase{"BothFamilies", true, true, platform::PortHolder{65534, "nobody"},
                  ServerStatus::Starting,
                  "Port 7016 is held by another program of user nobody (65534), so commands "
                  "cannot reach Pellora over TCP; it tries again every 30 seconds."},
        TakenCase{"Ipv4Only", true, false, platform::PortHolder{1001, ""}, ServerStatus::Starting,
                  "Port 7016 is held by another program of user 1001 for IPv4, so the Corvane's "
                  "commands cannot reach Pellora; it listens over IPv6 only and tries IPv4 again "
                  "every 30 seconds."},
        TakenCase{"Ipv6OnlyHolderUnknown", false, true, std::nullopt, ServerStatus::Started,
                  "Port 7016 is held by another program for IPv6; Pellora listens over IPv4 only "
                  "and tries IPv6 again every 30 seconds."}),
    [](const ::testing::TestParamInfo<TakenCase>& info) { return std::string(info.param.name); });

// The user hears of a held port while the listener waits at starting, once per reason, and of
// nothing more once it runs.
TEST_F(CommandListenerTest, TheObserverHearsOfAHeldPortOncePerReason) {
    // Keeps the calls in the order they come, with the status as its number: 1 is starting and 2
    // is started.
    struct Seen final : StatusObserver {
        void serverStatusAssigned(ServerStatus value) override {
            events.append(QStringLiteral("server %1").arg(static_cast<int>(value)));
        }
        void linkStatusAssigned(LinkStatus) override {}
        void listenerDidNotStart(const QString& reason) override {
            events.append(QStringLiteral("not started: ") + reason);
        }
        void listenerGaveUp(GiveUpReason) override {}
        QStringList events;
    } seen;
    // Declared after `seen`, so the enrolment ends before the observer goes.
    const platform::Subscription enrolment = handler.enrolObserver(seen);
    factory.outcome.ipv4 = SocketError{98, "Address already in use"};
    socketOwners.ipv4Holder = platform::PortHolder{65534, "nobody"};
    start();
    const QString notStarted = QStringLiteral(
        "not started: Port 7016 is held by another program of user nobody (65534) "
        "for IPv4, so the Corvane's commands cannot reach Pellora; it listens over "
        "IPv6 only and tries IPv4 again every 30 seconds.");
    // The status is assigned a second time after the reason, so a start on a held port makes three
    // calls.
    EXPECT_EQ(seen.events, (QStringList{"server 1", notStarted, "server 1"}));
    loop.advance(CommandListener::kTakenPortRetry);
    // This try finds the same holder, so the text is the same and no call is made.
    EXPECT_EQ(seen.events.size(), 3);
    // Another holder is news.
    socketOwners.ipv4Holder = platform::PortHolder{1001, "alice"};
    loop.advance(CommandListener::kTakenPortRetry);
    // Two calls more, the new reason at index 3 and the status at index 4; the size is asserted
    // because index 3 is read next.
    ASSERT_EQ(seen.events.size(), 5);
    EXPECT_TRUE(seen.events[3].contains(QStringLiteral("of user alice (1001)")));
    factory.outcome = {};
    loop.advance(CommandListener::kTakenPortRetry);
    EXPECT_EQ(seen.events.last(), QStringLiteral("server 2"));
}

// A stop while the port is held ends the tries.
TEST_F(CommandListenerTest, AStopWhileThePortIsHeldEndsTheTries) {
    // Only IPv4 is held, which is enough to keep the status at starting.
    factory.outcome.ipv4 = SocketError{98, "Address already in use"};
    start();
    ASSERT_EQ(handler.currentServerStatus(), ServerStatus::Starting);
    EXPECT_EQ(loop.pendingCount(), 1u);  // the next try
    // Drops the messages of the start, so that only those of the stop are compared below.
    listenerMessages(center);
    loop.runInLoop([this] { handler.setServerStatus(ServerStatus::Stopping); });
    EXPECT_EQ(handler.currentServerStatus(), ServerStatus::Stopped);
    EXPECT_FALSE(listener.listenerExists());
    // A stop that was asked for is no failed start: no reason.
    EXPECT_EQ(listenerMessages(center),
              (QStringList{"BPL_ListenerIsStopping", "BPL_ListenerDidStop"}));
    // The timer of the next try is gone with the stop; left over, it would try the port for a
    // listener that no longer runs.
    EXPECT_EQ(loop.pendingCount(), 0u);
}

// Accepts a connection on the command socket from a process of `user`.
FakeSocket* connectLocally(CommandListenerTest& test, uid_t user) {
    auto socket = std::make_unique<FakeSocket>(&test.factory.destroyed, &test.factory.outcome);
    // The listener is given no address and port 0 for such a peer, and the process id 4242 returns
    // in its log lines. As with connect(), the pointer is dead once the connection is refused.
    FakeSocket* raw = socket.get();
    raw->credentials = platform::PeerCredentials{4242, user, user};
    // A local socket has no numeric ends; nothing is looked up for it.
    raw->connected = false;
    test.listener.acceptedConnection(*test.factory.listening, std::move(socket));
    test.listener.connectionReady(*raw, QString(), 0);
    return raw;
}

// On the command socket the kernel's record of the connecting process decides.
TEST_F(CommandListenerTest, CommandSocketServesTheOwnUserWithLocalFramingAndRefusesOthers) {
    start();
    log.take();
    FakeSocket* own = connectLocally(*this, kServiceUser);
    EXPECT_EQ(log.take(), (QStringList{
                              "Socket 1 accepting connection.",
                              "Socket 1 successfully accepted connection on the command socket "
                              "from process 4242 of user 1000.",
                          }));
    EXPECT_TRUE(own->reading);
    listener.bytesRead(*own, "a.scpt x\n");
    EXPECT_EQ(launcher.launched, QStringList{"/s/a.scpt x"});
    // Socket 1, negative for the framing of local programs, where a line feed alone ends the line.
    EXPECT_EQ(sentTag(own, "\n"), -1);
    log.take();

    const int destroyedBefore = factory.destroyed;
    // User 0 is refused as well: the peer must be the service's own user, with no exception for
    // root.
    connectLocally(*this, 0);
    // The refused socket is freed within the call, while the first connection stays open.
    EXPECT_EQ(factory.destroyed, destroyedBefore + 1);
    EXPECT_EQ(log.take(), (QStringList{
                              "Socket 2 accepting connection.",
                              "Socket 2 successfully accepted connection on the command socket "
                              "from process 4242 of user 0.",
                              "Socket 2 refused the connection on the command socket: process "
                              "4242 belongs to user 0, not to this service's user.",
                          }));
    EXPECT_EQ(listener.openConnectionCount(), 1u);
    // The same line limit as over TCP.
    listener.bytesRead(*own, QByteArray(CommandListener::kMaxLineLength, 'x'));
    // 1048576 bytes with no line feed among them cannot become a line within the limit, as the end
    // would add one more.
    EXPECT_EQ(listener.openConnectionCount(), 0u);
    EXPECT_EQ(log.take(), QStringList{"Socket will disconnect. Error code 3 (Read operation "
                                      "exceeded its maximum length of 1048576 bytes)."});
}

// With BPL_AcceptLocalTCP off, programs of this computer use the command socket only; the
// Corvane on another computer is served as before.
TEST_F(CommandListenerTest, LocalTcpTurnedOffRefusesEveryPeerOfThisComputer) {
    // Turned off before the start here; the last part of the test shows that a running listener
    // follows the setting too.
    writeDomain({{"BPL_AcceptLocalTCP", false}});
    start();
    // The peer port tells the TCP connections apart: 50000 and 50001 belong to programs of this
    // computer, while 50002 is not listed and so counts as remote.
    owners[{"127.0.0.1", 50000}] = owned(kServiceUser);
    owners[{"127.0.0.2", 50001}] = owned(kServiceUser);
    log.take();
    connect("127.0.0.1");
    EXPECT_EQ(log.take().last(),
              "Socket 1 refused the connection from 127.0.0.1: a program of this computer, which "
              "may send commands over the command socket only (BPL_AcceptLocalTCP is off).");
    // The Corvane's address on this computer is a program of this computer too.
    connect("127.0.0.2", "127.0.0.1", 50001);
    EXPECT_EQ(listener.openConnectionCount(), 0u);
    // The address is that of the peer just refused, but no socket of this computer stands behind
    // it, so it is served as the Corvane. Its tag is 3 because the two refused connections used up
    // 1 and 2.
    FakeSocket* remote = connect("127.0.0.2", "127.0.0.1", 50002);
    EXPECT_EQ(sentTag(remote, "\r\n"), 3);
    FakeSocket* local = connectLocally(*this, kServiceUser);
    // The setting does not touch the command socket: number 4, negative for local framing.
    EXPECT_EQ(sentTag(local, "\n"), -4);
    // Absent or true, local TCP is served.
    for (const QVariant& value : {QVariant(), QVariant(true)}) {
        // An invalid QVariant stands for an absent setting: the domain is then written without the
        // key, not with an empty value.
        writeDomain(value.isValid() ? QVariantMap{{"BPL_AcceptLocalTCP", value}} : QVariantMap{});
        FakeSocket* again = connect("127.0.0.1");
        const std::optional<int64_t> tag = sentTag(again, "\n");
        // Asserted before the tag is dereferenced; a refused connection could not have been
        // followed this far.
        ASSERT_TRUE(tag.has_value()) << value.isValid();
        // Only the sign is checked, since the socket number goes up with each round.
        EXPECT_LT(*tag, 0);
    }
}

TEST_F(CommandListenerTest, WithoutACommandSocketTheListenerSaysSoAndServesTcp) {
    // A second listener on the same handler, given no path for a command socket.
    CommandListener withoutSocket{handler, loop,         log,          factory,
                                  runner,  socketOwners, kServiceUser, std::nullopt};
    start();
    EXPECT_TRUE(
        log.lines.contains("No command socket: XDG_RUNTIME_DIR is not set. Programs of "
                           "this computer can send commands over TCP only."));
    // `factory.listening` is the socket made last, and that one must not have been asked for a
    // path.
    EXPECT_EQ(factory.listening->pathsAsked, QStringList());
    EXPECT_EQ(handler.currentServerStatus(), ServerStatus::Started);
}

TEST_F(CommandListenerTest, ACommandSocketThatCannotBeMadeIsSaidAndTheListenerStarts) {
    factory.outcome = {};
    start();
    // Stops what the fixture started, so that the start below begins from stopped.
    loop.runInLoop([this] { handler.setServerStatus(ServerStatus::Stopping); });
    log.take();
    // The next listening socket refuses the path.
    struct RefusingPath final : platform::AsyncSocketFactory {
        // Wraps the fixture's factory and sets the failure on the socket before handing it over,
        // hence before the listener can ask for a path.
        explicit RefusingPath(FakeFactory& inner) : inner(inner) {}
        std::unique_ptr<AsyncSocket> createSocket(platform::AsyncSocketDelegate& d) override {
            auto socket = inner.createSocket(d);
            // FakeFactory makes nothing but FakeSocket, so the cast holds. EPERM is 1 on Linux,
            // the code the log line gives.
            static_cast<FakeSocket*>(socket.get())->pathFailure = SocketError{
                EPERM, QStringLiteral("/run/user/1000/pellora belongs to another user")};
            return socket;
        }
        FakeFactory& inner;
    } refusing(factory);
    CommandListener other{handler, loop,         log,          refusing,
                          runner,  socketOwners, kServiceUser, kSocketPath};
    start();
    EXPECT_TRUE(log.lines.contains(
        "Cannot listen on the command socket /run/user/1000/pellora/commands. Error code 1 "
        "(/run/user/1000/pellora belongs to another user). Programs of this computer can send "
        "commands over TCP only."));
    // Losing the command socket costs only that way in; the port alone is enough for started.
    EXPECT_EQ(handler.currentServerStatus(), ServerStatus::Started);
}

// A port held by another program is no failure (TakenPort); anything else the system says is.
TEST_F(CommandListenerTest, APortThatCannotBeOpenedIsTheReasonOfTheStop) {
    // Neither number is 98, so the listener does not wait for the port, and the system's text goes
    // into the reason unchanged.
    const std::pair<SocketError, const char*> rows[] = {
        {{13, "Permission denied"}, "Port 7016 could not be opened: Permission denied."},
        {{99, "Cannot assign requested address"},
         "Port 7016 could not be opened: Cannot assign requested address."},
    };
    for (const auto& [failure, reason] : rows) {
        factory.outcome = {failure, failure};
        // The second round starts anew after a failed start, and its reason has to replace the one
        // of the first.
        start();
        EXPECT_EQ(handler.currentServerStatus(), ServerStatus::Stopped);
        EXPECT_EQ(handler.startFailure(), QString::fromUtf8(reason));
    }
}

class PortsOutOfRange : public CommandListenerTest, public ::testing::WithParamInterface<int> {};

TEST_P(PortsOutOfRange, AreRefusedWithALineAndNothingIsBound) {
    const int port = GetParam();
    writeDomain({{"BPL_Port", port}});
    log.take();
    start();
    EXPECT_EQ(
        log.take(),
        (QStringList{
            "Setting new server status: starting.",
            QStringLiteral("Allocate listener on port %1...").arg(port),
            QStringLiteral("Cannot listen on port %1: ports go from 0 to 65535. The listener stays "
                           "stopped.")
                .arg(port),
            "Could not start listener...",
            "Setting new server status: stopping.",
            "Setting new server status: stopped.",
        }));
    EXPECT_EQ(handler.currentServerStatus(), ServerStatus::Stopped);
    // The number is refused before a socket is made, so the factory was not called at all.
    EXPECT_EQ(factory.listening, nullptr);
    EXPECT_FALSE(listener.listenerExists());
    EXPECT_EQ(handler.startFailure(),
              QStringLiteral("The listener port %1 is not a TCP port: ports go from 0 to 65535.")
                  .arg(port));
}

// 65536 is the first value past the range. Cut to 16 bits without the check, these would become
// valid ports: 65536 turns into 0, 99999 into 34463, 70000 into 4464 and -1 into 65535.
INSTANTIATE_TEST_SUITE_P(Ports, PortsOutOfRange, ::testing::Values(65536, 99999, 70000, -1));

// The lowest and the highest number that the range check lets through, which a check off by one
// would refuse.
TEST_F(CommandListenerTest, TheEndsOfThePortRangeAreBound) {
    for (const int port : {0, 65535}) {
        writeDomain({{"BPL_Port", port}});
        start();
        ASSERT_EQ(handler.currentServerStatus(), ServerStatus::Started) << port;
        EXPECT_EQ(factory.listening->boundPort, port);
        // Stopped again, as the next round would otherwise find a listener still running on the
        // old port.
        loop.runInLoop([this] { handler.setServerStatus(ServerStatus::Stopping); });
    }
}

TEST_F(CommandListenerTest, StartOutsideTheRunLoopFails) {
    // Set directly, without runInLoop(); the listener notices, and the status ends at stopped
    // instead of hanging at starting.
    handler.setServerStatus(ServerStatus::Starting);
    EXPECT_TRUE(log.lines.contains("Run loop is not running!"));
    EXPECT_EQ(handler.currentServerStatus(), ServerStatus::Stopped);
}

TEST_F(CommandListenerTest, LocalPeerReadsLinesEndedByLineFeedWithoutTimeLimit) {
    start();
    log.take();
    // The owner is looked up when the connection arrives, so it may be set after the start but
    // must be there before connect().
    owners[{"127.0.0.1", 50000}] = owned(kServiceUser);
    FakeSocket* socket = connect("127.0.0.1");
    EXPECT_EQ(log.take(), (QStringList{
                              "Socket 1 accepting connection.",
                              "Socket 1 successfully accepted connection from 127.0.0.1 50000.",
                          }));
    EXPECT_TRUE(socket->reading);

    // A line may come in pieces, and an hour may pass between them.
    listener.bytesRead(*socket, "a.scpt");
    // Under the Corvane's limit of 5 s the half line would have closed the connection long before.
    loop.advance(std::chrono::hours(1));
    listener.bytesRead(*socket, " x\nb.scpt\n");
    // The second read completes the command begun by the first and brings a whole one after it, so
    // lines are found whatever the borders of the reads.
    EXPECT_EQ(launcher.launched, (QStringList{"/s/a.scpt x", "/s/b.scpt"}));
    loop.advance(std::chrono::hours(1));
    EXPECT_EQ(listener.openConnectionCount(), 1u);
    EXPECT_EQ(sentTag(socket, "\n"), -1);
}

// The sockets here are fakes: no traffic goes anywhere; the address only stands for one of the
// computer's own network addresses (a documentation address).
TEST_F(CommandListenerTest, LocalPeerThroughAnOwnNetworkAddressIsLocal) {
    start();
    owners[{"198.51.100.9", 50000}] = owned(kServiceUser);
    FakeSocket* socket = connect("198.51.100.9", "198.51.100.9");
    EXPECT_EQ(sentTag(socket, "\n"), -1);
}

TEST_F(CommandListenerTest, CorvaneReadsCarriageReturnLineFeedWithFiveThenTwoSeconds) {
    start();
    // No owner is listed for this peer, so it is remote, and its address equals BCV_Host.
    FakeSocket* socket = connect("127.0.0.2");
    EXPECT_TRUE(socket->reading);
    // A line feed alone ends no line of the Corvane's.
    listener.bytesRead(*socket, "a.scpt on\nb");
    EXPECT_TRUE(launcher.launched.isEmpty());
    // 4900 ms and then 99 ms make 4999, one short of the 5 s that the first line has.
    loop.advance(4900ms);
    // The carriage return and the line feed come in separate reads, so the end of the line has to
    // be found across them.
    listener.bytesRead(*socket, ".scpt\r");
    loop.advance(99ms);
    listener.bytesRead(*socket, "\n");
    // One command was started: the line feed after `on` stayed inside the line instead of
    // splitting it in two.
    EXPECT_EQ(launcher.launched.size(), 1);
    EXPECT_EQ(listener.openConnectionCount(), 1u);
    // The next line has 2 s from there, whatever comes of it meanwhile.
    listener.bytesRead(*socket, "c.scpt");
    // 1999 ms leave the connection open; the one added below makes 2000 and closes it.
    loop.advance(1999ms);
    EXPECT_EQ(listener.openConnectionCount(), 1u);
    log.take();
    loop.advance(1ms);
    EXPECT_EQ(listener.openConnectionCount(), 0u);
    EXPECT_EQ(log.take(),
              QStringList{"Socket will disconnect. Error code 2 (Read operation timed out)."});
    // The unfinished `c.scpt` was dropped with the connection, not run.
    EXPECT_EQ(launcher.launched.size(), 1);
}

TEST_F(CommandListenerTest, CorvaneThatSendsNothingIsClosedAfterFiveSeconds) {
    start();
    connect("127.0.0.2");
    // The limit runs from the connection itself, without a byte read: open at 4999 ms, closed at
    // 5000.
    loop.advance(4999ms);
    EXPECT_EQ(listener.openConnectionCount(), 1u);
    log.take();
    loop.advance(1ms);
    EXPECT_EQ(listener.openConnectionCount(), 0u);
    EXPECT_EQ(log.take(),
              QStringList{"Socket will disconnect. Error code 2 (Read operation timed out)."});
}

// The limit holds for every read: a line whose end has not come yet is at least one byte
// longer than what is held of it.
TEST_F(CommandListenerTest, ALineOverTheLimitClosesTheConnectionAfterTheLinesBeforeIt) {
    start();
    owners[{"127.0.0.1", 50000}] = owned(kServiceUser);
    FakeSocket* socket = connect("127.0.0.1");
    const QByteArray bytes =
        "a.scpt\nb.scpt " + QByteArray(CommandListener::kMaxLineLength - 1 - 7, 'x');
    log.take();
    listener.bytesRead(*socket, bytes);
    // The complete line is handed on at once and does not wait for the unfinished one behind it.
    EXPECT_EQ(launcher.launched, QStringList{"/s/a.scpt"});
    EXPECT_EQ(listener.openConnectionCount(), 1u);

    FakeSocket* second = connect("127.0.0.1", "127.0.0.1", 50000);
    // One byte more than the first connection holds: with its end this line would have at least
    // 1048577 bytes.
    listener.bytesRead(*second, QByteArray(CommandListener::kMaxLineLength, 'x'));
    // Only the second connection is closed; the first keeps its unfinished line.
    EXPECT_EQ(listener.openConnectionCount(), 1u);
    EXPECT_TRUE(
        log.lines.contains("Socket will disconnect. Error code 3 (Read operation exceeded "
                           "its maximum length of 1048576 bytes)."));
    // A line of the whole length, its end included, is a line.
    listener.bytesRead(*socket, "\n");
    EXPECT_EQ(launcher.launched.size(), 2);
    EXPECT_EQ(listener.openConnectionCount(), 1u);
}

// Unfinished lines of all connections together are held up to a limit: past it, the one
// holding the most is closed and the others keep theirs. The sizes here keep the connections
// apart whatever steps their buffers grow in (up to twice what they hold).
TEST_F(CommandListenerTest, HeldBytesOverTheLimitCloseTheConnectionHoldingTheMost) {
    start();
    owners[{"127.0.0.1", 50000}] = owned(kServiceUser);
    // 1048512 bytes, within the limit of a single line. A small line is 204800 bytes, 409600 in a
    // buffer of twice its length, so none of the small ones can pass for the largest.
    const QByteArray large(CommandListener::kMaxLineLength - 64, 'l');
    const QByteArray small(200 * 1024, 's');
    FakeSocket* first = connect("127.0.0.1");
    // A command that is complete but for its line feed, which is sent after the closing to show
    // that these bytes were kept.
    listener.bytesRead(*first, "a.scpt " + small);
    FakeSocket* largest = connect("127.0.0.1");
    listener.bytesRead(*largest, large);
    log.take();
    std::vector<FakeSocket*> others;
    // Counted by length alone, the 76th of these lines would take the total past 16777216 bytes;
    // buffers that grow in larger steps get there sooner. The bound of 200 only ends the loop
    // should nothing be closed.
    while (log.lines.filter("Error code 4 (").isEmpty() && others.size() < 200) {
        others.push_back(connect("127.0.0.1"));
        listener.bytesRead(*others.back(), small);
    }
    const QStringList closed = log.take().filter("Error code 4 (");
    ASSERT_EQ(closed.size(), 1);
    EXPECT_TRUE(closed[0].startsWith(
        "Socket will disconnect. Error code 4 (Unfinished lines of all connections exceeded "
        "16777216 bytes; this connection held the most, "))
        << closed[0].toStdString();
    // Only the large line held that much.
    EXPECT_GE(closed[0].section(QStringLiteral(", "), -1).section(u' ', 0, 0).toLongLong(),
              large.size());
    // The small ones and `first` are left. The connection whose bytes passed the limit is among
    // them, for the one holding the most goes, not the one that came last.
    EXPECT_EQ(listener.openConnectionCount(), others.size() + 1);
    listener.bytesRead(*first, "\n");
    EXPECT_EQ(launcher.launched.size(), 1);
}

// One busy connection hands on a pass of lines, then the loop serves the rest first; nothing
// more is read from it meanwhile.
TEST_F(CommandListenerTest, ABusyConnectionHandsOnOnePassOfLinesAtATime) {
    start();
    owners[{"127.0.0.1", 50000}] = owned(kServiceUser);
    FakeSocket* socket = connect("127.0.0.1");
    QByteArray lines;
    // Ten lines more than a pass. The last is number 73, counted from 0, so 74 lines are sent and
    // a pass is 64.
    for (int i = 0; i < CommandListener::kLinesPerPass + 10; ++i) {
        lines += "a.scpt " + QByteArray::number(i) + '\n';
    }
    listener.bytesRead(*socket, lines);
    EXPECT_EQ(launcher.launched.size(), CommandListener::kLinesPerPass);
    // Reading is off while lines wait, so the peer cannot add to what is held.
    EXPECT_FALSE(socket->reading);
    // The rest was left with the loop and is due at once, with no time having to pass.
    loop.runDue();
    EXPECT_EQ(launcher.launched.size(), CommandListener::kLinesPerPass + 10);
    EXPECT_EQ(launcher.launched.last(), "/s/a.scpt 73");
    EXPECT_TRUE(socket->reading);
}

struct RefusedCase {
    const char* name;
    QString bcvHost;
    QString peer;
    // Empty leaves the peer out of the owners' table, which makes it remote.
    std::optional<platform::PeerSocket> socket;  // for a peer of this computer
    QString reason;
};

class RefusedPeers : public CommandListenerTest,
                     public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPeers, AreClosedAtOnceWithoutRead) {
    const RefusedCase& row = GetParam();
    writeDomain({{"BCV_Host", row.bcvHost}});
    start();
    // Entered under port 50000, the default of connect(), so that the lookup finds it.
    if (row.socket) {
        owners[{row.peer, 50000}] = *row.socket;
    }
    log.take();
    const int destroyedBefore = factory.destroyed;
    FakeSocket* socket = connect(row.peer);
    // The refused connection is freed at once; `socket` is gone.
    EXPECT_EQ(factory.destroyed, destroyedBefore + 1);
    EXPECT_EQ(listener.openConnectionCount(), 0u);
    Q_UNUSED(socket);
    // A refused connection is numbered and named in the log before it is judged, so its first two
    // lines are those of an admitted one.
    EXPECT_EQ(log.take(),
              (QStringList{
                  "Socket 1 accepting connection.",
                  "Socket 1 successfully accepted connection from " + row.peer + " 50000.",
                  "Socket 1 refused the connection from " + row.peer + ": " + row.reason + ".",
              }));
    // The length is 2 though no connection is open: the place of the refused one still counts, in
    // keeping with numbers that are not given out again.
    EXPECT_EQ(listener.socketListLength(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Listener, RefusedPeers,
    ::testing::Values(
        RefusedCase{"ForeignAddress", "127.0.0.2", "127.0.0.3", std::nullopt,
                    "neither a program of this computer nor the Corvane (BCV_Host)"},
        // No address by the pane's rule (a part above 254): taken as written.
        RefusedCase{"InvalidBcvHost", "127.0.0.0255", "127.0.0.255", std::nullopt,
                    "neither a program of this computer nor the Corvane (BCV_Host)"},
        RefusedCase{"CorvaneOverIpv6", "127.0.0.2", "::ffff:7f00:2", std::nullopt,
                    "neither a program of this computer nor the Corvane (BCV_Host)"},
        RefusedCase{"LocalPeerOfAnotherUser", "127.0.0.2", "127.0.0.1", owned(1001),
                    "its socket belongs to user 1001, not to this service's user"},
        RefusedCase{"BcvHostAddressOfAnotherUser", "127.0.0.2", "127.0.0.2", owned(1001),
                    "its socket belongs to user 1001, not to this service's user"},
        RefusedCase{"LocalPeerClosedBeforeTaken", "127.0.0.2", "127.0.0.1",
                    platform::PeerSocket{platform::PeerSocket::Kind::Orphaned, 0},
                    "its socket was closed before the connection was taken, so its owner "
                    "cannot be told"},
        RefusedCase{"BcvHostPeerClosedBeforeTaken", "127.0.0.2", "127.0.0.2",
                    platform::PeerSocket{platform::PeerSocket::Kind::Orphaned, 0},
                    "its socket was closed before the connection was taken, so its owner "
                    "cannot be told"},
        RefusedCase{"LocalPeerWithUnknownOwner", "127.0.0.2", "127.0.0.1",
                    platform::PeerSocket{platform::PeerSocket::Kind::Unknown, 0},
                    "the owner of its socket is unknown"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A connection reset before it was taken may have left its two ends to a new connection, of
// the service's user or anybody else: what is found there says nothing about it.
TEST_F(CommandListenerTest, ConnectionResetBeforeItWasTakenIsRefusedWhoeverHoldsItsEndsNow) {
    start();
    // The table names the right user on purpose: judged by the owner alone, this connection would
    // be admitted.
    owners[{"127.0.0.1", 50000}] = owned(kServiceUser);
    log.take();
    // Built by hand because connect() leaves `connected` true, and it must be false before the
    // listener asks.
    auto socket = std::make_unique<FakeSocket>(&factory.destroyed, &factory.outcome);
    FakeSocket* raw = socket.get();
    raw->peer = {"127.0.0.1", 50000};
    raw->local = {"127.0.0.1", 7016};
    raw->connected = false;
    listener.acceptedConnection(*factory.listening, std::move(socket));
    listener.connectionReady(*raw, "127.0.0.1", 50000);
    EXPECT_EQ(listener.openConnectionCount(), 0u);
    EXPECT_EQ(log.take().last(),
              "Socket 1 refused the connection from 127.0.0.1: its socket was closed before the "
              "connection was taken, so its owner cannot be told.");
}

TEST_F(CommandListenerTest, ABcvHostWithLeadingZerosAdmitsTheCorvaneItMeans) {
    // The blank is skipped and the zeros carry no weight: 000 is 0 and 002 is 2, so the value
    // equals the peer's 127.0.0.2.
    writeDomain({{"BCV_Host", " 127.000.000.002"}});
    start();
    owners[{"127.0.0.2", 50000}] = owned(kServiceUser);
    FakeSocket* socket = connect("127.0.0.2");
    // Positive, so the peer was taken for the Corvane and not just for a local program of the
    // right user.
    EXPECT_EQ(sentTag(socket, "\r\n"), 1);
}

// A Corvane on this computer is one of the service's own user's programs there.
TEST_F(CommandListenerTest, BcvHostPeerOfTheOwnUserOnThisComputerGetsCorvaneFraming) {
    start();
    owners[{"127.0.0.2", 50000}] = owned(kServiceUser);
    FakeSocket* socket = connect("127.0.0.2");
    EXPECT_EQ(sentTag(socket, "\r\n"), 1);
}

TEST_F(CommandListenerTest, RefusalsBeyondTheLimitPerSecondAreCountedInOneSummaryLine) {
    start();
    log.take();
    const int refused = CommandListener::kRefusalsLoggedPerSecond + 25;
    for (int i = 0; i < refused; ++i) {
        // None of these ports is in the owners' table, so each peer is remote, with an address
        // other than BCV_Host.
        connect("127.0.0.3", "127.0.0.1", static_cast<uint16_t>(40000 + i));
    }
    const QStringList lines = log.take();
    // A refused connection writes three lines, and those past the limit write none of theirs, so
    // the log stops after the last connection within it.
    EXPECT_EQ(lines.size(), 3 * CommandListener::kRefusalsLoggedPerSecond);
    EXPECT_EQ(lines.last(),
              QStringLiteral("Socket %1 refused the connection from 127.0.0.3: neither a program "
                             "of this computer nor the Corvane (BCV_Host).")
                  .arg(CommandListener::kRefusalsLoggedPerSecond));
    // The summary comes from the loop once the second is over, without a further connection to set
    // it off.
    loop.advance(1s);
    EXPECT_EQ(log.take(), QStringList{"Left out of the log: 25 more refused connections in the "
                                      "last second."});
    // A new second logs again, and admitted connections are never held back.
    connect("127.0.0.3", "127.0.0.1", 39999);
    EXPECT_EQ(log.take().size(), 3);
    for (int i = 0; i < 3; ++i) {
        // Two lines for each admitted connection, accepting and accepted, which makes six for the
        // three.
        connect("127.0.0.2", "127.0.0.1", static_cast<uint16_t>(30000 + i));
    }
    EXPECT_EQ(log.take().size(), 6);
    loop.advance(1s);
    // Nothing was left out in this second, so no summary is written; the 5 s for the Corvane's
    // first line have not passed either.
    EXPECT_EQ(log.take(), QStringList());
}

TEST_F(CommandListenerTest, NewBcvHostAdmitsTheNewAddressAfterReload) {
    start();
    connect("127.0.0.5");
    EXPECT_EQ(listener.openConnectionCount(), 0u);
    // Changed while the listener runs; the new address counts from the next connection on, without
    // a restart.
    writeDomain({{"BCV_Host", "127.0.0.5"}});
    FakeSocket* socket = connect("127.0.0.5");
    EXPECT_EQ(sentTag(socket, "\r\n"), 2);
}

TEST_F(CommandListenerTest, SocketNumbersGrowAndStartAgainAfterStop) {
    start();
    owners[{"127.0.0.1", 50000}] = owned(kServiceUser);
    FakeSocket* first = connect("127.0.0.1");
    // Not listed in the owners' table and so remote, although its port is the same as that of the
    // first.
    FakeSocket* second = connect("127.0.0.2");
    EXPECT_EQ(sentTag(first, "\n"), -1);
    EXPECT_EQ(sentTag(second, "\r\n"), 2);
    log.take();
    // Called here as the socket would when its connection ends. Both sockets are freed by these
    // calls, so `first` and `second` must not be used afterwards.
    listener.willDisconnect(*first, std::nullopt);
    listener.willDisconnect(
        *second, SocketError{CommandListener::kReadTimedOut, "Read operation timed out"});
    EXPECT_EQ(log.take(), (QStringList{
                              "Socket will disconnect without error.",
                              "Socket will disconnect. Error code 2 (Read operation timed out).",
                          }));
    // Closed connections are freed, and their numbers are not given out again.
    EXPECT_EQ(listener.openConnectionCount(), 0u);
    FakeSocket* third = connect("127.0.0.2");
    EXPECT_TRUE(log.lines.contains("Socket 3 accepting connection."));
    EXPECT_EQ(sentTag(third, "\r\n"), 3);

    loop.runInLoop([this] { handler.setServerStatus(ServerStatus::Stopping); });
    EXPECT_FALSE(listener.listenerExists());
    start();
    log.take();
    // The stop ended the count, so the first connection of this new start gets number 1 again, not
    // 4.
    FakeSocket* again = connect("127.0.0.2");
    EXPECT_TRUE(log.lines.contains("Socket 1 accepting connection."));
    EXPECT_EQ(sentTag(again, "\r\n"), 1);
}

TEST_F(CommandListenerTest, StopReleasesEverySocketWithoutDisconnectLines) {
    start();
    connect("127.0.0.2");
    connect("127.0.0.2");
    // Taken after the connections are made, so the difference below is what the stop alone frees.
    const int destroyedBefore = factory.destroyed;
    log.take();
    loop.runInLoop([this] { handler.setServerStatus(ServerStatus::Stopping); });
    // Two connections and the listening socket.
    EXPECT_EQ(factory.destroyed, destroyedBefore + 3);
    // The two open connections leave no line: a stop frees them without reporting them as
    // disconnected.
    EXPECT_EQ(log.take(), (QStringList{
                              "Setting new server status: stopping.",
                              "Setting new server status: stopped.",
                          }));
}

TEST_F(CommandListenerTest, SecondAllocateWhileListeningDoesNothingMore) {
    start();
    log.take();
    // The line is written before the listener finds that it already has a socket; the single
    // delegate counted below shows that no second one was made.
    loop.runInLoop([this] { listener.allocateListener(); });
    EXPECT_EQ(log.take(), QStringList{"Allocate listener on port 7016..."});
    EXPECT_EQ(factory.delegates.size(), 1u);
}

TEST_F(CommandListenerTest, AcceptPausesAreLoggedOncePerSecondWithASummary) {
    start();
    log.take();
    // The ten pauses fall at 0, 99 and so on up to 891 ms, within the one second that the first of
    // them begins.
    for (int i = 0; i < 10; ++i) {
        listener.acceptPaused(*factory.listening, SocketError{24, "Too many open files"},
                              std::chrono::milliseconds(100));
        loop.advance(99ms);
    }
    EXPECT_EQ(log.take(), QStringList{"Cannot accept a connection now. Error code 24 (Too many "
                                      "open files). Trying again in 0.1 s."});
    // 990 ms have passed by now, and 100 more take the loop past the second. The summary counts 9,
    // the ten less the one that was logged.
    loop.advance(100ms);
    EXPECT_EQ(log.take(), QStringList{"Left out of the log: 9 more failures to accept a "
                                      "connection in the last second."});
}

}  // namespace
}  // namespace pellora::server
