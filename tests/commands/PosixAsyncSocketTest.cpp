#include "platform/posix/PosixAsyncSocket.h"

#include "platform/linux/netlink/SocketOwner.h"
#include "tests/commands/TestClient.h"
#include "tests/support/ManualRunLoop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

namespace pellora::platform {
namespace {

using namespace std::chrono_literals;

using testing::TestClient;

// Holds every connection and queues one read after readiness and after each line.
class RecordingDelegate final : public AsyncSocketDelegate {
public:
    void acceptedConnection(AsyncSocket&, std::unique_ptr<AsyncSocket> socket) override {
        connections.push_back(std::move(socket));
    }
    void connectionReady(AsyncSocket& socket, const QString& address, uint16_t port) override {
        peers.push_back({address, port});
        locals.push_back(socket.localEndpoint());
        socket.readToTerminator(terminator, timeLimit, 7, maxLength);
    }
    void lineRead(AsyncSocket& socket, const QByteArray& data, int64_t tag) override {
        lines.append(data);
        tags.push_back(tag);
        if (onLine && !onLine(socket)) {
            return;  // the socket is gone
        }
        socket.readToTerminator(terminator, nextTimeLimit, tag + 1, maxLength);
    }
    void willDisconnect(AsyncSocket&, const std::optional<SocketError>& error) override {
        disconnects.push_back(error);
    }
    void acceptPaused(AsyncSocket&, const SocketError& error, std::chrono::nanoseconds) override {
        pauses.push_back(error);
    }

    QByteArray terminator = "\n";
    std::optional<std::chrono::nanoseconds> timeLimit;
    std::optional<std::chrono::nanoseconds> nextTimeLimit;
    qsizetype maxLength = 1 << 20;
    // Returns false when it destroyed the socket.
    std::function<bool(AsyncSocket&)> onLine;

    std::vector<std::unique_ptr<AsyncSocket>> connections;
    std::vector<SocketEndpoint> peers;
    std::vector<SocketEndpoint> locals;
    QList<QByteArray> lines;
    std::vector<int64_t> tags;
    std::vector<std::optional<SocketError>> disconnects;
    std::vector<SocketError> pauses;
};

class PosixAsyncSocketTest : public ::testing::Test {
protected:
    void listen() {
        listening = factory.createSocket(delegate);
        SocketError error;
        ASSERT_TRUE(listening->acceptOnPort(0, &error)) << error.description.toStdString();
        port = listening->listeningPort();
        ASSERT_NE(port, 0);
    }

