#pragma once

// A listening socket on non-blocking POSIX sockets: TCP on every IPv4 and every IPv6 address,
// and a local socket, watched by QSocketNotifier on the Qt event loop of the current thread.
// The pause after running out of descriptors runs on the given RunLoop.

#include "platform/AsyncSocket.h"
#include "platform/Lifetime.h"

#include <QByteArray>
#include <QSocketNotifier>

#include <sys/types.h>

#include <memory>
#include <vector>

namespace pellora::platform {

class RunLoop;
class Timer;
struct ReadBuffer;

class PosixListeningSocket final : public AsyncSocket {
public:
    // Every connection it accepts reads through `buffer` and reports to `delegate`.
    PosixListeningSocket(RunLoop& runLoop, AsyncSocketDelegate& delegate,
                         std::shared_ptr<ReadBuffer> buffer);
    ~PosixListeningSocket() override;
    PosixListeningSocket(const PosixListeningSocket&) = delete;
    PosixListeningSocket& operator=(const PosixListeningSocket&) = delete;

    PortListening acceptOnPort(uint16_t port) override;
    bool acceptOnPath(const QString& path, SocketError* error) override;
    uint16_t listeningPort() const override { return listeningPort_; }

    // A listening socket is no connection: it has no ends, reads nothing and closing it
    // leaves it listening; it stops when it is destroyed.
    SocketEndpoint localEndpoint() const override { return {}; }
    SocketEndpoint peerEndpoint() const override { return {}; }
    std::optional<PeerCredentials> peerCredentials() const override { return std::nullopt; }
    bool stillConnected() const override { return false; }
    void setReading(bool /*reading*/) override {}
    void close() override {}

private:
    struct Listener {
        int family = 0;  // AF_INET, AF_INET6 or AF_UNIX
        int fd = -1;
        std::unique_ptr<QSocketNotifier> notifier;
    };

    bool listenOn(int family, uint16_t port, SocketError* error);
    void watch(int family, int fd);
    bool isListening(int family) const;
    void closeListener(int family);
    void closeListeners();
    void onAcceptable(int listeningFd);
    void pauseAccepting(int errorNumber);
    void setAccepting(bool enabled);

    RunLoop& runLoop_;
    AsyncSocketDelegate& delegate_;
    std::shared_ptr<ReadBuffer> readBuffer_;
    // Ends when the socket is destroyed, which a delegate may do inside a callback.
    LifetimeGuard lifetime_;

    std::vector<Listener> listeners_;
    uint16_t listeningPort_ = 0;
    std::shared_ptr<Timer> acceptRetry_;
    // The local socket's file, and which file it is, so that only ours is removed.
    QByteArray localPath_;
    dev_t localDevice_ = 0;
    ino_t localInode_ = 0;
};

}  // namespace pellora::platform
