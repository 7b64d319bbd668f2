#pragma once

// The single-threaded run loop every program works on: timers, delayed calls and the
// "is the loop running" question. One implementation sits on the Qt event loop, another
// on a manual clock that tests advance by hand.

#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>

namespace pellora::platform {

// Lengths of time on a loop, in whole nanoseconds: a manual clock adds them up exactly.
using Duration = std::chrono::nanoseconds;
// A moment on the loop's monotonic clock.
using TimePoint = std::chrono::steady_clock::time_point;

class Timer;
using TimerHandler = std::function<void(Timer&)>;

class Timer {
public:
    virtual ~Timer() = default;

    // Moves the next firing to `fromNow`; a repeating timer keeps its interval after.
    virtual void setNextFire(Duration fromNow) = 0;
    // Calls the handler at once, synchronously. A repeating timer keeps its schedule, a
    // one-shot timer ends afterwards, an ended timer does nothing.
    virtual void fire() = 0;
    // Ends the timer: it never fires again. Ending it twice does nothing.
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
    virtual bool repeats() const = 0;
    virtual Duration interval() const = 0;
    // Stays readable for as long as the timer object is held, also after it ended.
    virtual const QVariant& userInfo() const = 0;
};

class RunLoop {
public:
    virtual ~RunLoop() = default;

    // Runs until quit() is called; each callback runs to completion before the next.
    virtual int run() = 0;
    virtual void quit(int exitCode = 0) = 0;
    // True exactly while the loop runs (inside any callback it delivers).
    virtual bool hasCurrentMode() const = 0;
    // Calls `operation` once from the loop, no earlier than `delay` from now.
    virtual void callLater(Duration delay, std::function<void()> operation) = 0;
    // A timer already scheduled on the loop; its first firing is `interval` from now.
    // The loop holds the timer until it ends; the caller holds it as long as it likes.
    virtual std::shared_ptr<Timer> scheduleTimer(Duration interval, TimerHandler handler,
                                                 QVariant userInfo, bool repeats) = 0;
    // Blocks the thread, as a sleep does; the manual clock advances its time instead.
    virtual void sleep(Duration length) = 0;
    // The loop's own monotonic time.
    virtual TimePoint now() const = 0;
};

}  // namespace pellora::platform
