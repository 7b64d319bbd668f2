#include "server/commands/CommandListener.h"

#include "platform/ProcessLauncher.h"
#include "server/commands/ScriptRunner.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualRunLoop.h"

#include <gtest/gtest.h>

#include <map>

namespace pellora::server {
namespace {

using namespace std::chrono_literals;

using platform::AsyncSocket;
using platform::SocketEndpoint;
using platform::SocketError;

struct QueuedRead {
    QByteArray terminator;
    std::optional<std::chrono::nanoseconds> timeLimit;
    int64_t tag;
    qsizetype maxLength;
};

// A socket of the fake facility: records what the listener asks of it.
class FakeSocket final : public AsyncSocket {
public:
    FakeSocket(int* destroyed, std::optional<SocketError> bindFailure)
        : destroyed_(destroyed), bindFailure_(std::move(bindFailure)) {}
    ~FakeSocket() override { ++*destroyed_; }

    bool acceptOnPort(uint16_t port, SocketError* error) override {
        boundPort = port;
        if (bindFailure_) {
            *error = *bindFailure_;
            return false;
        }
        return true;
    }
    uint16_t listeningPort() const override { return boundPort; }
    SocketEndpoint localEndpoint() const override { return local; }
    SocketEndpoint peerEndpoint() const override { return peer; }
    bool stillConnected() const override { return connected; }
    void readToTerminator(const QByteArray& terminator,
                          std::optional<std::chrono::nanoseconds> timeLimit, int64_t tag,
                          qsizetype maxLength) override {
        reads.push_back({terminator, timeLimit, tag, maxLength});
    }
    void close() override { closed = true; }

    uint16_t boundPort = 0;
    SocketEndpoint local;
    SocketEndpoint peer;
    bool connected = true;
    std::vector<QueuedRead> reads;
    bool closed = false;

private:
    int* destroyed_;
    std::optional<SocketError> bindFailure_;
};

class FakeFactory final : public platform::AsyncSocketFactory {
public:
    std::unique_ptr<AsyncSocket> createSocket(platform::AsyncSocketDelegate& delegate) override {
        delegates.push_back(&delegate);
        auto socket = std::make_unique<FakeSocket>(&destroyed, bindFailure);
        listening = socket.get();
        return socket;
    }
    std::vector<platform::AsyncSocketDelegate*> delegates;
    FakeSocket* listening = nullptr;
    std::optional<SocketError> bindFailure;
    int destroyed = 0;
};

class RecordingLauncher final : public platform::ProcessLauncher {
public:
    platform::Status launch(const platform::LaunchRequest& request,
                            platform::ProcessEndHandler) override {
        QByteArrayList arguments;
        for (const QByteArrayView argument : request.arguments) {
            arguments.append(argument.toByteArray());
        }
        launched.append(QString::fromUtf8(arguments.join(' ')));
        return platform::Status::success();
    }
    void releaseRunning() override {}
    QStringList launched;
};

constexpr uid_t kServiceUser = 1000;

platform::PeerSocket owned(uid_t user) {
    return {platform::PeerSocket::Kind::Owned, user};
}

class CommandListenerTest : public ::testing::Test {
protected:
    CommandListenerTest() {
        writeDomain({});
        log.take();
    }

