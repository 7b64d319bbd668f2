#include "platform/ScheduledTimer.h"

#include <algorithm>

namespace pellora::platform {

namespace {
// Zero or negative intervals would make a repeating timer spin.
constexpr double kShortestInterval = 0.0001;
}  // namespace

ScheduledTimer::ScheduledTimer(double interval, TimerHandler handler, QVariant userInfo,
                               bool repeats)
    : interval_(interval),
      handler_(std::move(handler)),
      userInfo_(std::move(userInfo)),
      repeats_(repeats) {}

void ScheduledTimer::start() {
    arm(clockNow() + std::max(interval_, kShortestInterval));
}

void ScheduledTimer::setNextFire(double secondsFromNow) {
    if (valid_) {
        arm(clockNow() + std::max(0.0, secondsFromNow));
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
    valid_ = false;
    // Disarming may drop the loop's last reference.
    auto self = shared_from_this();
    disarm();
    handler_ = nullptr;
}

void ScheduledTimer::fireWhenDue(double dueTime) {
    auto self = shared_from_this();
    if (repeats_) {
        const double step = std::max(interval_, kShortestInterval);
        double next = dueTime + step;
        const double now = clockNow();
        while (next <= now) {
            next += step;
        }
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