    // Runs Qt events until `done` holds, at most two seconds.
    bool processUntil(const std::function<bool()>& done) {
        QDeadlineTimer deadline(2000);
        while (!done()) {
            if (deadline.hasExpired()) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    ManualRunLoop loop;
    PosixAsyncSocketFactory factory{loop};
    RecordingDelegate delegate;
    std::unique_ptr<AsyncSocket> listening;
    uint16_t port = 0;
};

TEST_F(PosixAsyncSocketTest, DeliversExactlyTheBytesUpToEachTerminator) {
    listen();
    TestClient client("127.0.0.1", port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("one\ntwo\nthr"));
    ASSERT_TRUE(processUntil([&] { return delegate.lines.size() == 2; }));
    ASSERT_TRUE(client.send("ee\r\n"));
    ASSERT_TRUE(processUntil([&] { return delegate.lines.size() == 3; }));
    EXPECT_EQ(delegate.lines, (QList<QByteArray>{"one\n", "two\n", "three\r\n"}));
    EXPECT_EQ(delegate.tags, (std::vector<int64_t>{7, 8, 9}));
}

TEST_F(PosixAsyncSocketTest, TwoByteTerminatorSplitAcrossPackets) {
    delegate.terminator = "\r\n";
    listen();
    TestClient client("127.0.0.1", port);
    ASSERT_TRUE(client.send("ab\r"));
    ASSERT_TRUE(processUntil([&] { return !delegate.connections.empty(); }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(delegate.lines.isEmpty());
    ASSERT_TRUE(client.send("\nc\nd\r\n"));
    ASSERT_TRUE(processUntil([&] { return delegate.lines.size() == 2; }));
    EXPECT_EQ(delegate.lines, (QList<QByteArray>{"ab\r\n", "c\nd\r\n"}));
}

TEST_F(PosixAsyncSocketTest, NamesIpv4PeersByDottedQuadAndServesIpv6) {
    listen();
    TestClient v4("127.0.0.1", port, "127.0.0.2");
    ASSERT_TRUE(v4.connected());
    ASSERT_TRUE(processUntil([&] { return delegate.peers.size() == 1; }));
    EXPECT_EQ(delegate.peers[0].address, QStringLiteral("127.0.0.2"));
    EXPECT_EQ(delegate.peers[0].port, v4.localPort());
    EXPECT_EQ(delegate.locals[0].address, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(delegate.locals[0].port, port);

    TestClient v6("::1", port);
    ASSERT_TRUE(v6.connected());
    ASSERT_TRUE(processUntil([&] { return delegate.peers.size() == 2; }));
    EXPECT_EQ(delegate.peers[1].address, QStringLiteral("::1"));
    EXPECT_EQ(delegate.locals[1].address, QStringLiteral("::1"));
}

TEST_F(PosixAsyncSocketTest, TimeLimitClosesWithCodeTwoOnTheManualClock) {
    delegate.terminator = "\r\n";
    delegate.timeLimit = std::chrono::seconds(5);
    delegate.nextTimeLimit = std::chrono::seconds(2);
    listen();
    TestClient client("127.0.0.1", port);
    ASSERT_TRUE(client.send("first\r\nno end\n"));
    ASSERT_TRUE(processUntil([&] { return delegate.lines.size() == 1; }));
    loop.advance(1900ms);
    EXPECT_TRUE(delegate.disconnects.empty());
    loop.advance(200ms);
    ASSERT_EQ(delegate.disconnects.size(), 1u);
    ASSERT_TRUE(delegate.disconnects[0].has_value());
    EXPECT_EQ(delegate.disconnects[0]->code, socket_error::kReadTimedOut);
    EXPECT_EQ(delegate.disconnects[0]->description, QStringLiteral("Read operation timed out"));
    EXPECT_TRUE(client.waitForClose(2000));
    EXPECT_EQ(delegate.lines.size(), 1);
}

TEST_F(PosixAsyncSocketTest, FirstLineHasItsOwnTimeLimit) {
    delegate.timeLimit = std::chrono::seconds(5);
    delegate.nextTimeLimit = std::chrono::seconds(2);
    listen();
    TestClient client("127.0.0.1", port);
    ASSERT_TRUE(processUntil([&] { return delegate.peers.size() == 1; }));
    loop.advance(4900ms);
    EXPECT_TRUE(delegate.disconnects.empty());
    loop.advance(200ms);
    EXPECT_EQ(delegate.disconnects.size(), 1u);
}

TEST_F(PosixAsyncSocketTest, PeerCloseDeliversCompleteLinesThenDisconnectsWithoutError) {
    listen();
    {
        TestClient client("127.0.0.1", port);
        ASSERT_TRUE(client.send("a\nb\nunfinished"));
    }
    ASSERT_TRUE(processUntil([&] { return delegate.disconnects.size() == 1; }));
    EXPECT_EQ(delegate.lines, (QList<QByteArray>{"a\n", "b\n"}));
    EXPECT_FALSE(delegate.disconnects[0].has_value());
}

TEST_F(PosixAsyncSocketTest, OverlongLineClosesTheConnection) {
    delegate.maxLength = 100;
    listen();
    TestClient client("127.0.0.1", port);
    ASSERT_TRUE(client.send("short\n" + QByteArray(200, 'x')));
    ASSERT_TRUE(processUntil([&] { return delegate.disconnects.size() == 1; }));
    EXPECT_EQ(delegate.lines, QList<QByteArray>{"short\n"});
    ASSERT_TRUE(delegate.disconnects[0].has_value());
    EXPECT_EQ(delegate.disconnects[0]->code, socket_error::kReadTooLong);
    EXPECT_TRUE(client.waitForClose(2000));
}

struct LengthCase {
    const char* name;
    std::vector<QByteArray> sends;  // one after the other, each read on its own
    QByteArray line;                // the line delivered; none: the connection closes
};

class LineLimit : public PosixAsyncSocketTest, public ::testing::WithParamInterface<LengthCase> {};

// The limit is 10 bytes, terminator included, and it holds on every read: also for a line
// that comes whole, with its end, in one read.
TEST_P(LineLimit, HoldsOnEveryRead) {
    const LengthCase& row = GetParam();
    delegate.maxLength = 10;
    listen();
    TestClient client("127.0.0.1", port);
    ASSERT_TRUE(processUntil([&] { return delegate.peers.size() == 1; }));
    for (const QByteArray& bytes : row.sends) {
        ASSERT_TRUE(client.send(bytes));
        // Each part is read before the next one is sent.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (!row.line.isEmpty()) {
        ASSERT_TRUE(processUntil([&] { return delegate.lines.size() == 1; }));
        EXPECT_EQ(delegate.lines.first(), row.line);
        EXPECT_TRUE(delegate.disconnects.empty());
        return;
    }
    ASSERT_TRUE(processUntil([&] { return delegate.disconnects.size() == 1; }));
    EXPECT_TRUE(delegate.lines.isEmpty());
    ASSERT_TRUE(delegate.disconnects[0].has_value());
    EXPECT_EQ(delegate.disconnects[0]->code, socket_error::kReadTooLong);
    EXPECT_TRUE(client.waitForClose(2000));
}

INSTANTIATE_TEST_SUITE_P(
    Socket, LineLimit,
    ::testing::Values(LengthCase{"TenWithItsEnd", {"123456789\n"}, "123456789\n"},
                      LengthCase{"ElevenWithItsEndInOneRead", {"1234567890\n"}, {}},
                      LengthCase{"ElevenWithItsEndAndMoreInOneRead", {"1234567890\nx\n"}, {}},
                      LengthCase{"TenWithoutItsEndYet", {"1234567890"}, {}},
                      LengthCase{"NineThenItsEnd", {"123456789", "\n"}, "123456789\n"},
                      LengthCase{"TenThenItsEnd", {"1234567890", "\n"}, {}}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

TEST_F(PosixAsyncSocketTest, DestroyingInsideACallbackStopsAllDelivery) {
    listen();
    delegate.onLine = [this](AsyncSocket&) {
        delegate.connections.clear();
        return false;
    };
    TestClient client("127.0.0.1", port);
    ASSERT_TRUE(client.send("a\nb\n"));
    ASSERT_TRUE(processUntil([&] { return delegate.lines.size() >= 1; }));
    EXPECT_TRUE(client.waitForClose(2000));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(delegate.lines, QList<QByteArray>{"a\n"});
    EXPECT_TRUE(delegate.disconnects.empty());
}

TEST_F(PosixAsyncSocketTest, ReleasingClosesConnectionsWithoutCallbacks) {
    listen();
    TestClient client("127.0.0.1", port);
    ASSERT_TRUE(processUntil([&] { return delegate.peers.size() == 1; }));
    delegate.connections.clear();
    listening.reset();
    EXPECT_TRUE(client.waitForClose(2000));
    EXPECT_TRUE(delegate.disconnects.empty());
    TestClient refused("127.0.0.1", port);
    EXPECT_FALSE(refused.connected());
}

TEST_F(PosixAsyncSocketTest, PortInUseFailsWithTheSystemsError) {
    listen();
    auto second = factory.createSocket(delegate);
    SocketError error;
    EXPECT_FALSE(second->acceptOnPort(port, &error));
    EXPECT_EQ(error.code, EADDRINUSE);
    EXPECT_EQ(error.description, QStringLiteral("Address already in use"));
}

TEST_F(PosixAsyncSocketTest, PeerSocketOfThisComputerIsOwnedByItsUserInEveryFamily) {
    listen();
    TestClient v4("127.0.0.1", port);
    TestClient v6("::1", port);
    TestClient mapped("::ffff:127.0.0.1", port);
    ASSERT_TRUE(processUntil([&] { return delegate.peers.size() == 3; }));
    TcpSocketOwners owners;
    for (std::size_t i = 0; i < 3; ++i) {
        const PeerSocket peer = owners.lookup(delegate.peers[i], delegate.locals[i]);
        EXPECT_EQ(peer.kind, PeerSocket::Kind::Owned) << delegate.peers[i].address.toStdString();
        EXPECT_EQ(peer.owner, getuid());
    }
}

// The kernel reports uid 0 for a socket its process has closed: that is no owner at all.
TEST_F(PosixAsyncSocketTest, PeerSocketClosedByItsProcessIsOrphanedNotRoot) {
    listen();
    auto client = std::make_unique<TestClient>("127.0.0.1", port);
    ASSERT_TRUE(processUntil([&] { return delegate.peers.size() == 1; }));
    const uint16_t clientPort = client->localPort();
    client.reset();
    TcpSocketOwners owners;
    const PeerSocket peer = owners.lookup({"127.0.0.1", clientPort}, delegate.locals[0]);
    EXPECT_EQ(peer.kind, PeerSocket::Kind::Orphaned);
}

TEST_F(PosixAsyncSocketTest, AConnectionResetByItsPeerIsNoLongerConnected) {
    listen();
    auto client = std::make_unique<TestClient>("127.0.0.1", port);
    TestClient other("127.0.0.1", port);
    ASSERT_TRUE(processUntil([&] { return delegate.connections.size() == 2; }));
    EXPECT_TRUE(delegate.connections[0]->stillConnected());
    client->reset();
    ASSERT_TRUE(processUntil([&] { return !delegate.connections[0]->stillConnected(); }));
    EXPECT_TRUE(delegate.connections[1]->stillConnected());
}

TEST(TcpSocketOwners, NoSocketIsOrphanedAtAnOwnAddressAndRemoteElsewhere) {
    TcpSocketOwners owners;
    using Kind = PeerSocket::Kind;
    // Nothing listens or connects at port 1: the lookups find no socket.
    EXPECT_EQ(owners.lookup({"127.0.0.1", 1}, {"127.0.0.1", 2}).kind, Kind::Orphaned);
    EXPECT_EQ(owners.lookup({"::1", 1}, {"::1", 2}).kind, Kind::Orphaned);
    // An address of no interface here, as a peer on another computer has (no traffic is sent).
    EXPECT_EQ(owners.lookup({"198.18.0.9", 1}, {"127.0.0.1", 2}).kind, Kind::Remote);
    EXPECT_EQ(owners.lookup({"not an address", 1}, {"127.0.0.1", 2}).kind, Kind::Unknown);
}

// Connections whose unfinished lines together pass the factory's limit lose the largest one.
// The memory a line holds grows in steps up to twice its length: the sizes here keep the
// three connections apart whatever the steps.
TEST(PosixAsyncSocketHeldBytes, OverTheLimitTheConnectionHoldingTheMostIsClosed) {
    ManualRunLoop loop;
    PosixAsyncSocketFactory factory(loop, 300 * 1024);
    RecordingDelegate delegate;
    auto listening = factory.createSocket(delegate);
    SocketError error;
    ASSERT_TRUE(listening->acceptOnPort(0, &error));
    const uint16_t port = listening->listeningPort();
    const auto processUntil = [](const std::function<bool()>& done) {
        QDeadlineTimer deadline(5000);
        while (!done() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return done();
    };
    TestClient small("127.0.0.1", port);
    TestClient large("127.0.0.1", port);
    TestClient last("127.0.0.1", port);
    ASSERT_TRUE(processUntil([&] { return delegate.peers.size() == 3; }));
    ASSERT_TRUE(small.send(QByteArray(10 * 1024, 's')));
    ASSERT_TRUE(large.send(QByteArray(130 * 1024, 'l')));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_TRUE(delegate.disconnects.empty());
    ASSERT_TRUE(last.send(QByteArray(50 * 1024, 'n')));
    ASSERT_TRUE(processUntil([&] { return !delegate.disconnects.empty(); }));
    ASSERT_TRUE(delegate.disconnects[0].has_value());
    EXPECT_EQ(delegate.disconnects[0]->code, socket_error::kHeldBytesLimit);
    EXPECT_TRUE(large.waitForClose(2000));
    // The others keep their lines and finish them.
    ASSERT_TRUE(small.send("\n"));
    ASSERT_TRUE(last.send("\n"));
    ASSERT_TRUE(processUntil([&] { return delegate.lines.size() == 2; }));
    EXPECT_EQ(delegate.disconnects.size(), 1u);
    for (const QByteArray& line : delegate.lines) {
        EXPECT_TRUE(line.size() == 10 * 1024 + 1 || line.size() == 50 * 1024 + 1);
    }
}

}  // namespace
}  // namespace pellora::platform
