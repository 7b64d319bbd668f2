#include "tools/ctl/CommandSender.h"

#include "platform/SystemError.h"

#include <QDeadlineTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pellora::ctl {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

SendResult failed(const QString& problem) {
    return {false, problem};
}

}  // namespace

SendResult sendCommandLines(uint16_t port, const QStringList& lines,
                            std::chrono::milliseconds closeTimeout) {
    const Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return failed(
            QStringLiteral("cannot make a socket: %1.").arg(platform::systemErrorText(errno)));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return failed(QStringLiteral("cannot connect to the command port 127.0.0.1:%1: %2. Is "
                                     "the listener started?")
                          .arg(port)
                          .arg(platform::systemErrorText(errno)));
    }
    QByteArray bytes;
    for (const QString& line : lines) {
        bytes += line.toUtf8() + '\n';
    }
    for (qsizetype sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(socket.get(), bytes.constData() + sent,
                                 static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return failed(QStringLiteral("the service closed the connection before it took "
                                         "every line: %1.")
                              .arg(platform::systemErrorText(errno)));
        }
        sent += n;
    }
    if (::shutdown(socket.get(), SHUT_WR) != 0) {
        return failed(QStringLiteral("cannot end the connection's sending: %1.")
                          .arg(platform::systemErrorText(errno)));
    }
    // The service never writes; its close comes as the end of the stream.
    QDeadlineTimer deadline(closeTimeout);
    char ignored[512];
    while (true) {
        pollfd watched{socket.get(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0 || deadline.hasExpired()) {
            return failed(QStringLiteral("the service did not close the connection within %1 "
                                         "s; the lines may not have been read.")
                              .arg(std::chrono::duration<double>(closeTimeout).count()));
        }
        const ssize_t n = ::recv(socket.get(), ignored, sizeof ignored, 0);
        if (n == 0) {
            return {true, QString()};
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            // A reset: the service refused the connection or dropped it unread.
            return failed(QStringLiteral("the service refused the connection or dropped it "
                                         "before reading every line: %1.")
                              .arg(platform::systemErrorText(errno)));
        }
    }
}

}  // namespace pellora::ctl
