#include "platform/posix/PosixAsyncSocket.h"

#include "platform/Lifetime.h"
#include "platform/RunLoop.h"
#include "platform/SystemError.h"

#include <QSocketNotifier>

#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pellora::platform {

namespace {

// Bytes read from the kernel per readable event.
constexpr qsizetype kReadChunk = 16 * 1024;
// Connections accepted per readable event, so that one busy listener cannot starve the rest.
constexpr int kAcceptsPerEvent = 64;
// Attempts to find a port free on both IPv4 and IPv6 when the system chooses it.
constexpr int kChosenPortAttempts = 8;

SocketError systemError(int errorNumber) {
    return SocketError{errorNumber, systemErrorText(errorNumber)};
}

SocketEndpoint endpointOf(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return {QString::fromLatin1(text), ntohs(v4.sin_port)};
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            // An IPv4 peer is named by its dotted quad, never by its mapped IPv6 form.
            inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        }
        return {QString::fromLatin1(text), ntohs(v6.sin6_port)};
    }
    return {};
}

}  // namespace

// The one buffer every read of a factory's connections goes through.
struct ReadBuffer {
    QByteArray bytes{kReadChunk, Qt::Uninitialized};
};

namespace {

void closeDescriptor(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

class PosixAsyncSocket final : public AsyncSocket {
public:
    PosixAsyncSocket(RunLoop& runLoop, AsyncSocketDelegate& delegate,
                     std::shared_ptr<ReadBuffer> buffer)
        : runLoop_(runLoop), delegate_(delegate), readBuffer_(std::move(buffer)) {}

    // An accepted connection.
    PosixAsyncSocket(RunLoop& runLoop, AsyncSocketDelegate& delegate,
                     std::shared_ptr<ReadBuffer> buffer, int fd, const sockaddr_storage& peer)
        : runLoop_(runLoop),
          delegate_(delegate),
          readBuffer_(std::move(buffer)),
          fd_(fd),
          peer_(endpointOf(peer)) {
        if (peer.ss_family == AF_UNIX) {
            ucred credentials{};
            socklen_t length = sizeof credentials;
            if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
                credentials_ = PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
            } else {
                // Without the kernel's record nobody is taken for anybody: an impossible user.
                credentials_ = PeerCredentials{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
            }
        }
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            local_ = endpointOf(local);
        }
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        notifier_->setEnabled(false);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { onReadable(); });
    }

    ~PosixAsyncSocket() override {
        lifetime_.end();
        close();
        closeListeners();
    }

    PortListening acceptOnPort(uint16_t port) override;
    bool acceptOnPath(const QString& path, SocketError* error) override;
    uint16_t listeningPort() const override { return listeningPort_; }
    SocketEndpoint localEndpoint() const override { return local_; }
    SocketEndpoint peerEndpoint() const override { return peer_; }
    std::optional<PeerCredentials> peerCredentials() const override { return credentials_; }
    bool stillConnected() const override;
    void setReading(bool reading) override;
    void close() override;

    // Tells the delegate that the new connection can be read.
    void becomeReady();

private:
    struct Listener {
        int family = AF_UNSPEC;  // AF_INET, AF_INET6 or AF_UNIX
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

    void onReadable();
    void disconnect(const std::optional<SocketError>& error);

    RunLoop& runLoop_;
    AsyncSocketDelegate& delegate_;
    std::shared_ptr<ReadBuffer> readBuffer_;
    // Ends when the socket is destroyed, which a delegate may do inside a callback.
    LifetimeGuard lifetime_;

    // Listening side.
    std::vector<Listener> listeners_;
    uint16_t listeningPort_ = 0;
    std::shared_ptr<Timer> acceptRetry_;
    // The local socket's file, and which file it is, so that only ours is removed.
    QByteArray localPath_;
    dev_t localDevice_ = 0;
    ino_t localInode_ = 0;

    // Connection side.
    int fd_ = -1;
    SocketEndpoint local_;
    SocketEndpoint peer_;
    std::optional<PeerCredentials> credentials_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

bool PosixAsyncSocket::listenOn(int family, uint16_t port, SocketError* error) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (family == AF_INET6 && errno == EAFNOSUPPORT) {
            return true;  // no IPv6 on this computer: IPv4 alone is every address there is
        }
        *error = systemError(errno);
        return false;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        v4.sin_port = htons(port);
        length = sizeof v4;
    } else {
        // IPv4 is served by its own socket, so that IPv4 peers never appear as mapped IPv6.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = htons(port);
        length = sizeof v6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, PosixAsyncSocketFactory::kListenBacklog) != 0) {
        const int failure = errno;
        ::close(fd);
        if (family == AF_INET6 && failure == EADDRNOTAVAIL) {
            return true;  // IPv6 present but without any address
        }
        *error = systemError(failure);
        return false;
    }
    if (listeningPort_ == 0) {
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
        listeningPort_ = endpointOf(bound).port;
    }
    watch(family, fd);
    return true;
}

