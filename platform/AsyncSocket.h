#pragma once

// An asynchronous stream socket on the run loop: a listening socket that accepts connections
// over TCP and on a local (Unix-domain) socket, and the connections it accepted, which read up
// to a terminator with a time limit and a tag. All events reach one delegate, on the run
// loop's thread.

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace pellora::platform {

struct SocketError {
    int code = 0;
    QString description;
};

// Codes of the errors the facility itself raises (system errors carry their errno).
namespace socket_error {
inline constexpr int kReadTimedOut = 2;
inline constexpr int kReadTooLong = 3;
inline constexpr int kHeldBytesLimit = 4;
}  // namespace socket_error

// A numeric address text (dotted quad for IPv4, colon form for IPv6) and a port.
struct SocketEndpoint {
    QString address;
    uint16_t port = 0;
};

// The kernel's record of the process that connected to a local socket, taken when it
// connected: nobody can make it say anything else.
struct PeerCredentials {
    pid_t pid = 0;  // 0 when the process is in a process namespace this one cannot see
    uid_t uid = 0;
    gid_t gid = 0;
};

// What listening on a port came to, family by family: absent where it listens on every
// address of the family (or where the computer has none of that family), else why not.
struct PortListening {
    std::optional<SocketError> ipv4;
    std::optional<SocketError> ipv6;
};

class AsyncSocket;

class AsyncSocketDelegate {
public:
    virtual ~AsyncSocketDelegate() = default;
    // A new connection on `listening`. The receiver keeps `socket` alive by holding it; it
    // reads nothing until connection-ready.
    virtual void acceptedConnection(AsyncSocket& listening,
                                    std::unique_ptr<AsyncSocket> socket) = 0;
    // The accepted connection can be read.
    virtual void connectionReady(AsyncSocket& socket, const QString& peerAddress,
                                 uint16_t peerPort) = 0;
    // Answers one readToTerminator(): the bytes up to and including the terminator.
    virtual void lineRead(AsyncSocket& socket, const QByteArray& data, int64_t tag) = 0;
    // The connection is about to close because of `error`, or because the peer closed it
    // (no error). Bytes of an unfinished line are dropped. No callback follows.
    virtual void willDisconnect(AsyncSocket& socket, const std::optional<SocketError>& error) = 0;
    // Accepting failed for lack of resources (descriptors, memory); the listening socket
    // pauses for `retryAfter` and then accepts again by itself.
    virtual void acceptPaused(AsyncSocket& listening, const SocketError& error,
                              std::chrono::nanoseconds retryAfter) = 0;
};

// Destroying a socket closes it at once without any callback; this is allowed inside its own
// callbacks.
class AsyncSocket {
public:
    virtual ~AsyncSocket() = default;

    // Listens at `port` on every IPv4 address and on every IPv6 address, with address reuse,
    // each family on its own: one that cannot listen (the port held by another program) does
    // not keep the other from it. A family already listening stays as it is, so calling it
    // again takes up one that failed before, at the port the other has. Port 0: the system
    // chooses a port free for both.
    virtual PortListening acceptOnPort(uint16_t port) = 0;
    // Listens on a local stream socket at `path` too. Its folder is made when missing, and in
    // any case kept to this user alone (mode 0700); it must be a folder of this user, not a
    // link. A socket file left there by an earlier run is replaced, but not one on which a
    // program still answers. The file goes with the socket.
    virtual bool acceptOnPath(const QString& path, SocketError* error) = 0;
    // The port a listening socket is bound to, 0 while it listens on none.
    virtual uint16_t listeningPort() const = 0;

    // The connection's own end and its peer's end; empty for a local socket.
    virtual SocketEndpoint localEndpoint() const = 0;
    virtual SocketEndpoint peerEndpoint() const = 0;
    // For a connection on a local socket, who connected; absent for TCP.
    virtual std::optional<PeerCredentials> peerCredentials() const = 0;
    // False once the kernel has ended the connection (a reset from the peer): from then on
    // its two ends may be taken by a new connection, so nothing found by them belongs to
    // this one.
    virtual bool stillConnected() const = 0;

    // Queues a read of the bytes up to and including the first `terminator`; bytes after it
    // stay for the next read. Without a `timeLimit` the read waits as long as it takes; when
    // the time runs out first, the connection closes with kReadTimedOut. A line longer than
    // `maxLength` bytes closes the connection with kReadTooLong.
    virtual void readToTerminator(const QByteArray& terminator,
                                  std::optional<std::chrono::nanoseconds> timeLimit, int64_t tag,
                                  qsizetype maxLength) = 0;
    // Closes the connection at once, without any callback.
    virtual void close() = 0;
};

class AsyncSocketFactory {
public:
    virtual ~AsyncSocketFactory() = default;
    virtual std::unique_ptr<AsyncSocket> createSocket(AsyncSocketDelegate& delegate) = 0;
};

}  // namespace pellora::platform
