// systemd's notification protocol, received on a datagram socket of the test as the service
// manager receives it.

#include "platform/linux/systemd/SystemdNotifier.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace pellora::platform {
namespace {

// The manager's end: a datagram socket bound at a path, or at an abstract name ("@name").
class ManagerSocket {
public:
    explicit ManagerSocket(const QByteArray& address) : address_(address) {
        sockaddr_un bound{};
        bound.sun_family = AF_UNIX;
        // Copied by length, not as a string. An abstract name starts with a zero byte, which the
        // leading "@" stands for and is overwritten with below.
        std::memcpy(bound.sun_path, address.constData(), static_cast<size_t>(address.size()));
        const bool abstract = address.startsWith('@');
        if (abstract) {
            bound.sun_path[0] = '\0';
        }
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Each byte within the length belongs to an abstract name, so a terminator counted in
        // would change the name. For "@abc" the length is the offset plus 4; for the path "/abc"
        // it is the offset plus 5, with the terminator.
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                   static_cast<size_t>(address.size()) + (abstract ? 0 : 1));
        // A constructor cannot use ASSERT, so the result is kept for the test to check through
        // bound().
        bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&bound), length) == 0;
    }
    ~ManagerSocket() { ::close(socket_); }

    bool bound() const { return bound_; }
    // The next datagram, or nothing within a second.
    QByteArray receive() const {
        pollfd waiting{socket_, POLLIN, 0};
        if (::poll(&waiting, 1, 1000) != 1) {
            return {};
        }
        char buffer[4096];
        // One call takes one whole datagram, so messages never run together and each can be
        // compared exactly.
        const ssize_t count = ::recv(socket_, buffer, sizeof buffer, 0);
        return count > 0 ? QByteArray(buffer, count) : QByteArray();
    }
    // Whether a datagram is waiting.
    bool pending() const {
        // A timeout of zero only looks and does not wait.
        pollfd waiting{socket_, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    }

private:
    QByteArray address_;
    int socket_ = -1;
    bool bound_ = false;
};

TEST(SystemdNotifier, ReadyStatusAndStoppingReachTheSocketAtAPathOrAnAbstractName) {
    const QTemporaryDir dir;
    // Abstract names have no folder to keep them apart, so a random part stops test runs at the
    // same time from colliding.
    const QByteArray abstract =
        "@pellora-notify-test-" + QUuid::createUuid().toString(QUuid::Id128).toLatin1();
    for (const QByteArray& address :
         {QFile::encodeName(dir.filePath(QStringLiteral("notify"))), abstract}) {
        // Bound before the notifier is made, because a datagram socket can connect only to an
        // address that already exists.
        const ManagerSocket manager(address);
        ASSERT_TRUE(manager.bound()) << address.constData();
        SystemdNotifier notifier(address);
        ASSERT_TRUE(notifier.connected());

        notifier.status(QStringLiteral("Listener: starting"));
        notifier.ready(QStringLiteral("Listener: started"));
        // The same line again tells the manager nothing new, and is not sent.
        notifier.status(QStringLiteral("Listener: started"));
        // A line break separates assignments in this protocol, so one inside a status has to
        // become a space, or "lines" would be read as an assignment of its own.
        notifier.status(QStringLiteral("two\nlines"));
        notifier.stopping();

        // The socket queues the datagrams in order, so all can be sent first and read afterwards.
        // Five calls give four messages, as the repeated status is dropped; pending() then shows
        // that no fifth one follows.
        EXPECT_EQ(manager.receive(), QByteArray("STATUS=Listener: starting"));
        EXPECT_EQ(manager.receive(), QByteArray("READY=1\nSTATUS=Listener: started"));
        EXPECT_EQ(manager.receive(), QByteArray("STATUS=two lines"));
        EXPECT_EQ(manager.receive(), QByteArray("STOPPING=1"));
        EXPECT_FALSE(manager.pending());
    }
}

TEST(SystemdNotifier, WithoutAUsableSocketNobodyIsToldAndNothingFails) {
    const QTemporaryDir dir;
    for (const QByteArray& address :
         {QByteArray(), QByteArray("relative/path"),
          QFile::encodeName(dir.filePath(QStringLiteral("nobody-listens")))}) {
        SystemdNotifier notifier(address);
        EXPECT_FALSE(notifier.connected()) << address.constData();
        // Without a connection these calls must simply return.
        notifier.ready(QStringLiteral("Listener: started"));
        notifier.stopping();
    }
}

TEST(SystemdNotifier, TheSocketIsTakenOutOfTheEnvironment) {
    ::setenv("NOTIFY_SOCKET", "/run/user/1000/systemd/notify", 1);
    EXPECT_EQ(SystemdNotifier::takeSocketFromEnvironment(),
              QByteArray("/run/user/1000/systemd/notify"));
    // Removed as well as read, so processes started later do not inherit it. A second take
    // therefore finds nothing.
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(SystemdNotifier::takeSocketFromEnvironment(), QByteArray());
}

}  // namespace
}  // namespace pellora::platform
