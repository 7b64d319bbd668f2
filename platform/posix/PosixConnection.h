#pragma once

// An accepted stream connection on a non-blocking POSIX socket, read while its reading is on
// through a QSocketNotifier on the Qt event loop of the current thread.

#include "platform/AsyncSocket.h"
#include "platform/Lifetime.h"

#include <QByteArray>

#include <sys/socket.h>

#include <memory>
#include <optional>

class QSocketNotifier;

namespace pellora::platform {

// Bytes read from the kernel per readable event.
inline constexpr qsizetype kReadChunk = 16 * 1024;

// The one buffer every read of a factory's connections goes through.
struct ReadBuffer {
    QByteArray bytes{kReadChunk, Qt::Uninitialized};
};

// The error number as the socket facility reports it.
SocketError socketErrorOf(int errorNumber);
// A numeric address text and port; an IPv4 address mapped into IPv6 reads as its dotted quad.
SocketEndpoint endpointOf(const sockaddr_storage& address);

class PosixConnection final : public AsyncSocket {
public:
    // Takes `fd`, accepted from `peer`; it reads nothing until its reading is turned on.
    PosixConnection(AsyncSocketDelegate& delegate, std::shared_ptr<ReadBuffer> buffer, int fd,
                    const sockaddr_storage& peer);
    ~PosixConnection() override;
    PosixConnection(const PosixConnection&) = delete;
    PosixConnection& operator=(const PosixConnection&) = delete;

    // A connection listens on nothing: these fail, and it has no port.
    PortListening acceptOnPort(uint16_t port) override;
    bool acceptOnPath(const QString& path, SocketError* error) override;
    uint16_t listeningPort() const override { return 0; }

    SocketEndpoint localEndpoint() const override { return local_; }
    SocketEndpoint peerEndpoint() const override { return peer_; }
    std::optional<PeerCredentials> peerCredentials() const override { return credentials_; }
    bool stillConnected() const override;
    void setReading(bool reading) override;
    void close() override;

    // Tells the delegate that the new connection can be read.
    void becomeReady();
    // Ends when the connection is destroyed, which its delegate may do inside any callback.
    LifetimeToken lifetimeToken() const { return lifetime_.token(); }

private:
    void onReadable();
    void disconnect(const std::optional<SocketError>& error);

    AsyncSocketDelegate& delegate_;
    std::shared_ptr<ReadBuffer> readBuffer_;
    LifetimeGuard lifetime_;
    int fd_ = -1;
    SocketEndpoint local_;
    SocketEndpoint peer_;
    std::optional<PeerCredentials> credentials_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace pellora::platform
