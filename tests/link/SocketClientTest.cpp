/*
 * Checks the client side of the Corvane connection mostly against real loopback sockets, and
 * against a fake network where a failure or a name lookup has to be made to order. The tests play
 * the far end themselves with blocking but bounded socket calls, while the client's callbacks come
 * only when the test lets the manual loop run. Time limits pass only when the test moves that
 * loop's clock, so limits of seconds are checked to the millisecond without waiting. A recording
 * delegate and a recording observer keep what the client tells, in order, and the tests compare
 * those lists exactly. Since tearing down a connected client still calls its delegate, the
 * delegate has to outlive the client.
 */
#include "server/link/SocketClient.h"

#include "platform/posix/PosixIpv4Network.h"
#include "tests/link/FakeNetwork.h"
#include "tests/support/ManualRunLoop.h"

#include <QDeadlineTimer>
#include <QDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace pellora::server {
namespace {

using namespace std::chrono_literals;

using platform::ConnectOutcome;

// Counts the entries the Linux kernel lists for this process. The number means nothing alone;
// tests compare a count before with one after to see whether a socket was left open.
int openDescriptors() {
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd"))
                                .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                                .size());
}

// Port and address are stored in network byte order, as the socket calls require. Port 0 asks the
// system to pick a free one when binding.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on 127.0.0.1 with a port the system chose.
class Listener {
public:
    // The backlog limits how many finished connections wait for accept. Most tests connect before
    // they accept, or never accept, and rely on the kernel completing the handshake by itself; a
    // backlog of 0 is what Unanswering needs.
    explicit Listener(int backlog = 8) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, backlog) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        // The address was bound with port 0, so the port that was really assigned has to be read
        // back from the socket.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // Closes the accepted connections the test has not closed itself, then the listening socket.
    ~Listener() {
        for (int peer : peers_) {
            ::close(peer);
        }
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

    // The next accepted connection, or -1 after a bounded wait.
    int accept() {
        // Polling first bounds the wait to five seconds, so a client that never connects fails the
        // test instead of hanging it.
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 5000) != 1) {
            return -1;
        }
        const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) {
            // The descriptor stays the listener's own. Callers use it but end it through closePeer
            // or resetPeer, not with a close of their own.
            peers_.push_back(peer);
        }
        return peer;
    }
    void closePeer(int peer) {
        // Forgotten before it is closed, so the destructor does not close the number a second
        // time, when it may already belong to another socket.
        std::erase(peers_, peer);
        ::close(peer);
    }
    // Closes with a reset instead of an orderly end.
    void resetPeer(int peer) {
        // Lingering switched on with a time of zero makes close drop the connection with a reset.
        linger option{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        closePeer(peer);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> peers_;
};

// Ends early when nothing comes for five seconds, at the end of the stream or on an error, so the
// result may be short or empty. It may also be longer than expected, since each read takes up to
// 256 bytes: with 7 wanted and 9 waiting it returns 9, and the caller's comparison shows the
// excess.
QByteArray readSome(int peer, int expected) {
    QByteArray bytes;
    while (bytes.size() < expected) {
        pollfd entry{peer, POLLIN, 0};
        if (::poll(&entry, 1, 5000) != 1) {
            break;
        }
        char buffer[256];
        const ssize_t count = ::recv(peer, buffer, sizeof buffer, 0);
        if (count <= 0) {
            break;
        }
        bytes.append(buffer, count);
    }
    return bytes;
}

// ASSERT_EQ needs a function without a result and leaves only this helper. MSG_NOSIGNAL turns a
// write to a closed connection into an error instead of a signal that ends the test process.
void sendBytes(int peer, const QByteArray& bytes) {
    ASSERT_EQ(::send(peer, bytes.constData(), bytes.size(), MSG_NOSIGNAL), bytes.size());
}

// One call of didReceiveMessage. The text is empty when the bytes are not valid UTF-8, while the
// bytes are kept in either case.
struct Arrival {
    std::optional<QString> text;
    QByteArray bytes;
    QString description;
};

// Notes whether the connection is still attached at the moment of each call, since the order of
// detaching and telling is part of what the tests check: attached in willClose, gone in didClose.
class RecordingDelegate final : public SocketClientDelegate {
public:
    void didReceiveMessage(const std::optional<QString>& message, const QByteArray& data,
                           ClientConnection& connection) override {
        // Stored before the possible throw, so the arrival the delegate fails on is counted too.
        arrivals.push_back({message, data, connection.description()});
        if (throwOnArrival) {
            // Cleared before throwing, so just one arrival fails and the next one shows whether
            // reading went on.
            throwOnArrival = false;
            throw std::runtime_error("the delegate failed");
        }
    }
    void connectionWillClose(SocketClient& client) override {
        events.append(QStringLiteral("willClose attached=%1").arg(client.c() != nullptr));
    }
    void connectionDidClose(SocketClient& client) override {
        events.append(QStringLiteral("didClose attached=%1 connected=%2")
                          .arg(client.c() != nullptr)
                          .arg(client.isConnected()));
    }

    std::vector<Arrival> arrivals;
    QStringList events;
    bool throwOnArrival = false;
};

class RecordingObserver final : public PropertyObserver {
public:
    void willChangeValueForKey(const QString& key) override { events.append("will:" + key); }
    void didChangeValueForKey(const QString& key) override { events.append("did:" + key); }
    // Hands over the events and leaves the list empty, so the next check sees only what was
    // announced since.
    QStringList take() { return std::exchange(events, QStringList()); }
    QStringList events;
};

// The result of a connect, once the loop has told it; nothing after a bounded wait.
std::optional<ConnectResult> connectNow(platform::ManualRunLoop& loop, SocketClient& client) {
    // Expects that the result is not told from within connect, even for a refusal that needs no
    // socket. A caller can therefore finish its own work after the call before the callback runs.
    std::optional<ConnectResult> result;
    client.connect([&result](ConnectResult told) { result = told; });
    EXPECT_FALSE(result.has_value()) << "told before connect returned";
    loop.runUntil([&result] { return result.has_value(); });
    return result;
}

// The client on real sockets over loopback, on the manual loop: time limits pass when the test
// moves the clock, and everything else happens when the test lets the loop run.
class SocketClientTest : public ::testing::Test {
protected:
    // The five seconds are time on the manual loop's clock, so they pass only when a test advances
    // it. A missing client is passed on as null.
    std::unique_ptr<SocketClient> makeClient(uint16_t port) {
        auto client = SocketClient::clientWithHost(network, loop, QStringLiteral("127.0.0.1"), port,
                                                   &delegate);
        if (client) {
            client->setConnectionTimeout(5s);
        }
        return client;
    }
    std::optional<ConnectResult> connect(SocketClient& client) { return connectNow(loop, client); }

    // The network holds on to the loop and is therefore declared after it: members are destroyed
    // in reverse order, so the loop goes last.
    platform::ManualRunLoop loop;
    platform::PosixIpv4Network network{loop};
    RecordingDelegate delegate;
};

// Each client lacks just one thing, so each result has a single cause. The one without a delegate
// gets a port that really listens, and would otherwise connect.
TEST_F(SocketClientTest, RefusalsBeforeAnySocketIsMade) {
    auto bare = SocketClient::client(network, loop);
    EXPECT_EQ(connect(*bare), ConnectResult::NoHost);
    EXPECT_FALSE(bare->init());

    Listener listener;
    auto noPort =
        SocketClient::clientWithHost(network, loop, QStringLiteral("127.0.0.1"), 0, &delegate);
    EXPECT_EQ(connect(*noPort), ConnectResult::BadPort);
    auto noDelegate = SocketClient::clientWithHost(network, loop, QStringLiteral("127.0.0.1"),
                                                   listener.port(), nullptr);
    EXPECT_EQ(connect(*noDelegate), ConnectResult::NoDelegate);
    // Without a host the factory gives no client at all, unlike a port of 0, which is reported
    // only by connect.
    EXPECT_FALSE(SocketClient::clientWithHost(network, loop, std::nullopt, 7003, &delegate));
}

// Goes once through connecting, refusing changes while connected, disconnecting and connecting
// again with the same client.
TEST_F(SocketClientTest, ConnectAttachesAReaderAndAnnouncesTheChange) {
    Listener listener;
    RecordingObserver observer;
    auto client = makeClient(listener.port());
    client->addPropertyObserver(&observer);

    ASSERT_EQ(connect(*client), ConnectResult::Connected);
    // The connection is announced before the connected state, each as a pair of will and did.
    // Observers may depend on that order, and disconnecting below keeps the same one.
    EXPECT_EQ(observer.take(),
              (QStringList{"will:c", "did:c", "will:isConnected", "did:isConnected"}));
    ASSERT_NE(client->c(), nullptr);
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(client->c()->remoteAddress(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(client->c()->remotePort(), listener.port());
    EXPECT_EQ(client->c()->description(), QStringLiteral("127.0.0.1:%1").arg(listener.port()));

    const std::optional<platform::Ipv4Endpoint> local = client->localAddress();
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->address, QStringLiteral("127.0.0.1"));
    EXPECT_NE(local->port, 0);

    // While connected the target stays and nothing is announced.
    EXPECT_EQ(connect(*client), ConnectResult::AlreadyConnected);
    // Each setter reports the refusal by returning false, even setRemotePort and setNewHost with
    // values that would be valid otherwise. The empty list of events shows that a refusal is not
    // announced.
    EXPECT_FALSE(client->setRemoteHost(QStringLiteral("127.0.0.2")));
    EXPECT_FALSE(client->setRemotePort(1));
    EXPECT_FALSE(client->setNewHost(QStringLiteral("127.0.0.2"), 1));
    EXPECT_FALSE(client->setDelegate(nullptr));
    EXPECT_TRUE(observer.take().isEmpty());
    EXPECT_EQ(client->remoteHost(), QStringLiteral("127.0.0.1"));

    client->disconnect();
    EXPECT_EQ(observer.take(),
              (QStringList{"will:c", "did:c", "will:isConnected", "did:isConnected"}));
    // During willClose the connection can still be reached through the client; by didClose it is
    // detached and the client no longer counts as connected.
    EXPECT_EQ(delegate.events,
              (QStringList{"willClose attached=1", "didClose attached=0 connected=0"}));
    EXPECT_FALSE(client->localAddress().has_value());
    // The same client connects again to the same target.
    EXPECT_EQ(connect(*client), ConnectResult::Connected);
}

TEST_F(SocketClientTest, SettersAnnounceBeforeAndAfterEachChange) {
    auto client = std::make_unique<SocketClient>(network, loop);
    RecordingObserver observer;
    client->addPropertyObserver(&observer);
    ASSERT_TRUE(client->initWithHost(QStringLiteral("127.0.0.1"), 7003, &delegate));
    // Initializing announces through the same pairs, so an observer added before it sees each
    // value being set, in this fixed order.
    EXPECT_EQ(observer.take(),
              (QStringList{"will:isConnected", "did:isConnected", "will:defaultStringEncoding",
                           "did:defaultStringEncoding", "will:remoteHost", "did:remoteHost",
                           "will:remotePort", "did:remotePort", "will:delegate", "did:delegate"}));
    // Zero and negative limits are not taken as "at once" but replaced by 30 s. The change is
    // announced all the same.
    client->setConnectionTimeout(0s);
    EXPECT_EQ(observer.take(), (QStringList{"will:connectionTimeout", "did:connectionTimeout"}));
    EXPECT_EQ(client->connectionTimeout(), 30s);
    client->setConnectionTimeout(-3s);
    EXPECT_EQ(client->connectionTimeout(), 30s);
    client->setConnectionTimeout(7s);
    EXPECT_EQ(client->connectionTimeout(), 7s);
    observer.take();
    // A missing host is refused before anything is announced, unlike a name whose lookup fails,
    // which announces the pair and then keeps the old host.
    EXPECT_FALSE(client->setRemoteHost(std::nullopt));
    EXPECT_TRUE(observer.take().isEmpty());
}

// A refusal has to release the socket that was made for the attempt, which the descriptor count
// shows.
TEST_F(SocketClientTest, RefusedConnectionReturns32AndLeavesNoDescriptorOpen) {
    // The listener lives only for the inner block. Once it is closed, its port has no one
    // listening and the kernel refuses the connection at once.
    uint16_t closedPort = 0;
    {
        Listener gone;
        closedPort = gone.port();
    }
    auto client = makeClient(closedPort);
    // Taken after the client exists, so the difference covers the attempt alone.
    const int before = openDescriptors();
    EXPECT_EQ(connect(*client), ConnectResult::Failed);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(client->c(), nullptr);
}

// A peer that never answers: a listener whose backlog is full, so that the kernel drops SYNs.
class Unanswering {
public:
    // With a backlog of 0 a single finished connection fills the queue. The further fillers are
    // spare attempts, and they do not block, so the ones that get no answer leave connect with
    // EINPROGRESS instead of holding up the constructor.
    Unanswering() : listener_(0) {
        for (int i = 0; i < 3; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in address = loopback(listener_.port());
            const int started =
                ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            EXPECT_TRUE(started == 0 || errno == EINPROGRESS) << std::strerror(errno);
            fillers_.push_back(filler);
        }
        // The first one's handshake done, the queue is full.
        pollfd first{fillers_.front(), POLLOUT, 0};
        // A connecting socket becomes writable when its handshake is done, so waiting for that
        // makes sure the queue is full before a test connects.
        EXPECT_EQ(::poll(&first, 1, 5000), 1);
    }
    ~Unanswering() {
        for (const int filler : fillers_) {
            ::close(filler);
        }
    }
    // A copy would hold the same descriptors and close them a second time.
    Unanswering(const Unanswering&) = delete;
    Unanswering& operator=(const Unanswering&) = delete;
    uint16_t port() const { return listener_.port(); }

private:
    Listener listener_;
    std::vector<int> fillers_;
};

// The attempt waits its time limit on the loop's clock, and the loop serves meanwhile.
TEST_F(SocketClientTest, PeerThatNeverAcceptsTimesOutWith64AtTheLimit) {
    // Declared before the client, so it is destroyed after it and goes on not answering for as
    // long as the attempt can last.
    Unanswering peer;
    auto client = makeClient(peer.port());
    client->setConnectionTimeout(1s);
    const int before = openDescriptors();
    std::optional<ConnectResult> result;
    client->connect([&result](ConnectResult told) { result = told; });
    EXPECT_TRUE(client->isConnecting());
    // One millisecond before the limit nothing may have been told; the next step reaches exactly 1
    // s and has to end the attempt. No real second passes.
    loop.advance(999ms);
    EXPECT_FALSE(result.has_value());
    loop.advance(1ms);
    EXPECT_EQ(result, ConnectResult::TimedOut);
    EXPECT_FALSE(client->isConnecting());
    EXPECT_EQ(openDescriptors(), before);
}

// While a connect waits, another one and the setters are refused; dropping the client drops the
// attempt, untold, with its socket.
TEST_F(SocketClientTest, AConnectUnderWayHoldsTheTargetAndEndsWithTheClient) {
    Unanswering peer;
    auto client = makeClient(peer.port());
    const int before = openDescriptors();
    // Counts the calls instead of keeping the result, because here even a single call would be
    // wrong.
    int told = 0;
    client->connect([&told](ConnectResult) { ++told; });
    EXPECT_GT(openDescriptors(), before);
    // An attempt under way counts as connected for this purpose: a second connect gets
    // AlreadyConnected and does not disturb the first.
    EXPECT_EQ(connect(*client), ConnectResult::AlreadyConnected);
    EXPECT_FALSE(client->setRemoteHost(QStringLiteral("127.0.0.2")));
    EXPECT_FALSE(client->setRemotePort(1));
    EXPECT_FALSE(client->setDelegate(nullptr));
    client.reset();
    EXPECT_EQ(openDescriptors(), before);
    // Twice the limit of 5 s. Had the timer or the callback outlived the client, it would fire
    // here.
    loop.advance(10s);
    EXPECT_EQ(told, 0);
}

// With a listener on 40000 the client is given 105536, and 105536 - 65536 = 40000 is the port it
// connects to. remotePort still returns the full number that was set.
TEST_F(SocketClientTest, PortAbove65535UsesItsLow16Bits) {
    Listener listener;
    auto client = makeClient(listener.port());
    ASSERT_TRUE(client->setRemotePort(65536 + listener.port()));
    EXPECT_EQ(client->remotePort(), 65536 + listener.port());
    EXPECT_EQ(connect(*client), ConnectResult::Connected);
    // Accepting proves that the connection reached this listener and not some other port.
    EXPECT_GE(listener.accept(), 0);
}

// The end of the stream is noticed by the reader once the loop runs, not at the moment the peer
// closes.
TEST_F(SocketClientTest, PeerClosingEndsTheConnectionExactlyOnce) {
    Listener listener;
    auto client = makeClient(listener.port());
    ASSERT_EQ(connect(*client), ConnectResult::Connected);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    listener.closePeer(peer);
    ASSERT_TRUE(loop.runUntil([&] { return !client->isConnected(); }));
    // Gives the loop another second, so that a second round of close events would show up in the
    // exact list below.
    loop.advance(1s);
    EXPECT_EQ(delegate.events,
              (QStringList{"willClose attached=1", "didClose attached=0 connected=0"}));
    EXPECT_EQ(client->c(), nullptr);
    EXPECT_TRUE(delegate.arrivals.empty());
}

// Writing to a socket the peer has reset can raise SIGPIPE, which by default ends the process. The
// client has to report false instead, for strings and raw data alike.
TEST_F(SocketClientTest, WriteAfterThePeerResetFailsAndTheProcessLives) {
    Listener listener;
    auto client = makeClient(listener.port());
    ASSERT_EQ(connect(*client), ConnectResult::Connected);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    // The reset reaches the client's socket over loopback before the close returns; the loop
    // has not run, so the reader is still attached when the writes fail.
    listener.resetPeer(peer);
    ASSERT_TRUE(client->isConnected());
    EXPECT_FALSE(client->sendString(QStringLiteral("99||") + QChar(u'\0')));
    EXPECT_FALSE(client->sendData(QByteArray("more")));
    // The reader notices the end and the client disconnects.
    EXPECT_TRUE(loop.runUntil([&] { return !client->isConnected(); }));
}

TEST_F(SocketClientTest, SendStringWritesEveryCharacterAZeroIncluded) {
    Listener listener;
    auto client = makeClient(listener.port());
    // Sending without a connection is refused and not kept for later: the first bytes the peer
    // reads below are those of the next message.
    EXPECT_FALSE(client->sendString(QStringLiteral("early")));
    ASSERT_EQ(connect(*client), ConnectResult::Connected);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);

    // The default encoding is UTF-8, where the accented letter takes two bytes. That makes k, c3,
    // a9, y, 0, x, 0, which is seven bytes, and neither zero ends the string.
    EXPECT_TRUE(client->sendString(QStringLiteral("k\u00e9y") + QChar(u'\0') + QStringLiteral("x") +
                                   QChar(u'\0')));
    EXPECT_EQ(readSome(peer, 7), QByteArray("k\xc3\xa9y\0x\0", 7));
    // The same letter is the single byte e9 in Latin-1.
    EXPECT_TRUE(client->sendString(QStringLiteral("\u00e9"), string_encoding::kIsoLatin1));
    EXPECT_EQ(readSome(peer, 1), QByteArray("\xe9"));
    // ASCII has no such letter, so the string is refused as a whole. Nothing of it is written, as
    // the next read finds only the zero sent after it.
    EXPECT_FALSE(client->sendString(QStringLiteral("\u00e9"), string_encoding::kAscii));
    // A lone zero is a message of one byte, not an empty string.
    EXPECT_TRUE(client->sendString(QString(1, QChar(u'\0'))));
    EXPECT_EQ(readSome(peer, 1), QByteArray(1, '\0'));
}

// Starts each test with a connected client and the peer's end of that connection. The client is
// declared after the listener and destroyed before it; the delegate belongs to the base class and
// outlives both.
class ArrivalTest : public SocketClientTest {
protected:
    // Done here and not in a constructor because the ASSERT macros need a function that returns
    // void. If one fails, the test body is not run.
    void SetUp() override {
        client = makeClient(listener.port());
        ASSERT_EQ(connect(*client), ConnectResult::Connected);
        peer = listener.accept();
        ASSERT_GE(peer, 0);
    }

    Listener listener;
    std::unique_ptr<SocketClient> client;
    int peer = -1;
};

// The closing zero belongs to the text and is counted, so code that compares the answer has to
// expect three characters and not two.
TEST_F(ArrivalTest, AuthenticationAnswerArrivesAsOneTextOfThreeCharacters) {
    sendBytes(peer, QByteArray("2|\0", 3));
    ASSERT_TRUE(loop.runUntil([&] { return !delegate.arrivals.empty(); }));
    ASSERT_EQ(delegate.arrivals.size(), 1u);
    const Arrival& arrival = delegate.arrivals[0];
    ASSERT_TRUE(arrival.text.has_value());
    EXPECT_EQ(arrival.text->size(), 3);
    EXPECT_EQ(*arrival.text, QStringLiteral("2|") + QChar(u'\0'));
    EXPECT_EQ(arrival.bytes, QByteArray("2|\0", 3));
    EXPECT_EQ(arrival.description, QStringLiteral("127.0.0.1:%1").arg(listener.port()));
}

// The whole arrival is dropped, not just its first byte, and the connection goes on delivering.
// The literal is split because the d of "dropped" is a hex digit and would otherwise become part
// of the escape.
TEST_F(ArrivalTest, ArrivalBeginningWithEndOfTransmissionIsDropped) {
    // Over loopback the bytes are there when the send returns: one pass of the loop reads them.
    sendBytes(peer, QByteArray("\x04"
                               "dropped"));
    loop.runDue();
    EXPECT_TRUE(delegate.arrivals.empty());
    sendBytes(peer, QByteArray("99||"));
    ASSERT_TRUE(loop.runUntil([&] { return !delegate.arrivals.empty(); }));
    ASSERT_EQ(delegate.arrivals.size(), 1u);
    EXPECT_EQ(delegate.arrivals[0].text, QStringLiteral("99||"));
}

// The bytes ff and fe occur nowhere in UTF-8. The readable beginning is not delivered as a partial
// text; the delegate gets no text and all the bytes.
TEST_F(ArrivalTest, InvalidUtf8IsDeliveredWithoutText) {
    sendBytes(peer, QByteArray("2|\xff\xfe"));
    ASSERT_TRUE(loop.runUntil([&] { return !delegate.arrivals.empty(); }));
    EXPECT_FALSE(delegate.arrivals[0].text.has_value());
    EXPECT_EQ(delegate.arrivals[0].bytes, QByteArray("2|\xff\xfe"));
}

// The exception must not leave the loop or keep the next read from being started. The second
// message shows that reading went on, and the client stays connected.
TEST_F(ArrivalTest, FailingDelegateDoesNotStopTheReading) {
    delegate.throwOnArrival = true;
    sendBytes(peer, QByteArray("first"));
    // Waiting for the first arrival before sending again keeps the two messages apart, since TCP
    // could otherwise deliver both in one read.
    ASSERT_TRUE(loop.runUntil([&] { return delegate.arrivals.size() == 1; }));
    sendBytes(peer, QByteArray("second"));
    ASSERT_TRUE(loop.runUntil([&] { return delegate.arrivals.size() == 2; }));
    EXPECT_EQ(delegate.arrivals[1].text, QStringLiteral("second"));
    EXPECT_TRUE(client->isConnected());
}

// Dropping the client runs the same closing sequence as disconnect, so the delegate is called from
// within the client's teardown.
TEST_F(ArrivalTest, TeardownOfAConnectedClientDisconnectsFirst) {
    client.reset();
    EXPECT_EQ(delegate.events,
              (QStringList{"willClose attached=1", "didClose attached=0 connected=0"}));
    // The descriptor is closed: the peer sees the end of the stream.
    EXPECT_EQ(readSome(peer, 1), QByteArray());
}

// More than the kernel's buffers of both ends hold, whatever their sizes.
QByteArray moreThanTheBuffersHold() {
    // 32 MiB, so a part of it has to wait inside the client until the peer reads.
    return QByteArray(32 * 1024 * 1024, 'x');
}

// Reads from `peer` while the run loop goes on, until `expected` bytes came or the stream
// ended; bounded.
QByteArray readWhileLoopRuns(platform::ManualRunLoop& loop, int peer, qsizetype expected) {
    // Peer and client share one thread. A read that blocked here would keep the loop from writing
    // the rest, and both would wait for each other, so the read returns at once and the loop gets
    // its turn.
    QByteArray bytes;
    std::vector<char> buffer(1024 * 1024);
    // Thirty seconds of real time, not of the loop's clock. When they run out the bytes so far are
    // returned and the caller's comparison fails.
    QDeadlineTimer deadline(30000);
    while (bytes.size() < expected && !deadline.hasExpired()) {
        const ssize_t count = ::recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count == 0) {
            break;
        }
        if (count > 0) {
            bytes.append(buffer.data(), count);
        } else {
            // The condition is never true, so this just lets the loop work for up to a millisecond
            // before the next read.
            loop.runUntil([] { return false; }, 1ms);
        }
    }
    return bytes;
}

