#pragma once

// What every run loop's timers share: the handler, the user information, the repeat rule,
// firing now, ending, and working out the next firing of a repeating timer. A loop supplies
// only how a due time is armed and disarmed, and its clock.

#include "platform/RunLoop.h"

#include <memory>

namespace pellora::platform {

class ScheduledTimer : public Timer, public std::enable_shared_from_this<ScheduledTimer> {
public:
    ScheduledTimer(Duration interval, TimerHandler handler, QVariant userInfo, bool repeats);

    void setNextFire(Duration fromNow) override;
    void fire() override;
    void invalidate() override;
    bool isValid() const override { return valid_; }
    bool repeats() const override { return repeats_; }
    Duration interval() const override { return interval_; }
    const QVariant& userInfo() const override { return userInfo_; }

    // Schedules the first firing, one interval from now.
    void start();

protected:
    // The loop calls this when the armed due time has come. An overdue repeating timer fires
    // once and keeps its phase.
    void fireWhenDue(TimePoint dueTime);

    virtual TimePoint clockNow() const = 0;
    // Makes the timer fire at `dueTime` (replacing any earlier arming).
    virtual void arm(TimePoint dueTime) = 0;
    // Called once when the timer ends: forget the arming and let the loop drop its hold.
    virtual void disarm() = 0;

private:
    // The handler may end the timer, which lets go of the handler: call a copy.
    void callHandler();

    Duration interval_;
    TimerHandler handler_;
    QVariant userInfo_;
    bool repeats_;
    bool valid_ = true;
};

}  // namespace pellora::platform
