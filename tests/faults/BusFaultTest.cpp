// The session bus goes away under the running service and a new one comes up at the same
// address: the service connects to it again and answers pellora-ctl, without leaking the
// descriptors of the old connections.

#include "tests/faults/FaultService.h"
#include "tests/faults/ProcessProbe.h"

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

const QString kGone = QStringLiteral("the session bus connection is gone");
const QString kBack = QStringLiteral("connected to the session bus at");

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
        // While the bus is away the service must not spin on reconnecting.
        const long long cpuBefore = cpuTimeMs(service.pid());
        QThread::msleep(1500);
        EXPECT_LT(cpuTimeMs(service.pid()) - cpuBefore, 200);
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