TEST_F(ArrivalTest, PeerThatStopsReadingHoldsUpNothingAndEndsTheConnection) {
    // The limit set for connecting also applies to bytes the peer does not take, so one second is
    // enough to end the connection below.
    client->setConnectionTimeout(1s);
    // Returns although the peer takes nothing.
    EXPECT_TRUE(client->sendData(moreThanTheBuffersHold()));
    // The next message is refused while the earlier bytes wait.
    EXPECT_FALSE(client->sendString(QStringLiteral("99||") + QChar(u'\0')));

    // The run loop goes on meanwhile: an arrival is delivered.
    sendBytes(peer, QByteArray("99||"));
    // The wait for an arrival does not move the loop's clock, so the full second for the unsent
    // bytes still lies ahead.
    ASSERT_TRUE(loop.runUntil([&] { return !delegate.arrivals.empty(); }));
    EXPECT_TRUE(delegate.events.isEmpty());

    // Bytes the peer has not taken within the time limit end the connection.
    loop.advance(999ms);
    EXPECT_TRUE(delegate.events.isEmpty());
    loop.advance(1ms);
    // Reaching the limit ends the connection through the usual closing sequence, after which
    // sending is refused as on any unconnected client.
    ASSERT_TRUE(loop.runUntil([&] { return !delegate.events.isEmpty(); }));
    EXPECT_EQ(delegate.events,
              (QStringList{"willClose attached=1", "didClose attached=0 connected=0"}));
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->sendData(QByteArray("late")));
}

