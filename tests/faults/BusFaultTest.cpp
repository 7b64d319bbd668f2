// The session bus goes away under the running service and a new one comes up at the same
// address: the service connects to it again and answers pellora-ctl, without leaking the
// descriptors of the old connections.

#include "tests/faults/FaultService.h"
#include "tests/faults/ProcessProbe.h"

#include <QDeadlineTimer>
#include <QFile>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace pellora::testing {
namespace {

const QString kGone = QStringLiteral("the session bus connection is gone");
const QString kBack = QStringLiteral("connected to the session bus at");

// Stands in for the bus at its socket while the bus is away and counts the connections made
// to it: each is closed at once, so that every try to connect again fails as it would with no
// bus. Counts from the first try (awaited up to `firstTryMs`) for `thenMs` more; -1 when the
// socket could not be put in place or no try came.
int triesToConnect(const QString& address, int firstTryMs, int thenMs) {
    const QByteArray path = QFile::encodeName(address.mid(address.indexOf(u'=') + 1));
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    if (!address.startsWith(QStringLiteral("unix:path=")) ||
        static_cast<size_t>(path.size()) >= sizeof socketAddress.sun_path) {
        return -1;
    }
    std::copy(path.begin(), path.end(), socketAddress.sun_path);
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listening, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
        ::listen(listening, 16) != 0) {
        ::close(listening);
        return -1;
    }
    int tries = 0;
    QDeadlineTimer deadline(firstTryMs);
    while (!deadline.hasExpired()) {
        pollfd waiting{listening, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(deadline.remainingTime())) <= 0) {
            continue;
        }
        const int tried = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (tried >= 0) {
            ::close(tried);
            if (tries++ == 0) {
                deadline.setRemainingTime(thenMs);
            }
        }
    }
    ::close(listening);
    ::unlink(path.constData());
    return tries > 0 ? tries : -1;
}

TEST(BusFaults, TheServiceAnswersAgainOnANewBusAtTheSameAddress) {
    FaultService service;
    ASSERT_TRUE(service.bus.isRunning());
    service.home.writeSettings(idleSettings());
    ASSERT_TRUE(service.start());
    ASSERT_EQ(service.ctl({QStringLiteral("status")}).output, kIdleStatus);
    const int descriptors = openDescriptors(service.pid());

    for (int round = 1; round <= 2; ++round) {
        service.bus.stop();
        ASSERT_TRUE(service.server->waitForLines(kGone, round, 5000)) << "round " << round;
        // While the bus is away the service tries again and again, but backs off instead of
        // spinning: 0.5 s after the loss, then 1 s after that, then 2 s...
        const int tries = triesToConnect(service.bus.address(), 5000, 1500);
        EXPECT_GE(tries, 1) << "round " << round;
        EXPECT_LE(tries, 3) << "round " << round << ": tries to connect within 1.5 s";
        ASSERT_TRUE(service.bus.start()) << "no new bus at " << service.bus.address().toStdString();
        ASSERT_TRUE(service.server->waitForLines(kBack, round, 15000))
            << "round " << round << ", exit code " << service.server->exitCode() << "\n"
            << service.server->messages().join('\n').toStdString();
        const CtlResult status = service.ctl({QStringLiteral("status")});
        EXPECT_EQ(status.exitCode, 0) << status.errors.toStdString();
        EXPECT_EQ(status.output, kIdleStatus);
        // The old connection is closed by the bus thread, a moment later.
        EXPECT_TRUE(
            service.waitUntil([&] { return openDescriptors(service.pid()) <= descriptors; }, 3000))
            << "round " << round << ": " << openDescriptors(service.pid()) << " descriptors, "
            << descriptors << " before";
    }
    EXPECT_EQ(service.server->messages().filter(kGone).size(), 2);
    EXPECT_TRUE(service.terminate());
}

}  // namespace
}  // namespace pellora::testing
