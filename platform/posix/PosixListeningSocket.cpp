/*
 * Opens TCP listeners for IPv4 and IPv6 on one shared port, and a local socket bound to a file,
 * then accepts their connections and hands them to the delegate. Each open descriptor goes through
 * watch into listeners_, whose notifier calls onAcceptable when a connection waits. That accepts
 * in a loop, gives the connection to the delegate and only then makes it ready. When descriptors
 * or memory run out, every listener is paused until the retry timer fires. The delegate may
 * destroy this socket inside a callback, so lifetime tokens are checked before members are touched
 * again.
 */
#include "platform/posix/PosixListeningSocket.h"

#include "platform/RunLoop.h"
#include "platform/SystemError.h"
#include "platform/posix/PosixAsyncSocket.h"
#include "platform/posix/PosixConnection.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pellora::platform {

namespace {

// Connections accepted per readable event, so that one busy listener cannot starve the rest.
constexpr int kAcceptsPerEvent = 64;
// Attempts to find a port free on both IPv4 and IPv6 when the system chooses it.
constexpr int kChosenPortAttempts = 8;

void closeDescriptor(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

PosixListeningSocket::PosixListeningSocket(RunLoop& runLoop, AsyncSocketDelegate& delegate,
                                           std::shared_ptr<ReadBuffer> buffer)
    : runLoop_(runLoop), delegate_(delegate), readBuffer_(std::move(buffer)) {}

// The lifetime ends first, so that the guarded retry callback can no longer reach a socket that is
// being taken apart.
PosixListeningSocket::~PosixListeningSocket() {
    lifetime_.end();
    closeListeners();
}

// Opens one TCP listener on every address of `family`. True means nothing went wrong, not that a
// listener was added: an IPv6 listener the computer cannot have also counts as success. `error` is
// written only when the result is false.
bool PosixListeningSocket::listenOn(int family, uint16_t port, SocketError* error) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (family == AF_INET6 && errno == EAFNOSUPPORT) {
            return true;  // no IPv6 on this computer: IPv4 alone is every address there is
        }
        *error = socketErrorOf(errno);
        return false;
    }
    // Lets a restarted program bind its port again while connections of the earlier run still
    // linger in TIME_WAIT.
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
        // Saved before close, which may change errno.
        const int failure = errno;
        ::close(fd);
        if (family == AF_INET6 && failure == EADDRNOTAVAIL) {
            return true;  // IPv6 present but without any address
        }
        *error = socketErrorOf(failure);
        return false;
    }
    // The first listener settles the port for both families. With port 0 the system picks one, say
    // 49731, and only getsockname tells which; the IPv6 listener opened next is then asked for
    // 49731 as well.
    if (listeningPort_ == 0) {
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
        listeningPort_ = endpointOf(bound).port;
    }
    watch(family, fd);
    return true;
}

// Takes over `fd`, which closeListener closes later. The notifier reports on the thread that calls
// this.
void PosixListeningSocket::watch(int family, int fd) {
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

bool PosixListeningSocket::isListening(int family) const {
    return std::any_of(listeners_.begin(), listeners_.end(),
                       [family](const Listener& listener) { return listener.family == family; });
}

// Listens on the families that do not listen yet and reports each one's failure separately, so
// that one family can serve while the other fails. Families already listening are left alone,
// which makes a repeated call a way to retry the missing one.
PortListening PosixListeningSocket::acceptOnPort(uint16_t port) {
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
            // Only a port in use is worth another attempt, since a new choice may avoid it. After
            // any other failure IPv4 goes on listening alone and the IPv6 error is returned.
            if (failure.code != EADDRINUSE) {
                outcome.ipv6 = failure;
                return outcome;
            }
            // With neither family listening this also sets listeningPort_ back to 0. Without that,
            // the next attempt would not read the newly chosen port and IPv6 would be tried on the
            // old one.
            closeListener(AF_INET);
        }
    }
    // A family that is missing takes the port the other one listens on.
    for (const int family : {AF_INET, AF_INET6}) {
        if (isListening(family)) {
            continue;
        }
        // A port already settled wins over the one asked for: if IPv4 listens on 8080, IPv6 gets
        // 8080 whatever `port` says.
        if (!listenOn(family, listeningPort_ != 0 ? listeningPort_ : port, &failure)) {
            (family == AF_INET ? outcome.ipv4 : outcome.ipv6) = failure;
        }
    }
    return outcome;
}

