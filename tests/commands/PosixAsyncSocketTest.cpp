/*
 * Drives the POSIX sockets over real loopback TCP and local-socket connections, and checks the
 * lookup that says which user owns a TCP peer. Most cases have the factory make a listening
 * socket, connect a client, then pump Qt events in processUntil until the recording delegate has
 * seen the expected callbacks. The delegate owns the accepted connections, so clearing its list is
 * how a test destroys them, while resetting the fixture's listening socket ends the listening. A
 * local-socket fixture adds a private temporary folder, and a table of cases covers paths that
 * must be refused.
 */
#include "platform/posix/PosixAsyncSocket.h"

#include "platform/linux/netlink/SocketOwner.h"
#include "tests/commands/TestClient.h"
#include "tests/support/ManualRunLoop.h"
#include "tests/support/Ports.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace pellora::platform {
namespace {

using namespace std::chrono_literals;

using testing::TestClient;

// Holds every connection and, unless told otherwise, turns its reading on once it is ready.
class RecordingDelegate final : public AsyncSocketDelegate {
public:
    // Ownership passes to the delegate here: letting the pointer go would destroy the connection
    // before it is ready. Connections stand in the order they were accepted, so index 0 is the
    // first.
    void acceptedConnection(AsyncSocket&, std::unique_ptr<AsyncSocket> socket) override {
        connections.push_back(std::move(socket));
    }
    // Peer and local endpoint are pushed together, so the same index in both lists describes the
    // two ends of one connection. The owner lookups depend on that pairing, and the entries
    // outlast the connection itself.
    void connectionReady(AsyncSocket& socket, const QString& address, uint16_t port) override {
        peers.push_back({address, port});
        locals.push_back(socket.localEndpoint());
        if (readWhenReady) {
            socket.setReading(true);
        }
    }
    void bytesRead(AsyncSocket& socket, QByteArrayView bytes) override {
        // The bytes come as a view, so they are copied here and nothing points into the socket's
        // buffer after the callback.
        received.append(bytes);
        ++reads;
        // Runs last because the callback may destroy `socket`; the counters are up to date by then
        // and nothing afterwards touches it.
        if (onBytes) {
            onBytes(socket);
        }
    }
    void willDisconnect(AsyncSocket&, const std::optional<SocketError>& error) override {
        // An empty optional records an orderly end of the stream, a filled one the error that
        // broke the connection.
        disconnects.push_back(error);
    }
    void acceptPaused(AsyncSocket&, const SocketError& error, std::chrono::nanoseconds) override {
        pauses.push_back(error);
    }

    bool readWhenReady = true;
    // Empty unless a test sets it; calling an empty std::function throws, hence the check in
    // bytesRead.
    std::function<void(AsyncSocket&)> onBytes;

    std::vector<std::unique_ptr<AsyncSocket>> connections;
    std::vector<SocketEndpoint> peers;
    std::vector<SocketEndpoint> locals;
    QByteArray received;
    int reads = 0;
    std::vector<std::optional<SocketError>> disconnects;
    std::vector<SocketError> pauses;
};

class PosixAsyncSocketTest : public ::testing::Test {
protected:
    // Asks for port 0, so the kernel picks a free one and tests do not collide on a fixed number.
    // Both families must come up, and they share the one port stored here. An ASSERT ends only
    // this helper, not the test that called it.
    void listen() {
        listening = factory.createSocket(delegate);
        const PortListening outcome = listening->acceptOnPort(0);
        // A filled optional means that family failed. The description is streamed only when the
        // assertion fails, which is just when there is an error to dereference.
        ASSERT_FALSE(outcome.ipv4.has_value()) << outcome.ipv4->description.toStdString();
        ASSERT_FALSE(outcome.ipv6.has_value()) << outcome.ipv6->description.toStdString();
        port = listening->listeningPort();
        ASSERT_NE(port, 0);
    }