void PosixAsyncSocket::watch(int family, int fd) {
    Listener listener;
    listener.family = family;
    listener.fd = fd;
    listener.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // A pause for want of descriptors holds for every listener, also one added during it.
    listener.notifier->setEnabled(!acceptRetry_);
    QObject::connect(listener.notifier.get(), &QSocketNotifier::activated,
                     [this, fd] { onAcceptable(fd); });
    listeners_.push_back(std::move(listener));
}

bool PosixAsyncSocket::isListening(int family) const {
    return std::any_of(listeners_.begin(), listeners_.end(),
                       [family](const Listener& listener) { return listener.family == family; });
}

PortListening PosixAsyncSocket::acceptOnPort(uint16_t port) {
    PortListening outcome;
    SocketError failure;
    if (port == 0 && !isListening(AF_INET) && !isListening(AF_INET6)) {
        // The system chooses for IPv4; IPv6 must find that port free too, or both try again.
        for (int attempt = 0; attempt < kChosenPortAttempts; ++attempt) {
            if (!listenOn(AF_INET, 0, &failure)) {
                break;  // said below, where IPv6 gets its own try
            }
            if (listenOn(AF_INET6, listeningPort_, &failure)) {
                return outcome;
            }
            if (failure.code != EADDRINUSE) {
                outcome.ipv6 = failure;
                return outcome;
            }
            closeListener(AF_INET);
        }
    }
    // A family that is missing takes the port the other one listens on.
    for (const int family : {AF_INET, AF_INET6}) {
        if (isListening(family)) {
            continue;
        }
        if (!listenOn(family, listeningPort_ != 0 ? listeningPort_ : port, &failure)) {
            (family == AF_INET ? outcome.ipv4 : outcome.ipv6) = failure;
        }
    }
    return outcome;
}

bool PosixAsyncSocket::acceptOnPath(const QString& path, SocketError* error) {
    if (isListening(AF_UNIX)) {
        return true;
    }
    const auto fail = [error](int errorNumber, const QString& description) {
        if (error != nullptr) {
            *error = SocketError{errorNumber, description};
        }
        return false;
    };
    const QByteArray file = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (file.isEmpty() || static_cast<size_t>(file.size()) >= sizeof address.sun_path) {
        return fail(ENAMETOOLONG, systemErrorText(ENAMETOOLONG));
    }
    std::memcpy(address.sun_path, file.constData(), static_cast<size_t>(file.size()));

    // The folder keeps everybody else away from the socket: it is this user's alone. Opened
    // without following a link, so that what is checked is what holds the socket.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).path());
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) {
        return fail(errno, systemErrorText(errno));
    }
    const int folderFd =
        ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) {
        return fail(errno, systemErrorText(errno));
    }
    struct stat folderStatus {};
    const bool ours = ::fstat(folderFd, &folderStatus) == 0 && folderStatus.st_uid == geteuid();
    const bool private0700 =
        ours && ((folderStatus.st_mode & 07777) == 0700 || ::fchmod(folderFd, 0700) == 0);
    ::close(folderFd);
    if (!ours) {
        return fail(
            EPERM,
            QStringLiteral("%1 belongs to another user").arg(QString::fromLocal8Bit(folder)));
    }
    if (!private0700) {
        return fail(errno, systemErrorText(errno));
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(errno, systemErrorText(errno));
    }
    const auto bindSocket = [&] {
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    };
    if (!bindSocket()) {
        int failure = errno;
        if (failure == EADDRINUSE) {
            // A file is there: from an earlier run, unless a program still answers on it.
            const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const bool answers =
                probe >= 0 && (::connect(probe, reinterpret_cast<const sockaddr*>(&address),
                                         sizeof address) == 0 ||
                               errno == EAGAIN);
            if (probe >= 0) {
                ::close(probe);
            }
            struct stat existing {};
            if (answers || ::lstat(file.constData(), &existing) != 0 ||
                !S_ISSOCK(existing.st_mode)) {
                ::close(fd);
                return fail(EADDRINUSE,
                            answers ? QStringLiteral("another program answers on %1").arg(path)
                                    : QStringLiteral("%1 is there and is no socket").arg(path));
            }
            ::unlink(file.constData());
            failure = bindSocket() ? 0 : errno;
        }
        if (failure != 0) {
            ::close(fd);
            return fail(failure, systemErrorText(failure));
        }
    }
    struct stat bound {};
    if (::chmod(file.constData(), 0600) != 0 || ::stat(file.constData(), &bound) != 0 ||
        ::listen(fd, PosixAsyncSocketFactory::kListenBacklog) != 0) {
        const int failure = errno;
        ::unlink(file.constData());
        ::close(fd);
        return fail(failure, systemErrorText(failure));
    }
    localPath_ = file;
    localDevice_ = bound.st_dev;
    localInode_ = bound.st_ino;
    watch(AF_UNIX, fd);
    return true;
}

