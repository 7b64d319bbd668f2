/*
 * Checks the run loop contract twice: on a loop whose clock the test moves by hand, and on the Qt
 * loop in real time. The manual loop's tests pin exact firing times, order and phase; the Qt ones
 * check that timers run inside the loop and that quitting carries its code. The typed tests then
 * put descriptor and child sources through the same bodies on both loops, with Running hiding how
 * each loop is driven. They use real socket pairs and forked children, so they also check who
 * closes a descriptor and who reaps a child.
 */
#include "platform/posix/QtRunLoop.h"
#include "tests/support/ManualRunLoop.h"
#include "tests/support/Processes.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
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
    // One millisecond short of the delay nothing may run; the next step lands exactly on 2 s,
    // which already counts as due.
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
    // Scheduled first but due last. The two calls due at 1 s keep their scheduling order, and the
    // timer at 2 s takes its place among the delayed calls.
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
    // Ending a timer twice must do no harm. The advance after it passes 120 s, 150 s and 180 s,
    // where a timer still alive would fire.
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
    // The interval counts on from the moved firing: 2, then 32, then 62. The old time of 30 s is
    // gone, and 63 s stops short of 92 s.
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
    // Both are fired by hand at 1 s. Four seconds later, at 5 s, the repeating one fires as first
    // planned, not at 6 s, while the one-shot has used up its only firing.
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
    // The firings due at 5, 10 and 15 s fall into the block and become a single one at 18 s. The
    // next comes at 20 s, on the original 5 s grid, and not at 23 s.
    loop.callLater(1s, [&] { loop.sleep(17s); });  // the thread blocks from 1 s to 18 s
    loop.advance(21s);
    EXPECT_EQ(firings, (std::vector<Duration>{18s, 20s}));
}

TEST(ManualRunLoop, HandlerMayEndAndDropItsOwnTimer) {
    ManualRunLoop loop;
    std::shared_ptr<Timer> held;
    int calls = 0;
    // The handler drops the test's only pointer to the timer while that timer is calling it. The
    // loop therefore has to keep the timer and its handler alive until the call returns.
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
        // QCoreApplication keeps a reference to argc and the argv pointer, so both must outlive
        // this function. A process may have just one application object, hence the check, which
        // the other fixture here repeats.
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
                // Quitting from a delayed call, and not from the timer's handler, shows that the
                // loop still serves calls scheduled from inside a handler.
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
    // The delay is far longer than the test, so a call can come only from fire().
    auto timer = loop.scheduleTimer(
        1000s, [&](Timer&) { ++calls; }, {}, false);
    timer->fire();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(timer->isValid());
    timer->fire();
    EXPECT_EQ(calls, 1);
}

// The sources, on both loops: each runs the loop as its kind is run, until a condition holds.
template <typename Loop>
struct Running;

// Drives the loop object itself, through its own runUntil and runDue.
template <>
struct Running<ManualRunLoop> {
    static bool until(ManualRunLoop& loop, const std::function<bool()>& done) {
        return loop.runUntil(done);
    }
    // Runs what is ready now.
    static void pending(ManualRunLoop& loop) { loop.runDue(); }
};

// The loop argument goes unused: Qt's event processing on this thread serves the sources, without
// QtRunLoop::run being entered.
template <>
struct Running<QtRunLoop> {
    static bool until(QtRunLoop&, const std::function<bool()>& done) {
        return testing::waitUntil(done);
    }
    static void pending(QtRunLoop&) { QCoreApplication::processEvents(); }
};

template <typename Loop>
class SourcesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "platform_tests";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) {
            new QCoreApplication(argc, argv);
        }
    }
    // Gives each test two connected stream sockets: what is written to one end becomes readable at
    // the other.
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0); }
    void TearDown() override {
        for (const int descriptor : pair) {
            // A test that closes an end itself must set its entry to -1, or the number would be
            // closed twice and might by then belong to another descriptor.
            if (descriptor >= 0) {
                ::close(descriptor);
            }
        }
    }
    bool runUntil(const std::function<bool()>& done) { return Running<Loop>::until(loop, done); }
    void runPending() { Running<Loop>::pending(loop); }

    int pair[2] = {-1, -1};
    Loop loop;
};

using Loops = ::testing::Types<ManualRunLoop, QtRunLoop>;
TYPED_TEST_SUITE(SourcesTest, Loops);