    void writeDomain(const QVariantMap& extra) {
        QVariantMap domain{
            {"BPL_Port", 7016}, {"BPL_ScriptsLocation", "/s"}, {"BCV_Host", "127.0.0.2"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            domain.insert(it.key(), it.value());
        }
        domains.domains[QStringLiteral("de.brisel.pellora.prefpane")] = domain;
        handler.getPreferences();
    }

    void start() {
        loop.runInLoop([this] { handler.setServerStatus(ServerStatus::Starting); });
    }

    // Accepts a connection from `peer` on local address `local`; returns its socket.
    FakeSocket* connect(const QString& peer, const QString& local = "127.0.0.1",
                        uint16_t peerPort = 50000) {
        auto socket = std::make_unique<FakeSocket>(&factory.destroyed, std::nullopt);
        FakeSocket* raw = socket.get();
        raw->peer = {peer, peerPort};
        raw->local = {local, 7016};
        listener.acceptedConnection(*factory.listening, std::move(socket));
        listener.connectionReady(*raw, peer, peerPort);
        return raw;
    }

    platform::ManualRunLoop loop;
    testing::RecordingLog log;
    testing::MemoryDomainStore domains;
    ServerHandler handler{{loop, log, domains, nullptr, nullptr}};
    RecordingLauncher launcher;
    ScriptRunner runner{handler, launcher, "/usr/bin/osascript",
                        platform::ProcessEnvironment::fromEntries({})};
    FakeFactory factory;
    // Peer sockets of this computer; any other peer is remote.
    std::map<std::pair<QString, uint16_t>, platform::PeerSocket> owners;
    CommandListener listener{
        handler, factory, runner,
        [this](const SocketEndpoint& source, const SocketEndpoint&) {
            const auto found = owners.find({source.address, source.port});
            if (found == owners.end()) {
                return platform::PeerSocket{platform::PeerSocket::Kind::Remote, 0};
            }
            return found->second;
        },
        kServiceUser};
};

TEST_F(CommandListenerTest, StartBindsThePortAndEndsStarted) {
    start();
    EXPECT_EQ(log.take(), (QStringList{
                              "Setting new server status: starting.",
                              "Allocate listener on port 7016...",
                              "Starting listener...",
                              "Listening for connections on port 7016.",
                              "Successfully started listener!",
                              "Setting new server status: started.",
                          }));
    EXPECT_EQ(handler.currentServerStatus(), ServerStatus::Started);
    ASSERT_NE(factory.listening, nullptr);
    EXPECT_EQ(factory.listening->boundPort, 7016);
    EXPECT_EQ(factory.delegates, std::vector<platform::AsyncSocketDelegate*>{&listener});
}

TEST_F(CommandListenerTest, PortInUseEndsStoppedWithoutListener) {
    factory.bindFailure = SocketError{98, "Address already in use"};
    start();
    EXPECT_EQ(log.take(), (QStringList{
                              "Setting new server status: starting.",
                              "Allocate listener on port 7016...",
                              "Starting listener...",
                              "Cannot accept connections on port 7016. Error code 98 (Address "
                              "already in use). Stopping listening.",
                              "Could not start listener...",
                              "Setting new server status: stopping.",
                              "Setting new server status: stopped.",
                          }));
    EXPECT_EQ(handler.currentServerStatus(), ServerStatus::Stopped);
    EXPECT_FALSE(listener.listenerExists());
    EXPECT_EQ(factory.destroyed, 1);
}

TEST_F(CommandListenerTest, APortThatCannotBeOpenedIsTheReasonOfTheStop) {
    const std::pair<SocketError, const char*> rows[] = {
        {{98, "Address already in use"}, "Port 7016 is already in use by another program."},
        {{13, "Permission denied"}, "Port 7016 could not be opened: Permission denied."},
    };
    for (const auto& [failure, reason] : rows) {
        factory.bindFailure = failure;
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
    EXPECT_EQ(factory.listening, nullptr);
    EXPECT_FALSE(listener.listenerExists());
    EXPECT_EQ(handler.startFailure(),
              QStringLiteral("The listener port %1 is not a TCP port: ports go from 0 to 65535.")
                  .arg(port));
}

INSTANTIATE_TEST_SUITE_P(Ports, PortsOutOfRange, ::testing::Values(65536, 99999, 70000, -1));

TEST_F(CommandListenerTest, TheEndsOfThePortRangeAreBound) {
    for (const int port : {0, 65535}) {
        writeDomain({{"BPL_Port", port}});
        start();
        ASSERT_EQ(handler.currentServerStatus(), ServerStatus::Started) << port;
        EXPECT_EQ(factory.listening->boundPort, port);
        loop.runInLoop([this] { handler.setServerStatus(ServerStatus::Stopping); });
    }
}

TEST_F(CommandListenerTest, StartOutsideTheRunLoopFails) {
    handler.setServerStatus(ServerStatus::Starting);
    EXPECT_TRUE(log.lines.contains("Run loop is not running!"));
    EXPECT_EQ(handler.currentServerStatus(), ServerStatus::Stopped);
}

TEST_F(CommandListenerTest, LocalPeerReadsLinesEndedByLineFeedWithoutTimeLimit) {
    start();
    log.take();
    owners[{"127.0.0.1", 50000}] = owned(kServiceUser);
    FakeSocket* socket = connect("127.0.0.1");
    EXPECT_EQ(log.take(), (QStringList{
                              "Socket 1 accepting connection.",
                              "Socket 1 successfully accepted connection from 127.0.0.1 50000.",
                          }));
    ASSERT_EQ(socket->reads.size(), 1u);
    EXPECT_EQ(socket->reads[0].terminator, QByteArray("\n"));
    EXPECT_FALSE(socket->reads[0].timeLimit.has_value());
    EXPECT_EQ(socket->reads[0].tag, -1);
    EXPECT_EQ(socket->reads[0].maxLength, CommandListener::kMaxLineLength);

    listener.lineRead(*socket, "a.scpt x\n", -1);
    EXPECT_EQ(launcher.launched, QStringList{"/s/a.scpt x"});
    ASSERT_EQ(socket->reads.size(), 2u);
    EXPECT_EQ(socket->reads[1].terminator, QByteArray("\n"));
    EXPECT_FALSE(socket->reads[1].timeLimit.has_value());
    EXPECT_EQ(socket->reads[1].tag, -1);
}

// The sockets here are fakes: no traffic goes anywhere; the address only stands for one of the
// computer's own network addresses (a documentation address).
TEST_F(CommandListenerTest, LocalPeerThroughAnOwnNetworkAddressIsLocal) {
    start();
    owners[{"198.51.100.9", 50000}] = owned(kServiceUser);
    FakeSocket* socket = connect("198.51.100.9", "198.51.100.9");
    ASSERT_EQ(socket->reads.size(), 1u);
    EXPECT_EQ(socket->reads[0].tag, -1);
}

TEST_F(CommandListenerTest, CorvaneReadsCarriageReturnLineFeedWithFiveThenTwoSeconds) {
    start();
    FakeSocket* socket = connect("127.0.0.2");
    ASSERT_EQ(socket->reads.size(), 1u);
    EXPECT_EQ(socket->reads[0].terminator, QByteArray("\r\n"));
    EXPECT_EQ(socket->reads[0].timeLimit, std::chrono::seconds(5));
    EXPECT_EQ(socket->reads[0].tag, 1);
    listener.lineRead(*socket, "a.scpt on\r\n", 1);
    ASSERT_EQ(socket->reads.size(), 2u);
    EXPECT_EQ(socket->reads[1].terminator, QByteArray("\r\n"));
    EXPECT_EQ(socket->reads[1].timeLimit, std::chrono::seconds(2));
    EXPECT_EQ(socket->reads[1].tag, 1);
    EXPECT_EQ(launcher.launched, QStringList{"/s/a.scpt on"});
    EXPECT_TRUE(log.lines.contains("Socket 1 sent command: a.scpt on"));
}

struct RefusedCase {
    const char* name;
    QString bcvHost;
    QString peer;
    std::optional<platform::PeerSocket> socket;  // for a peer of this computer
    QString reason;
};

class RefusedPeers : public CommandListenerTest,
                     public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPeers, AreClosedAtOnceWithoutRead) {
    const RefusedCase& row = GetParam();
    writeDomain({{"BCV_Host", row.bcvHost}});
    start();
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
    EXPECT_EQ(log.take(),
              (QStringList{
                  "Socket 1 accepting connection.",
                  "Socket 1 successfully accepted connection from " + row.peer + " 50000.",
                  "Socket 1 refused the connection from " + row.peer + ": " + row.reason + ".",
              }));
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
    owners[{"127.0.0.1", 50000}] = owned(kServiceUser);
    log.take();
    auto socket = std::make_unique<FakeSocket>(&factory.destroyed, std::nullopt);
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
    writeDomain({{"BCV_Host", " 127.000.000.002"}});
    start();
    owners[{"127.0.0.2", 50000}] = owned(kServiceUser);
    FakeSocket* socket = connect("127.0.0.2");
    ASSERT_EQ(socket->reads.size(), 1u);
    EXPECT_EQ(socket->reads[0].terminator, QByteArray("\r\n"));
    EXPECT_EQ(socket->reads[0].tag, 1);
}

// A Corvane on this computer is one of the service's own user's programs there.
TEST_F(CommandListenerTest, BcvHostPeerOfTheOwnUserOnThisComputerGetsCorvaneFraming) {
    start();
    owners[{"127.0.0.2", 50000}] = owned(kServiceUser);
    FakeSocket* socket = connect("127.0.0.2");
    ASSERT_EQ(socket->reads.size(), 1u);
    EXPECT_EQ(socket->reads[0].terminator, QByteArray("\r\n"));
    EXPECT_EQ(socket->reads[0].tag, 1);
}

TEST_F(CommandListenerTest, RefusalsBeyondTheLimitPerSecondAreCountedInOneSummaryLine) {
    start();
    log.take();
    const int refused = CommandListener::kRefusalsLoggedPerSecond + 25;
    for (int i = 0; i < refused; ++i) {
        connect("127.0.0.3", "127.0.0.1", static_cast<uint16_t>(40000 + i));
    }
    const QStringList lines = log.take();
    EXPECT_EQ(lines.size(), 3 * CommandListener::kRefusalsLoggedPerSecond);
    EXPECT_EQ(lines.last(),
              QStringLiteral("Socket %1 refused the connection from 127.0.0.3: neither a program "
                             "of this computer nor the Corvane (BCV_Host).")
                  .arg(CommandListener::kRefusalsLoggedPerSecond));
    loop.advance(1s);
    EXPECT_EQ(log.take(), QStringList{"Left out of the log: 25 more refused connections in the "
                                      "last second."});
    // A new second logs again, and admitted connections are never held back.
    connect("127.0.0.3", "127.0.0.1", 39999);
    EXPECT_EQ(log.take().size(), 3);
    for (int i = 0; i < 3; ++i) {
        connect("127.0.0.2", "127.0.0.1", static_cast<uint16_t>(30000 + i));
    }
    EXPECT_EQ(log.take().size(), 6);
    loop.advance(1s);
    EXPECT_EQ(log.take(), QStringList());
}

TEST_F(CommandListenerTest, NewBcvHostAdmitsTheNewAddressAfterReload) {
    start();
    connect("127.0.0.5");
    EXPECT_EQ(listener.openConnectionCount(), 0u);
    writeDomain({{"BCV_Host", "127.0.0.5"}});
    FakeSocket* socket = connect("127.0.0.5");
    ASSERT_EQ(socket->reads.size(), 1u);
    EXPECT_EQ(socket->reads[0].tag, 2);
}

TEST_F(CommandListenerTest, SocketNumbersGrowAndStartAgainAfterStop) {
    start();
    owners[{"127.0.0.1", 50000}] = owned(kServiceUser);
    FakeSocket* first = connect("127.0.0.1");
    FakeSocket* second = connect("127.0.0.2");
    EXPECT_EQ(first->reads[0].tag, -1);
    EXPECT_EQ(second->reads[0].tag, 2);
    log.take();
    listener.willDisconnect(*first, std::nullopt);
    listener.willDisconnect(
        *second, SocketError{platform::socket_error::kReadTimedOut, "Read operation timed out"});
    EXPECT_EQ(log.take(), (QStringList{
                              "Socket will disconnect without error.",
                              "Socket will disconnect. Error code 2 (Read operation timed out).",
                          }));
    // Closed connections are freed, and their numbers are not given out again.
    EXPECT_EQ(listener.openConnectionCount(), 0u);
    FakeSocket* third = connect("127.0.0.2");
    EXPECT_EQ(third->reads[0].tag, 3);
    EXPECT_TRUE(log.lines.contains("Socket 3 accepting connection."));

    loop.runInLoop([this] { handler.setServerStatus(ServerStatus::Stopping); });
    EXPECT_FALSE(listener.listenerExists());
    start();
    log.take();
    FakeSocket* again = connect("127.0.0.2");
    EXPECT_EQ(again->reads[0].tag, 1);
    EXPECT_TRUE(log.lines.contains("Socket 1 accepting connection."));
}

TEST_F(CommandListenerTest, StopReleasesEverySocketWithoutDisconnectLines) {
    start();
    connect("127.0.0.2");
    connect("127.0.0.2");
    const int destroyedBefore = factory.destroyed;
    log.take();
    loop.runInLoop([this] { handler.setServerStatus(ServerStatus::Stopping); });
    // Two connections and the listening socket.
    EXPECT_EQ(factory.destroyed, destroyedBefore + 3);
    EXPECT_EQ(log.take(), (QStringList{
                              "Setting new server status: stopping.",
                              "Setting new server status: stopped.",
                          }));
}

TEST_F(CommandListenerTest, SecondAllocateWhileListeningDoesNothingMore) {
    start();
    log.take();
    loop.runInLoop([this] { listener.allocateListener(); });
    EXPECT_EQ(log.take(), QStringList{"Allocate listener on port 7016..."});
    EXPECT_EQ(factory.delegates.size(), 1u);
}

TEST_F(CommandListenerTest, AcceptPausesAreLoggedOncePerSecondWithASummary) {
    start();
    log.take();
    for (int i = 0; i < 10; ++i) {
        listener.acceptPaused(*factory.listening, SocketError{24, "Too many open files"},
                              std::chrono::milliseconds(100));
        loop.advance(99ms);
    }
    EXPECT_EQ(log.take(), QStringList{"Cannot accept a connection now. Error code 24 (Too many "
                                      "open files). Trying again in 0.1 s."});
    loop.advance(100ms);
    EXPECT_EQ(log.take(), QStringList{"Left out of the log: 9 more failures to accept a "
                                      "connection in the last second."});
}

}  // namespace
}  // namespace pellora::server
