/*
 * Delivers a batch of lines over a Unix stream socket and words each failure as a sentence for the
 * user. A call runs straight through: it checks the path, connects, sends all bytes, ends its
 * sending and waits for the other side to close. Only an orderly end of the stream counts as
 * delivered; each failure on the way returns at once.
 */
#include "tools/ctl/CommandSender.h"

#include "platform/SystemError.h"

#include <QDeadlineTimer>

#include <QFile>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellora::ctl {

namespace {

// Owns one descriptor and closes it on every return. Copies are forbidden because two owners would
// close the same number twice, the second time perhaps after it was given to something else. A
// negative number, from a failed socket(), is held but not closed.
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

SendResult sendCommandLines(const QString& socketPath, const QStringList& lines,
                            std::chrono::milliseconds closeTimeout) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(socketPath);
    // The name must leave room for the zero byte that ends it, which the zeroed `address`
    // supplies: with Linux's 108 bytes of sun_path, 107 are the most that fit.
    if (name.isEmpty() || static_cast<size_t>(name.size()) >= sizeof address.sun_path) {
        return failed(QStringLiteral("the command socket's path %1 is too long for a socket.")
                          .arg(socketPath));
    }
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    const Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return failed(
            QStringLiteral("cannot make a socket: %1.").arg(platform::systemErrorText(errno)));
    }
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return failed(QStringLiteral("cannot connect to the command socket %1: %2. Is the "
                                     "listener started?")
                          .arg(socketPath)
                          .arg(platform::systemErrorText(errno)));
    }
    QByteArray bytes;
    for (const QString& line : lines) {
        bytes += line.toUtf8() + '\n';
    }
    // send() may take only a part: if 4 of 10 bytes go out, the next round sends 6 from offset 4.
    // With no lines the loop is passed over.
    for (qsizetype sent = 0; sent < bytes.size();) {
        // Without MSG_NOSIGNAL a closed connection would raise SIGPIPE and end the program instead
        // of returning an error.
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
    // This gives the reader its end of input while the receiving side stays open for the wait
    // below.
    if (::shutdown(socket.get(), SHUT_WR) != 0) {
        return failed(QStringLiteral("cannot end the connection's sending: %1.")
                          .arg(platform::systemErrorText(errno)));
    }
    // The service never writes; its close comes as the end of the stream.
    QDeadlineTimer deadline(closeTimeout);
    char ignored[512];
    while (true) {
        pollfd watched{socket.get(), POLLIN, 0};
        // One deadline spans all rounds, so interruptions and stray bytes do not lengthen the
        // wait.
        const int ready = ::poll(&watched, 1, static_cast<int>(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0 || deadline.hasExpired()) {
            return failed(QStringLiteral("the service did not close the connection within %1 "
                                         "s; the lines may not have been read.")
                              .arg(std::chrono::duration<double>(closeTimeout).count()));
        }
        // Bytes that do arrive are dropped and the loop goes on; 0 means that the service has
        // closed.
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
