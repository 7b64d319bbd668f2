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
#include <unordered_set>
#include <vector>

namespace pellora::platform {

namespace {

// Bytes read from the kernel per readable event.
constexpr qsizetype kReadChunk = 16 * 1024;
// Connections accepted per readable event, so that one busy listener cannot starve the rest.
constexpr int kAcceptsPerEvent = 64;
// Lines one connection delivers per pass of the loop, for the same reason.
constexpr int kLinesPerPass = 64;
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

class PosixAsyncSocket;

}  // namespace

// The memory that unfinished lines take over all connections of one factory, and the one
// buffer every read goes through before its bytes are kept.
struct HeldBytes {
    explicit HeldBytes(qsizetype limit) : limit(limit), scratch(kReadChunk, Qt::Uninitialized) {}
    qsizetype limit;
    qsizetype total = 0;
    std::unordered_set<PosixAsyncSocket*> connections;
    QByteArray scratch;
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
                     std::shared_ptr<HeldBytes> held)
        : runLoop_(runLoop), delegate_(delegate), held_(std::move(held)) {}

    // An accepted connection.
    PosixAsyncSocket(RunLoop& runLoop, AsyncSocketDelegate& delegate,
                     std::shared_ptr<HeldBytes> held, int fd, const sockaddr_storage& peer)
        : runLoop_(runLoop),
          delegate_(delegate),
          held_(std::move(held)),
          fd_(fd),
          peer_(endpointOf(peer)) {
        held_->connections.insert(this);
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
        held_->connections.erase(this);
    }

    PortListening acceptOnPort(uint16_t port) override;
    bool acceptOnPath(const QString& path, SocketError* error) override;
    uint16_t listeningPort() const override { return listeningPort_; }
    SocketEndpoint localEndpoint() const override { return local_; }
    SocketEndpoint peerEndpoint() const override { return peer_; }
    std::optional<PeerCredentials> peerCredentials() const override { return credentials_; }
    bool stillConnected() const override;
    void readToTerminator(const QByteArray& terminator,
                          std::optional<std::chrono::nanoseconds> timeLimit, int64_t tag,
                          qsizetype maxLength) override;
    void close() override;

    // Tells the delegate that the new connection can be read, then serves what it queued.
    void becomeReady();

private:
    struct PendingRead {
        QByteArray terminator;
        std::optional<std::chrono::nanoseconds> timeLimit;
        int64_t tag;
        qsizetype maxLength;
    };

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
    void pump();
    void schedulePump();
    qsizetype findTerminator();
    void disconnect(const std::optional<SocketError>& error);
    void updateNotifier();
    void cancelTimer();
    // Brings this connection's share of the held bytes up to date with its buffer.
    void noteHeldBytes();
    // While all connections together hold more than the limit, closes the one holding the
    // most. False when that was this socket and it is gone.
    bool keepHeldBytesInLimit();

    RunLoop& runLoop_;
    AsyncSocketDelegate& delegate_;
    std::shared_ptr<HeldBytes> held_;
    qsizetype heldBytes_ = 0;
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
    std::optional<PendingRead> read_;
    std::shared_ptr<Timer> readTimer_;
    QByteArray buffer_;
    qsizetype consumed_ = 0;  // bytes of buffer_ already delivered
    qsizetype scanned_ = 0;   // bytes of buffer_ known to hold no terminator
    bool endOfStream_ = false;
    bool dispatching_ = false;
    bool pumpScheduled_ = false;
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
        auto socket = std::make_unique<PosixAsyncSocket>(runLoop_, delegate_, held_, fd, peer);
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
    const LifetimeToken lifetime = lifetime_.token();
    dispatching_ = true;
    delegate_.connectionReady(*this, peer_.address, peer_.port);
    if (lifetime.ended()) {
        return;
    }
    dispatching_ = false;
    pump();
}

void PosixAsyncSocket::readToTerminator(const QByteArray& terminator,
                                        std::optional<std::chrono::nanoseconds> timeLimit,
                                        int64_t tag, qsizetype maxLength) {
    if (fd_ < 0 || terminator.isEmpty()) {
        return;
    }
    cancelTimer();
    read_ = PendingRead{terminator, timeLimit, tag, maxLength};
    scanned_ = consumed_;
    if (!dispatching_) {
        schedulePump();
    }
}

void PosixAsyncSocket::schedulePump() {
    if (pumpScheduled_) {
        return;
    }
    pumpScheduled_ = true;
    runLoop_.callLater(Duration::zero(), lifetime_.guard([this] {
        pumpScheduled_ = false;
        pump();
    }));
}

qsizetype PosixAsyncSocket::findTerminator() {
    const QByteArray& terminator = read_->terminator;
    const qsizetype from = std::max(consumed_, scanned_ - (terminator.size() - 1));
    const qsizetype found = terminator.size() == 1 ? buffer_.indexOf(terminator[0], from)
                                                   : buffer_.indexOf(terminator, from);
    scanned_ = found >= 0 ? found : buffer_.size();
    return found;
}