// Makes the private folder, binds the socket file in it, replaces a file left by an earlier run,
// and listens. With a local listener already open it succeeds without doing anything. `error` may
// be null.
bool PosixListeningSocket::acceptOnPath(const QString& path, SocketError* error) {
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
    // The name must leave room for its closing zero byte, which the zeroed address supplies. Where
    // sun_path has 108 bytes, as on Linux, 107 fit and 108 are refused.
    if (file.isEmpty() || static_cast<size_t>(file.size()) >= sizeof address.sun_path) {
        return fail(ENAMETOOLONG, systemErrorText(ENAMETOOLONG));
    }
    std::memcpy(address.sun_path, file.constData(), static_cast<size_t>(file.size()));

    // The folder keeps everybody else away from the socket: it is this user's alone. Opened
    // without following a link, so that what is checked is what holds the socket.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).path());
    // Makes the last folder only; a missing parent fails with ENOENT. A folder that exists already
    // goes on to the checks of owner and mode.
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
    // The mask takes in the set-id and sticky bits too, so 0750 and 02700 both go through fchmod,
    // while exactly 0700 is left as it is.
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
            // EAGAIN from a non-blocking connect to a local socket means that its queue is full,
            // so a program does listen there. A refused connection means that nobody does.
            const bool answers =
                probe >= 0 && (::connect(probe, reinterpret_cast<const sockaddr*>(&address),
                                         sizeof address) == 0 ||
                               errno == EAGAIN);
            if (probe >= 0) {
                ::close(probe);
            }
            struct stat existing {};
            // Only a socket that nobody answers on is removed. An ordinary file or a link at the
            // path stays, because lstat looks at the link itself and not at its target.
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
    // The mode is narrowed before listen, since nobody can connect until then. The stat here gives
    // the device and inode by which closeListener later knows the file as its own.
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

void PosixListeningSocket::closeListener(int family) {
    for (auto listener = listeners_.begin(); listener != listeners_.end();) {
        if (listener->family != family) {
            ++listener;
            continue;
        }
        // The notifier goes before the descriptor it watches: once closed, the same number may be
        // given to an unrelated file.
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
    // The port is forgotten only with the last TCP listener, so that a family opened again
    // meanwhile joins the other on the same port.
    if (!isListening(AF_INET) && !isListening(AF_INET6)) {
        listeningPort_ = 0;
    }
}

void PosixListeningSocket::closeListeners() {
    // The timer is dropped first, so that it cannot fire later and listeners opened afterwards do
    // not start out paused.
    if (acceptRetry_) {
        acceptRetry_->invalidate();
        acceptRetry_.reset();
    }
    for (const int family : {AF_INET, AF_INET6, AF_UNIX}) {
        closeListener(family);
    }
}

// Accepts until the queue is empty or the limit for one event is reached. Connections beyond the
// limit keep the descriptor readable, so the event loop calls again for them.
void PosixListeningSocket::onAcceptable(int listeningFd) {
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
        auto socket = std::make_unique<PosixConnection>(delegate_, readBuffer_, fd, peer);
        PosixConnection* connection = socket.get();
        // The token is taken before ownership passes to the delegate, which may destroy the
        // connection at once. The raw pointer is used only while the token says that the
        // connection still lives.
        const LifetimeToken connectionLifetime = connection->lifetimeToken();
        delegate_.acceptedConnection(*this, std::move(socket));
        if (lifetime.ended()) {
            return;
        }
        if (!connectionLifetime.ended()) {
            // Comes after the delegate has received the connection, so that it knows the
            // connection before anything is reported about it. This call may destroy the listening
            // socket too, hence the second check.
            connection->becomeReady();
            if (lifetime.ended()) {
                return;
            }
        }
    }
}

void PosixListeningSocket::pauseAccepting(int errorNumber) {
    // The waiting connections keep the descriptors readable, so notifiers left enabled would fire
    // again and again without any accept succeeding.
    setAccepting(false);
    const Duration retryAfter = PosixAsyncSocketFactory::kAcceptRetry;
    // A single shot. The timer is cleared before accepting resumes, because watch takes a set
    // acceptRetry_ as a sign that the pause still lasts.
    acceptRetry_ = runLoop_.scheduleTimer(retryAfter, lifetime_.guard([this](Timer&) {
        acceptRetry_.reset();
        setAccepting(true);
    }),
                                          QVariant(), false);
    // Told last, with the pause fully set up: the delegate may destroy this socket here, and
    // nothing afterwards touches a member.
    delegate_.acceptPaused(*this, socketErrorOf(errorNumber), retryAfter);
}

void PosixListeningSocket::setAccepting(bool enabled) {
    for (Listener& listener : listeners_) {
        listener.notifier->setEnabled(enabled);
    }
}

}  // namespace pellora::platform
