#pragma once

// The single-threaded run loop every program works on: timers, delayed calls and the
// "is the loop running" question. One implementation sits on the Qt event loop, another
// on a manual clock that tests advance by hand.

#include <QVariant>

#include <functional>
#include <memory>

namespace pellora::platform {

class Timer;
using TimerHandler = std::function<void(Timer&)>;

class Timer {
public:
    virtual ~Timer() = default;

    // Moves the next firing to `seconds` from now; a repeating timer keeps its interval after.
    virtual void setNextFire(double secondsFromNow) = 0;
    // Calls the handler at once, synchronously. A repeating timer keeps its schedule, a
    // one-shot timer ends afterwards, an ended timer does nothing.
    virtual void fire() = 0;
    // Ends the timer: it never fires again. Ending it twice does nothing.
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
    virtual bool repeats() const = 0;
    virtual double interval() const = 0;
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
    // Calls `operation` once from the loop, no earlier than `seconds` from now.
    virtual void callLater(double seconds, std::function<void()> operation) = 0;
    // A timer already scheduled on the loop; its first firing is `interval` from now.
    // The loop holds the timer until it ends; the caller holds it as long as it likes.
    virtual std::shared_ptr<Timer> scheduleTimer(double interval, TimerHandler handler,
                                                 QVariant userInfo, bool repeats) = 0;
    // Blocks the thread, as a sleep does; the manual clock advances its time instead.
    virtual void sleep(double seconds) = 0;
    // Monotonic seconds, for the loop's own time base.
    virtual double now() const = 0;
};

}  // namespace pellora::platform