TEST_F(ArrivalTest, PeerThatReadsLateStillGetsEveryByteInOrder) {
    QByteArray sent = moreThanTheBuffersHold();
    for (qsizetype i = 0; i < sent.size(); i += 4096) {
        // Marks the start of each 4096-byte block with a letter that goes round every 26 blocks:
        // offset 8192 gets c, offset 106496 gets a again. Without marks, blocks lost or swapped
        // among equal bytes would not show in the order.
        sent[i] = static_cast<char>('a' + (i / 4096) % 26);
    }
    // True means that the bytes were taken on, not that they have all been written; most of that
    // work is done while the loop runs below.
    ASSERT_TRUE(client->sendData(sent));
    EXPECT_EQ(readWhileLoopRuns(loop, peer, sent.size()), sent);
    // All bytes are gone: the next message is taken, and the connection stays.
    EXPECT_TRUE(client->sendString(QStringLiteral("99||") + QChar(u'\0')));
    EXPECT_EQ(readWhileLoopRuns(loop, peer, 5), QByteArray("99||\0", 5));
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(delegate.events.isEmpty());
}

// The delegate is told even though there was nothing to close, with attached=0 already in
// willClose. Delegates therefore cannot take these calls as proof that a connection existed.
TEST_F(SocketClientTest, DisconnectWithoutConnectionStillTellsTheDelegate) {
    auto client = makeClient(7003);
    client->disconnect();
    EXPECT_EQ(delegate.events,
              (QStringList{"willClose attached=0", "didClose attached=0 connected=0"}));
}