// A descriptor's handler runs, inside the loop, for the events it is ready for among those
// watched; with none watched it does not run.
TYPED_TEST(SourcesTest, DescriptorHandlerRunsForTheWatchedEventsItIsReadyFor) {
    std::vector<uint32_t> calls;
    bool inside = false;
    auto source = this->loop.watchDescriptor(this->pair[0], kReadable, [&](uint32_t ready) {
        calls.push_back(ready);
        inside = this->loop.hasCurrentMode();
        // Takes the byte out, so the descriptor stops being ready. Left there, it would make the
        // handler run again and spoil the exact counts below.
        char byte = 0;
        EXPECT_EQ(::read(this->pair[0], &byte, 1), 1);
    });
    EXPECT_EQ(source->events(), kReadable);
    ASSERT_EQ(::write(this->pair[1], "x", 1), 1);
    ASSERT_TRUE(this->runUntil([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, std::vector<uint32_t>{kReadable});
    EXPECT_TRUE(inside);

    // Nothing watched: the byte waits.
    source->setEvents(0);
    ASSERT_EQ(::write(this->pair[1], "y", 1), 1);
    // Gives a wrong call the chance to happen before the count is checked. The unread byte then
    // makes the handler run once reading is watched again.
    this->runPending();
    EXPECT_EQ(calls.size(), 1u);
    source->setEvents(kReadable);
    ASSERT_TRUE(this->runUntil([&] { return calls.size() == 2; }));
}

// Writable is reported for a descriptor that can take bytes, and the handler may end its own
// source.
TYPED_TEST(SourcesTest, HandlerMayEndItsOwnSource) {
    int calls = 0;
    std::unique_ptr<IoSource> source;
    // A fresh socket has room to send, so it is writable at once and stays so. If the source
    // outlived its reset, the extra run below would raise the count to 2.
    source = this->loop.watchDescriptor(this->pair[0], kWritable, [&](uint32_t ready) {
        EXPECT_EQ(ready, kWritable);
        ++calls;
        source.reset();
    });
    ASSERT_TRUE(this->runUntil([&] { return calls == 1; }));
    this->runPending();
    EXPECT_EQ(calls, 1);
}

// A hang-up of the other end makes the descriptor ready for reading.
TYPED_TEST(SourcesTest, HangUpCountsAsReadable) {
    std::optional<uint32_t> ready;
    auto source = this->loop.watchDescriptor(this->pair[0], kReadable,
                                             [&](uint32_t found) { ready = found; });
    ::close(this->pair[1]);
    this->pair[1] = -1;
    ASSERT_TRUE(this->runUntil([&] { return ready.has_value(); }));
    EXPECT_EQ(*ready, kReadable);
}

pid_t childExiting(int code) {
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit ends the child without running the exit handlers and stream flushes it inherited
        // from the test process.
        _exit(code);
    }
    return pid;
}

// A watched child is reaped once it ends and its handler hears its status once; a child that is
// not watched stays for its owner.
TYPED_TEST(SourcesTest, ChildHandlerGetsTheStatusOnceAndOnlyWatchedChildrenAreReaped) {
    const pid_t watched = childExiting(3);
    const pid_t other = childExiting(4);
    ASSERT_GT(watched, 0);
    ASSERT_GT(other, 0);
    std::vector<int> statuses;
    auto source = this->loop.watchChild(watched, [&](int status) { statuses.push_back(status); });
    ASSERT_TRUE(this->runUntil([&] { return !statuses.empty(); }));
    // Waits for the end without reaping, as the waitpid for this child below still has to find it.
    ASSERT_TRUE(testing::waitForEnd(other));
    this->runPending();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(WIFEXITED(statuses[0]));
    EXPECT_EQ(WEXITSTATUS(statuses[0]), 3);
    // ECHILD means the process has no such child any more, so the loop has already reaped it.
    EXPECT_EQ(waitpid(watched, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, WNOHANG), other);
    EXPECT_EQ(WEXITSTATUS(status), 4);
}

// A child that ended before it was watched, while nothing kept its SIGCHLD, is told all the
// same.
TYPED_TEST(SourcesTest, AChildThatEndedBeforeItWasWatchedIsTold) {
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigset_t previous;
    // Unblocked, the signal is gone by the time the child is watched. The new loop must then find
    // the end by looking at the child, not by waiting for a signal.
    pthread_sigmask(SIG_UNBLOCK, &childSignal, &previous);
    const pid_t pid = childExiting(6);
    ASSERT_TRUE(testing::waitForEnd(pid));
    std::optional<int> status;
    {
        TypeParam loop;
        auto source = loop.watchChild(pid, [&](int ended) { status = ended; });
        EXPECT_TRUE(Running<TypeParam>::until(loop, [&] { return status.has_value(); }));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 6);
}

// Reaping a child at once gives its status instead of the handler; while it runs, nothing.
TYPED_TEST(SourcesTest, ReapingAtOnceTakesTheEndFromTheHandler) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        char byte = 0;
        ::close(fds[1]);
        // The child blocks here until the parent writes, so it surely still runs at the first
        // reapIfEnded. A byte gives code 9; an end of file without one gives 1.
        _exit(::read(fds[0], &byte, 1) == 1 ? 9 : 1);
    }
    ::close(fds[0]);
    int calls = 0;
    auto source = this->loop.watchChild(pid, [&](int) { ++calls; });
    EXPECT_EQ(source->reapIfEnded(), std::nullopt);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    ::close(fds[1]);
    ASSERT_TRUE(testing::waitForEnd(pid));
    const std::optional<int> status = source->reapIfEnded();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 9);
    // The handler could still be called for the end that was just reaped; this run shows that it
    // is not.
    this->runPending();
    EXPECT_EQ(calls, 0);
}

// A source that goes leaves its child as it is, for somebody else to reap.
TYPED_TEST(SourcesTest, AnEndedSourceLeavesItsChild) {
    const pid_t pid = childExiting(5);
    int calls = 0;
    auto source = this->loop.watchChild(pid, [&](int) { ++calls; });
    source.reset();
    ASSERT_TRUE(testing::waitForEnd(pid));
    this->runPending();
    EXPECT_EQ(calls, 0);
    int status = 0;
    // Getting the pid back shows that the child was still unreaped after its source had gone.
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), pid);
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

}  // namespace
}  // namespace pellora::platform