// Delivers every line the buffer holds for as long as the delegate queues reads, then waits.
void PosixAsyncSocket::pump() {
    const LifetimeToken lifetime = lifetime_.token();
    dispatching_ = true;
    int delivered = 0;
    while (read_ && fd_ >= 0) {
        const qsizetype found = findTerminator();
        // Checked on every pass, whether or not the line's end has come: a line never gets
        // past its limit because it came in one piece with its terminator. Until its end comes,
        // the line is at least one byte longer than what is held of it.
        const qsizetype shortest = found >= 0 ? found + read_->terminator.size() - consumed_
                                              : buffer_.size() - consumed_ + (endOfStream_ ? 0 : 1);
        if (shortest > read_->maxLength) {
            disconnect(
                SocketError{socket_error::kReadTooLong,
                            QStringLiteral("Read operation exceeded its maximum length of %1 bytes")
                                .arg(read_->maxLength)});
            return;
        }
        if (found >= 0) {
            const qsizetype end = found + read_->terminator.size();
            const QByteArray line(buffer_.constData() + consumed_, end - consumed_);
            const int64_t tag = read_->tag;
            consumed_ = end;
            scanned_ = end;
            read_.reset();
            cancelTimer();
            delegate_.lineRead(*this, line, tag);
            if (lifetime.ended()) {
                return;
            }
            if (++delivered == kLinesPerPass && read_) {
                // Everything else the loop serves gets its turn first: the rest waits for the
                // next pass, and nothing more is read meanwhile, so the peer waits for room.
                dispatching_ = false;
                notifier_->setEnabled(false);
                schedulePump();
                return;
            }
            continue;
        }
        if (endOfStream_) {
            disconnect(std::nullopt);
            return;
        }
        break;
    }
    dispatching_ = false;
    if (consumed_ == buffer_.size()) {
        // An idle connection holds no buffer.
        buffer_ = QByteArray();
        consumed_ = 0;
        scanned_ = 0;
        noteHeldBytes();
    }
    if (read_ && !readTimer_ && read_->timeLimit) {
        readTimer_ = runLoop_.scheduleTimer(*read_->timeLimit, lifetime_.guard([this](Timer&) {
            readTimer_.reset();
            disconnect(SocketError{socket_error::kReadTimedOut,
                                   QStringLiteral("Read operation timed out")});
        }),
                                            QVariant(), false);
    }
    updateNotifier();
}

void PosixAsyncSocket::onReadable() {
    if (fd_ < 0 || endOfStream_) {
        return;
    }
    if (consumed_ > 0) {
        buffer_.remove(0, consumed_);
        scanned_ -= consumed_;
        consumed_ = 0;
    }
    ssize_t received = 0;
    do {
        received = ::read(fd_, held_->scratch.data(), static_cast<size_t>(kReadChunk));
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        const int failure = errno;
        if (failure != EAGAIN && failure != EWOULDBLOCK) {
            disconnect(systemError(failure));
        }
        return;
    }
    if (received == 0) {
        endOfStream_ = true;
    } else {
        // Only what arrived is kept, so that a connection holds no more than its bytes.
        buffer_.append(held_->scratch.constData(), received);
        noteHeldBytes();
        if (!keepHeldBytesInLimit()) {
            return;
        }
    }
    pump();
}

void PosixAsyncSocket::noteHeldBytes() {
    const qsizetype now = buffer_.capacity();
    held_->total += now - heldBytes_;
    heldBytes_ = now;
}

bool PosixAsyncSocket::keepHeldBytesInLimit() {
    const LifetimeToken lifetime = lifetime_.token();
    while (held_->total > held_->limit) {
        PosixAsyncSocket* largest = nullptr;
        for (PosixAsyncSocket* connection : held_->connections) {
            if (largest == nullptr || connection->heldBytes_ > largest->heldBytes_) {
                largest = connection;
            }
        }
        if (largest == nullptr || largest->heldBytes_ == 0) {
            break;
        }
        largest->disconnect(SocketError{
            socket_error::kHeldBytesLimit,
            QStringLiteral("Unfinished lines of all connections exceeded %1 bytes; this "
                           "connection held the most, %2 bytes")
                .arg(held_->limit)
                .arg(largest->heldBytes_)});
        if (lifetime.ended()) {
            return false;
        }
    }
    return fd_ >= 0;
}

void PosixAsyncSocket::disconnect(const std::optional<SocketError>& error) {
    const LifetimeToken lifetime = lifetime_.token();
    read_.reset();
    cancelTimer();
    if (notifier_) {
        notifier_->setEnabled(false);
    }
    dispatching_ = true;
    delegate_.willDisconnect(*this, error);
    if (lifetime.ended()) {
        return;
    }
    dispatching_ = false;
    close();
}

void PosixAsyncSocket::close() {
    read_.reset();
    cancelTimer();
    notifier_.reset();
    closeDescriptor(fd_);
    buffer_ = QByteArray();
    consumed_ = 0;
    scanned_ = 0;
    noteHeldBytes();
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

void PosixAsyncSocket::updateNotifier() {
    if (notifier_) {
        notifier_->setEnabled(fd_ >= 0 && read_.has_value() && !endOfStream_);
    }
}

void PosixAsyncSocket::cancelTimer() {
    if (readTimer_) {
        readTimer_->invalidate();
        readTimer_.reset();
    }
}

}  // namespace

PosixAsyncSocketFactory::PosixAsyncSocketFactory(RunLoop& runLoop, qsizetype heldBytesLimit)
    : runLoop_(runLoop), held_(std::make_shared<HeldBytes>(heldBytesLimit)) {}

PosixAsyncSocketFactory::~PosixAsyncSocketFactory() = default;

std::unique_ptr<AsyncSocket> PosixAsyncSocketFactory::createSocket(AsyncSocketDelegate& delegate) {
    return std::make_unique<PosixAsyncSocket>(runLoop_, delegate, held_);
}

}  // namespace pellora::platform