void PosixAsyncSocket::closeListener(int family) {
    for (auto listener = listeners_.begin(); listener != listeners_.end();) {
        if (listener->family != family) {
            ++listener;
            continue;
        }
        listener->notifier.reset();
        closeDescriptor(listener->fd);
        listener = listeners_.erase(listener);
    }
    if (family == AF_UNIX && !localPath_.isEmpty()) {
        // Only while the file is still the one this socket made: a later run may have put
        // its own there.
        struct stat now {};
        if (::stat(localPath_.constData(), &now) == 0 && now.st_dev == localDevice_ &&
            now.st_ino == localInode_) {
            ::unlink(localPath_.constData());
        }
        localPath_.clear();
    }
    if (!isListening(AF_INET) && !isListening(AF_INET6)) {
        listeningPort_ = 0;
    }
}

void PosixAsyncSocket::closeListeners() {
    if (acceptRetry_) {
        acceptRetry_->invalidate();
        acceptRetry_.reset();
    }
    for (const int family : {AF_INET, AF_INET6, AF_UNIX}) {
        closeListener(family);
    }
}

void PosixAsyncSocket::onAcceptable(int listeningFd) {
    const LifetimeToken lifetime = lifetime_.token();
    for (int accepted = 0; accepted < kAcceptsPerEvent; ++accepted) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listeningFd, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int failure = errno;
            if (failure == EAGAIN || failure == EWOULDBLOCK) {
                return;
            }
            if (failure == EMFILE || failure == ENFILE || failure == ENOBUFS || failure == ENOMEM) {
                pauseAccepting(failure);
                return;
            }
            // The connection went away before we took it (ECONNABORTED and the like): go on.
            continue;
        }
        auto socket =
            std::make_unique<PosixAsyncSocket>(runLoop_, delegate_, readBuffer_, fd, peer);
        PosixAsyncSocket* connection = socket.get();
        const LifetimeToken connectionLifetime = connection->lifetime_.token();
        delegate_.acceptedConnection(*this, std::move(socket));
        if (lifetime.ended()) {
            return;
        }
        if (!connectionLifetime.ended()) {
            connection->becomeReady();
            if (lifetime.ended()) {
                return;
            }
        }
    }
}

void PosixAsyncSocket::pauseAccepting(int errorNumber) {
    setAccepting(false);
    const Duration retryAfter = PosixAsyncSocketFactory::kAcceptRetry;
    acceptRetry_ = runLoop_.scheduleTimer(retryAfter, lifetime_.guard([this](Timer&) {
        acceptRetry_.reset();
        setAccepting(true);
    }),
                                          QVariant(), false);
    delegate_.acceptPaused(*this, systemError(errorNumber), retryAfter);
}

void PosixAsyncSocket::setAccepting(bool enabled) {
    for (Listener& listener : listeners_) {
        listener.notifier->setEnabled(enabled);
    }
}

void PosixAsyncSocket::becomeReady() {
    delegate_.connectionReady(*this, peer_.address, peer_.port);
}

void PosixAsyncSocket::setReading(bool reading) {
    if (notifier_) {
        notifier_->setEnabled(reading);
    }
}

void PosixAsyncSocket::onReadable() {
    if (fd_ < 0) {
        return;
    }
    ssize_t received = 0;
    do {
        received = ::read(fd_, readBuffer_->bytes.data(), static_cast<size_t>(kReadChunk));
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        const int failure = errno;
        if (failure != EAGAIN && failure != EWOULDBLOCK) {
            disconnect(systemError(failure));
        }
        return;
    }
    if (received == 0) {
        disconnect(std::nullopt);
        return;
    }
    delegate_.bytesRead(*this, QByteArrayView(readBuffer_->bytes.constData(), received));
}

void PosixAsyncSocket::disconnect(const std::optional<SocketError>& error) {
    const LifetimeToken lifetime = lifetime_.token();
    if (notifier_) {
        notifier_->setEnabled(false);
    }
    delegate_.willDisconnect(*this, error);
    if (lifetime.ended()) {
        return;
    }
    close();
}

void PosixAsyncSocket::close() {
    notifier_.reset();
    closeDescriptor(fd_);
}

bool PosixAsyncSocket::stillConnected() const {
    if (fd_ < 0) {
        return false;
    }
    if (credentials_) {
        return true;  // a local socket: its credentials stay its own, whatever the peer does
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    return getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state != TCP_CLOSE;
}

}  // namespace

PosixAsyncSocketFactory::PosixAsyncSocketFactory(RunLoop& runLoop)
    : runLoop_(runLoop), readBuffer_(std::make_shared<ReadBuffer>()) {}

PosixAsyncSocketFactory::~PosixAsyncSocketFactory() = default;

std::unique_ptr<AsyncSocket> PosixAsyncSocketFactory::createSocket(AsyncSocketDelegate& delegate) {
    return std::make_unique<PosixAsyncSocket>(runLoop_, delegate, readBuffer_);
}

}  // namespace pellora::platform
