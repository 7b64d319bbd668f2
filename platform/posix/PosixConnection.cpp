/*
 * Turns readiness of an accepted socket into delegate calls. While reading is on, the notifier
 * triggers one read into the shared buffer, and the bytes go to the delegate; end of stream or a
 * read error leads to willDisconnect and then to closing. The delegate may destroy the connection
 * inside a callback, so members are not touched after one unless the lifetime token says that the
 * object still exists.
 */
#include "platform/posix/PosixConnection.h"

#include "platform/SystemError.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>

namespace pellora::platform {

SocketError socketErrorOf(int errorNumber) {
    return SocketError{errorNumber, systemErrorText(errorNumber)};
}

// Ports arrive in network byte order: the bytes 0x1F 0x90 become 8080. A family other than IPv4 or
// IPv6, such as a local socket, gives an empty endpoint.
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

PosixConnection::PosixConnection(AsyncSocketDelegate& delegate, std::shared_ptr<ReadBuffer> buffer,
                                 int fd, const sockaddr_storage& peer)
    : delegate_(delegate), readBuffer_(std::move(buffer)), fd_(fd), peer_(endpointOf(peer)) {
    // Credentials are filled in for local sockets and stay empty for the rest; stillConnected uses
    // their presence to tell the two kinds apart.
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
    // A new QSocketNotifier starts enabled; without this line, bytes could be delivered before
    // setReading(true).
    notifier_->setEnabled(false);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { onReadable(); });
}

PosixConnection::~PosixConnection() {
    lifetime_.end();
    close();
}

PortListening PosixConnection::acceptOnPort(uint16_t /*port*/) {
    return PortListening{socketErrorOf(EOPNOTSUPP), socketErrorOf(EOPNOTSUPP)};
}

bool PosixConnection::acceptOnPath(const QString& /*path*/, SocketError* error) {
    if (error != nullptr) {
        *error = socketErrorOf(EOPNOTSUPP);
    }
    return false;
}

void PosixConnection::becomeReady() {
    delegate_.connectionReady(*this, peer_.address, peer_.port);
}

void PosixConnection::setReading(bool reading) {
    if (notifier_) {
        notifier_->setEnabled(reading);
    }
}

void PosixConnection::onReadable() {
    if (fd_ < 0) {
        return;
    }
    ssize_t received = 0;
    do {
        received = ::read(fd_, readBuffer_->bytes.data(), static_cast<size_t>(kReadChunk));
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        const int failure = errno;
        // Nothing to read after all is no failure: the connection stays open and waits for the
        // next event.
        if (failure != EAGAIN && failure != EWOULDBLOCK) {
            disconnect(socketErrorOf(failure));
        }
        return;
    }
    if (received == 0) {
        disconnect(std::nullopt);
        return;
    }
    // The view points into the buffer that other connections also read into, so the delegate has
    // to copy what it wants to keep beyond this call. More waiting data makes the notifier fire
    // again.
    delegate_.bytesRead(*this, QByteArrayView(readBuffer_->bytes.constData(), received));
}

void PosixConnection::disconnect(const std::optional<SocketError>& error) {
    // Taken before the callback, because afterwards lifetime_ itself may be gone.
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

void PosixConnection::close() {
    // The notifier goes first, so it does not watch a closed number that the system may hand out
    // again. Later calls find fd_ at -1 and do nothing.
    notifier_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool PosixConnection::stillConnected() const {
    if (fd_ < 0) {
        return false;
    }
    if (credentials_) {
        return true;  // a local socket: its credentials stay its own, whatever the peer does
    }
    // The kernel's own state is asked because a reset may not have been read yet. A peer that has
    // merely finished sending is not in TCP_CLOSE and still counts as connected.
    tcp_info info{};
    socklen_t length = sizeof info;
    return getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state != TCP_CLOSE;
}

}  // namespace pellora::platform
