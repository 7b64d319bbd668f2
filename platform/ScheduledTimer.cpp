/*
 * Carries the timing rules on top of the arm, disarm and clock that a loop supplies. start() arms
 * the first due time, the loop answers it with fireWhenDue(), and a repeating timer arms its next
 * one there, while fire() calls the handler without touching the schedule. Timers must be owned by
 * a shared_ptr, since the code takes references to itself.
 */
#include "platform/ScheduledTimer.h"

#include <algorithm>
#include <chrono>

namespace pellora::platform {

namespace {
// Zero or negative intervals would make a repeating timer spin.
constexpr Duration kShortestInterval = std::chrono::microseconds(100);
}  // namespace

ScheduledTimer::ScheduledTimer(Duration interval, TimerHandler handler, QVariant userInfo,
                               bool repeats)
    : interval_(interval),
      handler_(std::move(handler)),
      userInfo_(std::move(userInfo)),
      repeats_(repeats) {}

void ScheduledTimer::start() {
    arm(clockNow() + std::max(interval_, kShortestInterval));
}

void ScheduledTimer::setNextFire(Duration fromNow) {
    if (valid_) {
        arm(clockNow() + std::max(Duration::zero(), fromNow));
    }
}

void ScheduledTimer::fire() {
    if (!valid_) {
        return;
    }
    auto self = shared_from_this();
    callHandler();
    if (!repeats_) {
        invalidate();
    }
}

void ScheduledTimer::invalidate() {
    if (!valid_) {
        return;
    }
    // Cleared before disarm(), so a nested call returns at the check above.
    valid_ = false;
    // Disarming may drop the loop's last reference.
    auto self = shared_from_this();
    disarm();
    handler_ = nullptr;
}

void ScheduledTimer::fireWhenDue(TimePoint dueTime) {
    auto self = shared_from_this();
    if (repeats_) {
        const Duration step = std::max(interval_, kShortestInterval);
        TimePoint next = dueTime + step;
        const TimePoint now = clockNow();
        // Skips missed firings: due at 0 ms, step 10 ms, now 25 ms gives 30 ms.
        while (next <= now) {
            next += step;
        }
        // Armed before the handler runs, so a setNextFire() or invalidate() inside it has the last
        // word.
        arm(next);
        callHandler();
    } else {
        callHandler();
        invalidate();
    }
}

void ScheduledTimer::callHandler() {
    const TimerHandler handler = handler_;
    handler(*this);
}

}  // namespace pellora::platform
