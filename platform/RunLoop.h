#pragma once

// The single-threaded run loop every program works on: timers, delayed calls, descriptors
// that become ready, children that end, and the "is the loop running" question (the sources
// have sd-event's shapes). One implementation sits on the Qt event loop, another on a manual
// clock that tests advance by hand.

#include <QVariant>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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

// What a descriptor is watched for, and what it is found ready for: a set of these bits. An
// error or a hang-up of the descriptor makes it ready for whatever is watched.
enum IoEvent : uint32_t {
    kReadable = 1U << 0,
    kWritable = 1U << 1,
};
using IoHandler = std::function<void(uint32_t ready)>;

// A descriptor the loop watches until the source goes; the descriptor stays the owner's, who
// closes it after the source is gone.
class IoSource {
public:
    virtual ~IoSource() = default;
    // What to watch for from now on; no bits: the source stays and calls nothing.
    virtual void setEvents(uint32_t events) = 0;
    virtual uint32_t events() const = 0;
};

// The wait status of an ended child, as waitpid gives it.
using ChildHandler = std::function<void(int waitStatus)>;

// A child of this process the loop watches until it has ended or the source goes.
class ChildSource {
public:
    // Stops watching; a child not yet reaped is left as it is.
    virtual ~ChildSource() = default;
    // Reaps the child at once if it has ended, without waiting: its wait status, and the
    // handler is not called. Nothing while it runs.
    virtual std::optional<int> reapIfEnded() = 0;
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
    // Calls `handler` from the loop, with the events found, whenever `descriptor` is ready for
    // one of `events`, for as long as the source exists. The handler may destroy the source.
    virtual std::unique_ptr<IoSource> watchDescriptor(int descriptor, uint32_t events,
                                                      IoHandler handler) = 0;
    // Reaps the child `pid` of this process once it has ended and calls `handler` from the
    // loop with its wait status. Only children so watched are ever reaped by the loop, so a
    // child of another part of the process stays for its owner.
    virtual std::unique_ptr<ChildSource> watchChild(pid_t pid, ChildHandler handler) = 0;
    // Blocks the thread, as a sleep does; the manual clock advances its time instead.
    virtual void sleep(Duration length) = 0;
    // The loop's own monotonic time.
    virtual TimePoint now() const = 0;
};

}  // namespace pellora::platform
