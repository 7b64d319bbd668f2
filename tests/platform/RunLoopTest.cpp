#include "platform/posix/QtRunLoop.h"
#include "tests/support/ManualRunLoop.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <vector>

namespace pellora::platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualRunLoop, DelayedCallRunsOnceNoEarlierThanItsDelay) {
    ManualRunLoop loop;
    int calls = 0;
    bool modeInside = false;
    loop.callLater(2s, [&] {
        ++calls;
        modeInside = loop.hasCurrentMode();
    });
    EXPECT_FALSE(loop.hasCurrentMode());
    loop.advance(1999ms);
    EXPECT_EQ(calls, 0);
    loop.advance(1ms);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(modeInside);
    loop.advance(100s);
    EXPECT_EQ(calls, 1);
}

TEST(ManualRunLoop, DueItemsRunInOrderOfDueTimeThenScheduling) {
    ManualRunLoop loop;
    std::vector<int> order;
    loop.callLater(3s, [&] { order.push_back(3); });
    loop.callLater(1s, [&] { order.push_back(1); });
    loop.callLater(1s, [&] { order.push_back(2); });
    auto timer = loop.scheduleTimer(
        2s, [&](Timer&) { order.push_back(20); }, {}, false);
    loop.advance(10s);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 20, 3}));
}

TEST(ManualRunLoop, RepeatingTimerFiresEveryIntervalUntilEnded) {
    ManualRunLoop loop;
    std::vector<Duration> firings;
    auto timer = loop.scheduleTimer(
        30s, [&](Timer&) { firings.push_back(loop.elapsed()); }, {}, true);
    loop.advance(95s);
    EXPECT_EQ(firings, (std::vector<Duration>{30s, 60s, 90s}));
    timer->invalidate();
    timer->invalidate();
    loop.advance(100s);
    EXPECT_EQ(firings.size(), 3u);
    EXPECT_FALSE(timer->isValid());
}

TEST(ManualRunLoop, SetNextFireMovesOnlyTheNextFiring) {
    ManualRunLoop loop;
    std::vector<Duration> firings;
    auto timer = loop.scheduleTimer(
        30s, [&](Timer&) { firings.push_back(loop.elapsed()); }, {}, true);
    timer->setNextFire(2s);
    loop.advance(63s);
    EXPECT_EQ(firings, (std::vector<Duration>{2s, 32s, 62s}));
}

TEST(ManualRunLoop, FireNowKeepsRepeatingScheduleAndEndsOneShot) {
    ManualRunLoop loop;
    int repeating = 0;
    int oneShot = 0;
    auto keep = loop.scheduleTimer(
        5s, [&](Timer&) { ++repeating; }, {}, true);
    auto once = loop.scheduleTimer(
        5s, [&](Timer&) { ++oneShot; }, QStringLiteral("auth"), false);
    loop.advance(1s);
    keep->fire();
    once->fire();
    EXPECT_EQ(repeating, 1);
    EXPECT_EQ(oneShot, 1);
    EXPECT_FALSE(once->isValid());
    once->fire();
    EXPECT_EQ(oneShot, 1);
    EXPECT_EQ(once->userInfo().toString(), QStringLiteral("auth"));
    loop.advance(4s);
    EXPECT_EQ(repeating, 2);
    EXPECT_EQ(oneShot, 1);
}

TEST(ManualRunLoop, OverdueTimerFiresOnceThenKeepsItsPhase) {
    ManualRunLoop loop;
    std::vector<Duration> firings;
    auto timer = loop.scheduleTimer(
        5s, [&](Timer&) { firings.push_back(loop.elapsed()); }, {}, true);
    loop.callLater(1s, [&] { loop.sleep(17s); });  // the thread blocks from 1 s to 18 s
    loop.advance(21s);
    EXPECT_EQ(firings, (std::vector<Duration>{18s, 20s}));
}

TEST(ManualRunLoop, HandlerMayEndAndDropItsOwnTimer) {
    ManualRunLoop loop;
    std::shared_ptr<Timer> held;
    int calls = 0;
    held = loop.scheduleTimer(
        1s,
        [&](Timer& t) {
            ++calls;
            t.invalidate();
            held.reset();
        },
        {}, true);
    loop.advance(5s);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(loop.pendingCount(), 0u);
}

class QtRunLoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "platform_tests";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) {
            new QCoreApplication(argc, argv);
        }
    }
};

TEST_F(QtRunLoopTest, TimersAndDelayedCallsRunInsideTheLoop) {
    QtRunLoop loop;
    EXPECT_FALSE(loop.hasCurrentMode());
    int ticks = 0;
    bool mode = false;
    auto timer = loop.scheduleTimer(
        10ms,
        [&](Timer& t) {
            mode = loop.hasCurrentMode();
            if (++ticks == 3) {
                t.invalidate();
                loop.callLater(10ms, [&] { loop.quit(7); });
            }
        },
        QStringLiteral("info"), true);
    EXPECT_EQ(loop.run(), 7);
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(mode);
    EXPECT_FALSE(timer->isValid());
    EXPECT_EQ(timer->userInfo().toString(), QStringLiteral("info"));
}

TEST_F(QtRunLoopTest, FireNowIsSynchronousAndOneShotEnds) {
    QtRunLoop loop;
    int calls = 0;
    auto timer = loop.scheduleTimer(
        1000s, [&](Timer&) { ++calls; }, {}, false);
    timer->fire();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(timer->isValid());
    timer->fire();
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace pellora::platform
