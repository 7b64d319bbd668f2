/*
 * Reports a service's state to the datagram socket whose address the service manager handed over.
 * The constructor turns that address into one connected, non-blocking descriptor; ready(),
 * status() and stopping() all go through send(), which does nothing while the descriptor is -1.
 * The last status line is kept so that repeating it costs no datagram.
 */
#include "platform/linux/systemd/SystemdNotifier.h"

#include <QtGlobal>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace pellora::platform {

namespace {

constexpr char kSocketVariable[] = "NOTIFY_SOCKET";

// A status line is one line: the protocol ends a value at a line feed.
QByteArray statusLine(const QString& status) {
    QByteArray line = status.toUtf8();
    line.replace('\n', ' ');
    return QByteArrayLiteral("STATUS=") + line;
}

}  // namespace

QByteArray SystemdNotifier::takeSocketFromEnvironment() {
    QByteArray address = qgetenv(kSocketVariable);
    qunsetenv(kSocketVariable);
    return address;
}

SystemdNotifier::SystemdNotifier(const QByteArray& socketAddress) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool abstract = socketAddress.startsWith('@');
    const bool path = socketAddress.startsWith('/');
    // An empty address starts with neither character and ends here too, leaving socket_ at -1.
    if ((!abstract && !path) ||
        static_cast<size_t>(socketAddress.size()) > sizeof address.sun_path) {
        return;
    }
    std::memcpy(address.sun_path, socketAddress.constData(),
                static_cast<size_t>(socketAddress.size()));
    if (abstract) {
        address.sun_path[0] = '\0';
    }
    // An abstract name is exactly its bytes, with no ending NUL, while a path counts one: "@abc"
    // gives the offset + 4, "/abc" the offset + 5. A path that fills sun_path would count one byte
    // too many, so connect() gets at most the structure's size.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                               static_cast<size_t>(socketAddress.size()) + (abstract ? 0 : 1));
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ >= 0 && ::connect(socket_, reinterpret_cast<sockaddr*>(&address),
                                  std::min<socklen_t>(length, sizeof address)) != 0) {
        ::close(socket_);
        socket_ = -1;
    }
}

SystemdNotifier::~SystemdNotifier() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

void SystemdNotifier::ready(const QString& status) {
    // Kept here as well, so that a status() with the same text right afterwards sends nothing.
    lastStatus_ = statusLine(status);
    send(QByteArrayLiteral("READY=1\n") + lastStatus_);
}

void SystemdNotifier::status(const QString& status) {
    QByteArray line = statusLine(status);
    if (line == lastStatus_) {
        return;
    }
    lastStatus_ = std::move(line);
    send(lastStatus_);
}

void SystemdNotifier::stopping() {
    send(QByteArrayLiteral("STOPPING=1"));
}

void SystemdNotifier::send(const QByteArray& message) {
    if (socket_ < 0) {
        return;
    }
    // The manager reads its socket at once; a datagram that does not fit now is a status
    // line lost, never a wait of the service.
    static_cast<void>(::send(socket_, message.constData(), static_cast<size_t>(message.size()),
                             MSG_DONTWAIT | MSG_NOSIGNAL));
}

}  // namespace pellora::platform