// The name is resolved when it is set, so remoteHost returns the address from then on and connect
// needs no lookup. The name itself is kept beside it.
TEST_F(SocketClientTest, HostNamesResolveOnceToTheirFirstIpv4Address) {
    auto client = SocketClient::client(network, loop);
    ASSERT_TRUE(client->setRemoteHost(QStringLiteral("localhost")));
    EXPECT_EQ(client->remoteHost(), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(client->remoteHostName().has_value());
}

// A lookup on the loop: a known name gives its first IPv4 address, an unknown one nothing, and
// a dropped lookup tells nothing.
TEST_F(SocketClientTest, NamesAreLookedUpWithoutHoldingTheLoop) {
    std::vector<std::optional<QString>> answers;
    auto localhost = network.lookUpHostName(
        QStringLiteral("localhost"),
        [&answers](const std::optional<QString>& address) { answers.push_back(address); });
    // The answer may not come from within the call, because the caller does not yet hold the
    // object that stands for the lookup.
    EXPECT_TRUE(answers.empty()) << "told before the lookup returned";
    ASSERT_TRUE(loop.runUntil([&answers] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0], QStringLiteral("127.0.0.1"));
    // Names under .invalid are reserved and do not resolve, so the answer is an empty one. It is
    // still told, which sets a failed lookup apart from a dropped one.
    auto unknown = network.lookUpHostName(
        QStringLiteral("no-such-host.invalid"),
        [&answers](const std::optional<QString>& address) { answers.push_back(address); });
    ASSERT_TRUE(loop.runUntil([&answers] { return answers.size() == 2; }));
    EXPECT_EQ(answers[1], std::nullopt);
    auto dropped = network.lookUpHostName(
        QStringLiteral("localhost"),
        [&answers](const std::optional<QString>& address) { answers.push_back(address); });
    // Letting go of the returned object cancels the lookup, so callers have to keep it for as long
    // as they want the answer.
    dropped.reset();
    // Runs the loop for 300 ms with a condition that is never true, to give an answer that was not
    // cancelled the time to appear.
    loop.runUntil([] { return false; }, 300ms);
    EXPECT_EQ(answers.size(), 2u);
}

TEST(SocketClientTargetTest, OnlyStrictDottedQuadsSkipTheLookup) {
    const QStringList strict = {"127.0.0.1", "0.0.0.0", "255.255.255.255", "127.200.3.40"};
    // Covers leading zeros, too few or too many parts, a part above 255, signs, a space, an empty
    // part and hex. Other parsers read some of these as addresses; here they count as names and go
    // to the lookup.
    const QStringList notStrict = {"127.000.0.1", "01.2.3.4",  "1.2.3",  "1.2.3.4.5", "256.1.1.1",
                                   "1.2.3.4 ",    "+1.2.3.4",  "1..2.3", "",          "a.b.c.d",
                                   "1.2.3.-4",    "0x7f.0.0.1"};
    for (const QString& text : strict) {
        EXPECT_TRUE(SocketClient::isDottedQuad(text)) << text.toStdString();
    }
    for (const QString& text : notStrict) {
        EXPECT_FALSE(SocketClient::isDottedQuad(text)) << text.toStdString();
    }

    platform::ManualRunLoop loop;
    testing::FakeNetwork network(loop);
    // The only name the fake network knows, so any other lookup fails.
    network.names[QStringLiteral("corvane.lan")] = QStringLiteral("127.0.0.9");
    auto client = SocketClient::client(network, loop);
    RecordingObserver observer;
    client->addPropertyObserver(&observer);
    ASSERT_TRUE(client->setRemoteHost(QStringLiteral("127.0.0.1")));
    EXPECT_EQ(network.lookups, 0);
    // A failed lookup announces too and keeps the previous host.
    observer.take();
    // Not strict because of its leading zeros, so it is looked up as a name and not found.
    EXPECT_FALSE(client->setRemoteHost(QStringLiteral("127.000.0.1")));
    EXPECT_EQ(observer.take(), (QStringList{"will:remoteHost", "did:remoteHost"}));
    EXPECT_EQ(client->remoteHost(), QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(client->setRemoteHost(QStringLiteral("corvane.lan")));
    EXPECT_EQ(client->remoteHost(), QStringLiteral("127.0.0.9"));
    EXPECT_EQ(client->remoteHostName(), QStringLiteral("corvane.lan"));
    // The failed lookup and the one for corvane.lan; the plain address above did without.
    EXPECT_EQ(network.lookups, 2);
}

// What the fake platform is told to do and what connect has to make of it. In the row with
// socketsFail the outcome is Connected, so only the failing socket can account for the error.
struct PlatformFailureRow {
    bool socketsFail;
    ConnectOutcome outcome;
    ConnectResult result;
};

class SocketClientPlatformFailureTest : public ::testing::TestWithParam<PlatformFailureRow> {};

// Whatever goes wrong, the result is told, the client stays unconnected and no socket remains
// open.
TEST_P(SocketClientPlatformFailureTest, FailuresOfThePlatformGiveTheirResultAndCloseTheSocket) {
    platform::ManualRunLoop loop;
    testing::FakeNetwork network(loop);
    RecordingDelegate delegate;
    network.socketsFail = GetParam().socketsFail;
    network.outcomes = {GetParam().outcome};
    auto client =
        SocketClient::clientWithHost(network, loop, QStringLiteral("127.0.0.1"), 7003, &delegate);
    std::optional<ConnectResult> result;
    client->connect([&result](ConnectResult told) { result = told; });
    // Moves the clock by the client's whole limit, which the timeout row needs. The other outcomes
    // are told within the same span.
    loop.advance(client->connectionTimeout());
    EXPECT_EQ(result, GetParam().result);
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(network.socketsOpen, 0);
}

// A socket that cannot be made and a platform error while connecting give the same result, so
// callers cannot tell them apart by it.
INSTANTIATE_TEST_SUITE_P(
    Results, SocketClientPlatformFailureTest,
    ::testing::Values(
        PlatformFailureRow{true, ConnectOutcome::Connected, ConnectResult::SocketError},
        PlatformFailureRow{false, ConnectOutcome::PlatformError, ConnectResult::SocketError},
        PlatformFailureRow{false, ConnectOutcome::Other, ConnectResult::OtherFailure},
        PlatformFailureRow{false, ConnectOutcome::Failed, ConnectResult::Failed},
        PlatformFailureRow{false, ConnectOutcome::TimedOut, ConnectResult::TimedOut}));

// Uses the connection without a client around it, on a fake handle that knows neither address, and
// lets the stream end once.
TEST(ClientConnectionTest, PeerWithoutAddressIsDescribedAsNull) {
    class Sink final : public ClientConnectionDelegate {
    public:
        void didReceiveMessage(const std::optional<QString>&, const QByteArray&,
                               ClientConnection&) override {}
        void closeConnection(ClientConnection&) override { ++closes; }
        int closes = 0;
    } sink;
    // Shared with the handle, so the test can still look at the state of reading after the
    // connection has taken the handle over.
    auto shared = std::make_shared<testing::FakeFileHandle::Shared>();
    auto handle = std::make_unique<testing::FakeFileHandle>(shared, std::nullopt, std::nullopt);
    // Taken before the move, since the unique_ptr is empty afterwards. The connection owns the
    // handle, so the pointer is good only while the connection lives.
    auto* raw = handle.get();
    ClientConnection connection(std::move(handle), sink);
    EXPECT_EQ(connection.description(), QStringLiteral("NULL:0"));
    // The first read is started by constructing the connection; no further call is needed.
    EXPECT_TRUE(shared->readOutstanding);
    // Completing a read with no bytes stands for the end of the stream, which the connection
    // passes on by asking its delegate to close it.
    EXPECT_TRUE(raw->complete(QByteArray()));
    EXPECT_EQ(sink.closes, 1);
    // No further read after the end of the stream.
    EXPECT_FALSE(shared->readOutstanding);
}

}  // namespace
}  // namespace pellora::server
