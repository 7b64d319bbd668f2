#pragma once

// An asynchronous stream socket on the run loop: a listening socket that accepts connections
// over TCP and on a local (Unix-domain) socket, and the connections it accepted, which hand on
// the bytes they read as they come, while their reading is on. All events reach one delegate,
// on the run loop's thread.

#include <QByteArrayView>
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
    // Bytes read from the connection, in the order they came; valid during the call only.
    virtual void bytesRead(AsyncSocket& socket, QByteArrayView bytes) = 0;
    // The connection is about to close because of a system `error`, or because the peer
    // closed it (no error), after every byte before the end was handed on. No callback
    // follows.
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

    // Turns reading the connection on or off; it starts off. While it is off nothing is read,
    // so that the peer waits for room once the kernel's buffers are full, and the end of the
    // stream is not seen either.
    virtual void setReading(bool reading) = 0;
    // Closes the connection at once, without any callback.
    virtual void close() = 0;
};

class AsyncSocketFactory {
public:
    virtual ~AsyncSocketFactory() = default;
    virtual std::unique_ptr<AsyncSocket> createSocket(AsyncSocketDelegate& delegate) = 0;
};

}  // namespace pellora::platform