    // Runs Qt events until `done` holds, at most two seconds.
    bool processUntil(const std::function<bool()>& done) {
        QDeadlineTimer deadline(2000);
        // The condition is tested before the deadline: one that already holds returns true without
        // running an event, and one met by the last pass still counts.
        while (!done()) {
            if (deadline.hasExpired()) {
                return false;
            }
            // The 20 ms only cap a pass; it returns sooner when no event is pending, so the loop
            // polls instead of sleeping.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    // Members are destroyed in reverse order: the listening socket goes first, then the delegate
    // with its connections, then the factory, and the loop it was built on last.
    ManualRunLoop loop;
    PosixAsyncSocketFactory factory{loop};
    RecordingDelegate delegate;
    std::unique_ptr<AsyncSocket> listening;
    uint16_t port = 0;
};

TEST_F(PosixAsyncSocketTest, HandsOnTheBytesInTheOrderTheyCame) {
    listen();
    TestClient client("127.0.0.1", port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("one\ntwo\nthr"));
    // "one\ntwo\nthr" is 4 + 4 + 3 = 11 bytes. The cut inside "three" shows that bytes are handed
    // on without waiting for a line to end.
    ASSERT_TRUE(processUntil([&] { return delegate.received.size() == 11; }));
    ASSERT_TRUE(client.send("ee\r\n" + QByteArray(100'000, 'x')));
    // The second send adds "ee\r\n", 4 bytes, and 100,000 more: 11 + 4 + 100,000 = 100,015. Only
    // the total is awaited, since the number of reads it takes is not fixed.
    ASSERT_TRUE(processUntil([&] { return delegate.received.size() == 100'015; }));
    EXPECT_EQ(delegate.received, "one\ntwo\nthree\r\n" + QByteArray(100'000, 'x'));
    EXPECT_TRUE(delegate.disconnects.empty());
}

// While reading is off the bytes wait in the kernel, and so does the end of the stream.
TEST_F(PosixAsyncSocketTest, NothingIsReadWhileReadingIsOff) {
    delegate.readWhenReady = false;
    listen();
    {
        // The client lives only in this block, so both its bytes and its close are already waiting
        // when reading is turned on below.
        TestClient client("127.0.0.1", port);
        ASSERT_TRUE(client.send("a\nb\n"));
        ASSERT_TRUE(processUntil([&] { return delegate.peers.size() == 1; }));
    }
    // Gives an unwanted read or disconnect the chance to show itself before the checks that there
    // was none.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(delegate.reads, 0);
    EXPECT_TRUE(delegate.disconnects.empty());
    delegate.connections[0]->setReading(true);
    // The end of the stream comes after the bytes, so once the disconnect is recorded `received`
    // is complete.
    ASSERT_TRUE(processUntil([&] { return delegate.disconnects.size() == 1; }));
    EXPECT_EQ(delegate.received, "a\nb\n");
    EXPECT_FALSE(delegate.disconnects[0].has_value());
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

TEST_F(PosixAsyncSocketTest, PeerCloseHandsOnEveryByteThenDisconnectsWithoutError) {
    listen();
    {
        TestClient client("127.0.0.1", port);
        // The last piece has no newline: it must arrive as it is, not be held back as an
        // incomplete line.
        ASSERT_TRUE(client.send("a\nb\nunfinished"));
    }
    ASSERT_TRUE(processUntil([&] { return delegate.disconnects.size() == 1; }));
    EXPECT_EQ(delegate.received, "a\nb\nunfinished");
    EXPECT_FALSE(delegate.disconnects[0].has_value());
}

TEST_F(PosixAsyncSocketTest, DestroyingInsideACallbackStopsAllDelivery) {
    listen();
    // Destroys the very socket whose bytesRead is still running, so the socket must not touch
    // itself once the callback returns.
    delegate.onBytes = [this](AsyncSocket&) { delegate.connections.clear(); };
    TestClient client("127.0.0.1", port);
    ASSERT_TRUE(client.send("a\nb\n"));
    // Waits for at least one read; that there was exactly one is checked below, after further
    // events have run.
    ASSERT_TRUE(processUntil([&] { return delegate.reads >= 1; }));
    ASSERT_TRUE(client.send(QByteArray(100'000, 'x')));
    EXPECT_TRUE(client.waitForClose(2000));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(delegate.reads, 1);
    // Destroying a connection is not reported as a disconnect, not even to the delegate that did
    // it.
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
    // The port number is kept in the fixture after the listener is gone, so this attempt reaches a
    // port where nobody listens.
    TestClient refused("127.0.0.1", port);
    EXPECT_FALSE(refused.connected());
}

// A connection listens on nothing, and the listening socket is no connection.
TEST_F(PosixAsyncSocketTest, AConnectionCannotListenAndTheListeningSocketHasNoPeer) {
    listen();
    TestClient client("127.0.0.1", port);
    ASSERT_TRUE(processUntil([&] { return delegate.peers.size() == 1; }));
    AsyncSocket& connection = *delegate.connections.at(0);
    const PortListening outcome = connection.acceptOnPort(0);
    ASSERT_TRUE(outcome.ipv4.has_value());
    ASSERT_TRUE(outcome.ipv6.has_value());
    EXPECT_EQ(outcome.ipv4->code, EOPNOTSUPP);
    EXPECT_EQ(outcome.ipv6->code, EOPNOTSUPP);
    EXPECT_EQ(connection.listeningPort(), 0);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    SocketError error;
    // The path lies in a folder "s" that does not exist yet. Its absence afterwards shows that the
    // refusal came before anything was made on disk.
    EXPECT_FALSE(connection.acceptOnPath(folder.filePath(QStringLiteral("s/commands")), &error));
    EXPECT_EQ(error.code, EOPNOTSUPP);
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("s"))));
    // The refused calls must leave the connection itself untouched.
    EXPECT_TRUE(connection.stillConnected());

    EXPECT_FALSE(listening->stillConnected());
    // Port 0 stands for having no peer, as it does for not listening in listeningPort.
    EXPECT_EQ(listening->peerEndpoint().port, 0);
    EXPECT_FALSE(listening->peerCredentials().has_value());
    // Closing it as a connection leaves it listening.
    listening->close();
    TestClient second("127.0.0.1", port);
    EXPECT_TRUE(second.connected());
    EXPECT_TRUE(processUntil([&] { return delegate.peers.size() == 2; }));
}

TEST_F(PosixAsyncSocketTest, PortInUseFailsWithTheSystemsErrorForEachFamily) {
    listen();
    auto second = factory.createSocket(delegate);
    const PortListening outcome = second->acceptOnPort(port);
    // Both must hold errors before they are dereferenced below; an ASSERT stops the test here
    // otherwise.
    ASSERT_TRUE(outcome.ipv4.has_value() && outcome.ipv6.has_value());
    EXPECT_EQ(outcome.ipv4->code, EADDRINUSE);
    EXPECT_EQ(outcome.ipv4->description, QStringLiteral("Address already in use"));
    EXPECT_EQ(outcome.ipv6->code, EADDRINUSE);
    EXPECT_EQ(second->listeningPort(), 0);
}

// A listener of another program at `address` (IPv4 or IPv6-only), port `port`.
int holdPort(const char* address, uint16_t port) {
    const bool v6 = QByteArray(address).contains(':');
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Connections closed by an earlier pass can linger in TIME_WAIT at this port and would make
    // bind fail. The option gets past those, but on Linux not past another socket that is
    // listening.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        // Without this, a listener at "::" could take the IPv4 side of the port too, and the test
        // needs IPv4 left free.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &a.sin6_addr);
        a.sin6_port = htons(port);
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        a.sin_port = htons(port);
        length = sizeof a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and frees the port by closing it.
    return fd;
}

// Each family listens on its own: one held by another program does not keep the other down,
// and a later call takes up the one that was missing, at the same port. The port comes from
// below the connections' range: between the holders, no connection of another test takes it.
TEST_F(PosixAsyncSocketTest, AFamilyHeldElsewhereLeavesTheOtherListeningAndIsTakenUpLater) {
    const uint16_t chosen = testing::portBelowConnectionRange();
    // Port 0 would let the kernel pick a different port at each bind, so the holder and the
    // listener would never meet.
    ASSERT_NE(chosen, 0);
    for (const char* held : {"::", "0.0.0.0"}) {
        const bool v6Held = QByteArray(held).contains(':');
        const int holder = holdPort(held, chosen);
        ASSERT_GE(holder, 0) << held;
        listening = factory.createSocket(delegate);
        PortListening outcome = listening->acceptOnPort(chosen);
        ASSERT_EQ(outcome.ipv6.has_value(), v6Held) << held;
        ASSERT_EQ(outcome.ipv4.has_value(), !v6Held) << held;
        EXPECT_EQ((v6Held ? outcome.ipv6 : outcome.ipv4)->code, EADDRINUSE);
        EXPECT_EQ(listening->listeningPort(), chosen);
        TestClient served(v6Held ? "127.0.0.1" : "::1", chosen);
        ASSERT_TRUE(processUntil([&] { return delegate.peers.size() == 1; })) << held;
        // Freed: the next call listens on it too.
        ::close(holder);
        // Same socket, same port: the family already listening must report no error, and the freed
        // one must now be bound.
        outcome = listening->acceptOnPort(chosen);
        EXPECT_FALSE(outcome.ipv4.has_value() || outcome.ipv6.has_value()) << held;
        TestClient later(v6Held ? "::1" : "127.0.0.1", chosen);
        ASSERT_TRUE(processUntil([&] { return delegate.peers.size() == 2; })) << held;
        // The delegate serves both passes, so its lists are emptied for the counts 1 and 2 to hold
        // again. Resetting the listener frees the port for the next holder.
        delegate.peers.clear();
        delegate.locals.clear();
        delegate.connections.clear();
        listening.reset();
    }
}

// The command socket's folder and file, made for this user alone.
class CommandSocketTest : public PosixAsyncSocketTest {
protected:
    // Only the names are set here. The folder does not exist yet, so a plain listenOnPath also
    // tests that the socket creates it.
    CommandSocketTest() {
        folder = runtime.path() + QStringLiteral("/pellora");
        path = folder + QStringLiteral("/commands");
    }
    // Returns the result instead of asserting, because the refusal cases expect false. Without an
    // `error` argument a local one takes the details, so acceptOnPath is not given a null pointer.
    bool listenOnPath(SocketError* error = nullptr) {
        listening = factory.createSocket(delegate);
        SocketError ignored;
        return listening->acceptOnPath(path, error != nullptr ? error : &ignored);
    }
    static mode_t modeOf(const QString& file) {
        // Zeroed so that a failed lstat yields mode 0, which matches no file type. lstat does not
        // follow links, so the mode is that of the entry itself; callers mask off the type bits.
        struct stat status {};
        ::lstat(QFile::encodeName(file).constData(), &status);
        return status.st_mode;
    }
    // A client of the local socket at `path`; -1 when it cannot connect.
    static int connectLocal(const QString& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // The path must be shorter than sun_path: the zeroed rest of the address supplies the
        // terminating null.
        std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    QTemporaryDir runtime;
    QString folder;
    QString path;
};

TEST_F(CommandSocketTest, ServesBytesWithTheKernelsRecordOfTheConnectingProcess) {
    ASSERT_TRUE(listenOnPath());
    // The mask 07777 takes in the setuid, setgid and sticky bits, so the folder must have exactly
    // 0700 and none of those.
    EXPECT_EQ(modeOf(folder) & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(modeOf(path)));
    EXPECT_EQ(modeOf(path) & 0777, 0600u);
    // Sent whole and closed at once: the record stays with the connection.
    const int client = connectLocal(path);
    // The kernel completes the connect from the listen queue. No events run until processUntil, so
    // the client has written its 8 bytes and closed before the test lets the server side run.
    ASSERT_GE(client, 0);
    ASSERT_EQ(::write(client, "one\ntwo\n", 8), 8);
    ::close(client);
    ASSERT_TRUE(processUntil([&] { return delegate.disconnects.size() == 1; }));
    EXPECT_EQ(delegate.received, "one\ntwo\n");
    ASSERT_EQ(delegate.connections.size(), 1u);
    const std::optional<PeerCredentials> peer = delegate.connections[0]->peerCredentials();
    ASSERT_TRUE(peer.has_value());
    // Client and server are this same process, so its own ids are the expected ones.
    EXPECT_EQ(peer->pid, getpid());
    EXPECT_EQ(peer->uid, getuid());
    EXPECT_EQ(peer->gid, getgid());
    // The client never bound its socket to a path, so it has no address to report.
    EXPECT_EQ(delegate.peers[0].address, QString());
    // Closing the listener takes the file away, and nobody gets in any more.
    listening.reset();
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(connectLocal(path), -1);
}

TEST_F(CommandSocketTest, AFolderOpenToOthersIsClosedAndAStaleSocketReplaced) {
    ASSERT_TRUE(QDir().mkpath(folder));
    // Set with chmod because the mode mkpath gives depends on the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    // A socket file left by a run that ended without removing it.
    {
        // Binding creates the file and closing the descriptor does not remove it. Nobody listens
        // on it, so a connect is refused, unlike with a live program.
        const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, QFile::encodeName(path).constData(),
                    static_cast<size_t>(QFile::encodeName(path).size()));
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    ASSERT_TRUE(listenOnPath());
    EXPECT_EQ(modeOf(folder) & 07777, 0700u);
    const int client = connectLocal(path);
    // Connecting at the same path proves that a listening socket has taken the place of the dead
    // one.
    EXPECT_GE(client, 0);
    ::close(client);
}

struct RefusedPathCase {
    // Becomes the end of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    // Puts something in the way; receives the folder and the socket's path.
    std::function<void(const QString&, const QString&)> arrange;
    // The errno value the refusal must report. EPERM also marks the row that runs only as root.
    int code;
};

class RefusedCommandSocket : public CommandSocketTest,
                             public ::testing::WithParamInterface<RefusedPathCase> {};

// Nothing is replaced or followed that is not this user's own socket from an earlier run.
TEST_P(RefusedCommandSocket, IsNotMadeAndLeavesWhatIsThere) {
    const RefusedPathCase& row = GetParam();
    // Decided before arranging, since the chown in that row would fail for an ordinary user. Any
    // further row with EPERM would be skipped the same way.
    if (row.code == EPERM && getuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    row.arrange(folder, path);
    // Noted after arranging and compared at the end: the live socket and the plain file must still
    // exist, while for the linked and the foreign folder no file may have appeared.
    const bool existed = QFileInfo::exists(path);
    SocketError error;
    EXPECT_FALSE(listenOnPath(&error));
    EXPECT_EQ(error.code, row.code) << error.description.toStdString();
    EXPECT_FALSE(error.description.isEmpty());
    EXPECT_EQ(QFileInfo::exists(path), existed);
}

INSTANTIATE_TEST_SUITE_P(
    Socket, RefusedCommandSocket,
    ::testing::Values(
        RefusedPathCase{
            "AProgramAnswersOnIt",
            [](const QString& folder, const QString& path) {
                QDir().mkpath(folder);
                const int live = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                const QByteArray name = QFile::encodeName(path);
                std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
                EXPECT_EQ(::bind(live, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                // Listening is what sets this apart from a stale file: a connect to it succeeds.
                EXPECT_EQ(::listen(live, 1), 0);
                // Held until the process ends: a program that still answers.
            },
            EADDRINUSE},
        RefusedPathCase{"AFileThatIsNoSocket",
                        [](const QString& folder, const QString& path) {
                            QDir().mkpath(folder);
                            QFile file(path);
                            // Opening for writing creates an empty regular file, and the QFile
                            // closes it when it goes out of scope.
                            file.open(QIODevice::WriteOnly);
                        },
                        EADDRINUSE},
        RefusedPathCase{"TheFolderIsALink",
                        [](const QString& folder, const QString&) {
                            QDir().mkpath(folder + QStringLiteral("-elsewhere"));
                            // The link leads to a real folder, so the link itself is the only
                            // reason to refuse it.
                            QFile::link(folder + QStringLiteral("-elsewhere"), folder);
                        },
                        ENOTDIR},
        RefusedPathCase{
            "TheFolderIsAnotherUsers",
            [](const QString& folder, const QString&) {
                QDir().mkpath(folder);
                ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0)
                    << "giving the folder away needs root";
            },
            EPERM}),
    [](const ::testing::TestParamInfo<RefusedPathCase>& info) {
        return std::string(info.param.name);
    });

// The file is removed only while it is still the one this socket made.
TEST_F(CommandSocketTest, ClosingLeavesAFileThatAnotherRunPutThere) {
    ASSERT_TRUE(listenOnPath());
    // Removing the name leaves the listener open but bound to a file without a name, so another
    // file can take the same path.
    ASSERT_TRUE(QFile::remove(path));
    QFile other(path);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();
    listening.reset();
    EXPECT_TRUE(QFileInfo::exists(path));
}

TEST_F(PosixAsyncSocketTest, PeerSocketOfThisComputerIsOwnedByItsUserInEveryFamily) {
    listen();
    TestClient v4("127.0.0.1", port);
    TestClient v6("::1", port);
    // This client's socket is IPv6 while its traffic is IPv4, so the lookup has to find its owner
    // across the two families.
    TestClient mapped("::ffff:127.0.0.1", port);
    ASSERT_TRUE(processUntil([&] { return delegate.peers.size() == 3; }));
    TcpSocketOwners owners;
    for (std::size_t i = 0; i < 3; ++i) {
        // The peer's endpoint goes first, the local one second. The order in which the three
        // clients were accepted does not matter, since one user owns them all.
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
    // Read before the client is destroyed, as the lookup needs the port afterwards.
    const uint16_t clientPort = client->localPort();
    // The server's end stays open because no events run after this. The client's side of the
    // connection therefore remains in the kernel, without a process, while it is looked up.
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
    // Calls the client's own reset through the pointer; `client.reset()` would destroy the client
    // instead, as the test above does.
    client->reset();
    ASSERT_TRUE(processUntil([&] { return !delegate.connections[0]->stillConnected(); }));
    // The second connection shows that the reset is noticed on its own socket and not for the
    // whole listener.
    EXPECT_TRUE(delegate.connections[1]->stillConnected());
}

TEST(TcpSocketOwners, NoSocketIsOrphanedAtAnOwnAddressAndRemoteElsewhere) {
    TcpSocketOwners owners;
    using Kind = PeerSocket::Kind;
    // Nothing listens or connects at port 1: the lookups find no socket.
    EXPECT_EQ(owners.lookup({"127.0.0.1", 1}, {"127.0.0.1", 2}).kind, Kind::Orphaned);
    // The address belongs to this computer, so the peer must have been here even though no socket
    // is found: Orphaned, not Remote.
    EXPECT_EQ(owners.lookup({"::1", 1}, {"::1", 2}).kind, Kind::Orphaned);
    // An address of no interface here, as a peer on another computer has (no traffic is sent).
    EXPECT_EQ(owners.lookup({"198.18.0.9", 1}, {"127.0.0.1", 2}).kind, Kind::Remote);
    // Text that does not parse as an address gives Unknown, kept apart from both Remote and
    // Orphaned.
    EXPECT_EQ(owners.lookup({"not an address", 1}, {"127.0.0.1", 2}).kind, Kind::Unknown);
}

}  // namespace
}  // namespace pellora::platform
