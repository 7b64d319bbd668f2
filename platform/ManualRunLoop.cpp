/*
 * Runs delayed calls and timers against a clock kept in a member, so that time passes without real
 * waiting. Calls and timers share one queue ordered by due time; advance takes due entries from
 * its front, moves the clock up to each one's time and runs it. A repeating timer queues its slot
 * again before its handler runs, while a one-shot timer invalidates itself afterwards. A scheduled
 * timer and its slot hold each other, and invalidate breaks that cycle.
 */
#include "platform/ManualRunLoop.h"

#include <algorithm>

namespace pellora::platform {

namespace {
// With a step of zero the catch-up loop in fireFromLoop would never end.
constexpr double kShortestInterval = 0.0001;
}

class ManualTimer;

struct ManualRunLoop::Entry {
    std::function<void()> call;          // a delayed call, or
    std::shared_ptr<ManualTimer> timer;  // the timer this slot fires (held while scheduled)
    // Where the queue holds this entry; unschedule searches by it, so it must not change while
    // queued is true.
    std::pair<double, uint64_t> key{};
    bool queued = false;
};

class ManualTimer final : public Timer, public std::enable_shared_from_this<ManualTimer> {
public:
    ManualTimer(ManualRunLoop* loop, double interval, TimerHandler handler, QVariant userInfo,
                bool repeats)
        : loop_(loop),
          interval_(interval),
          handler_(std::move(handler)),
          userInfo_(std::move(userInfo)),
          repeats_(repeats) {}

    void setNextFire(double secondsFromNow) override {
        if (!valid_ || loop_ == nullptr) {
            return;
        }
        // A repeating timer counts its later steps from this new time, not from its old phase.
        loop_->reschedule(slot(), loop_->now() + std::max(0.0, secondsFromNow));
    }

    void fire() override {
        if (!valid_) {
            return;
        }
        // Invalidating drops the slot's reference to this timer, which may be the last one besides
        // this local.
        auto self = shared_from_this();
        callHandler();
        if (!repeats_) {
            invalidate();
        }
    }

    void invalidate() override {
        if (!valid_) {
            return;
        }
        valid_ = false;
        if (entry_) {
            auto entry = std::move(entry_);
            if (loop_ != nullptr && entry->queued) {
                loop_->unschedule(entry.get());
            }
            entry->timer.reset();
        }
        handler_ = nullptr;
    }

    bool isValid() const override { return valid_; }
    bool repeats() const override { return repeats_; }
    double interval() const override { return interval_; }
    const QVariant& userInfo() const override { return userInfo_; }

    // Called by the loop when the timer's slot falls due.
    void fireFromLoop(double dueTime) {
        auto self = shared_from_this();
        if (repeats_) {
            const double step = std::max(interval_, kShortestInterval);
            // Missed steps are skipped, not made up: with interval 1, due time 1 and the clock at
            // 3.5, next goes 2, 3, 4, so the handler runs once now and then at 4.
            double next = dueTime + step;
            while (next <= loop_->now()) {
                next += step;
            }
            // Queued before the handler runs, so that a setNextFire or invalidate made inside the
            // handler has the last word.
            loop_->reschedule(slot(), next);
            callHandler();
        } else {
            callHandler();
            // Ends the timer even if the handler called setNextFire: the slot that call queued is
            // taken out again.
            invalidate();
        }
    }

    std::shared_ptr<ManualRunLoop::Entry> slot() {
        // Made on first use, not in the constructor, because shared_from_this needs a shared_ptr
        // that already owns the timer.
        if (!entry_) {
            entry_ = std::make_shared<ManualRunLoop::Entry>();
            entry_->timer = shared_from_this();
        }
        return entry_;
    }

    void detachFromLoop() { loop_ = nullptr; }

private:
    // The handler may end the timer, which lets go of the handler: call a copy.
    void callHandler() {
        const TimerHandler handler = handler_;
        handler(*this);
    }

    ManualRunLoop* loop_;
    double interval_;
    TimerHandler handler_;
    QVariant userInfo_;
    bool repeats_;
    bool valid_ = true;
    std::shared_ptr<ManualRunLoop::Entry> entry_;
};

ManualRunLoop::ManualRunLoop() = default;

ManualRunLoop::~ManualRunLoop() {
    // Pending calls are dropped without running. Timers that callers still hold become invalid and
    // forget the loop, so later calls on them do nothing.
    auto queue = std::move(queue_);
    for (auto& [key, entry] : queue) {
        entry->queued = false;
        if (entry->timer) {
            auto timer = std::move(entry->timer);
            timer->detachFromLoop();
            timer->invalidate();
        }
    }
}

int ManualRunLoop::run() {
    // Returns at once: nothing queued runs here, since only runNextDue takes entries out to run
    // them.
    runInLoop([] {});
    return 0;
}

void ManualRunLoop::quit(int) {}

bool ManualRunLoop::hasCurrentMode() const {
    return depth_ > 0;
}

void ManualRunLoop::callLater(double seconds, std::function<void()> operation) {
    auto entry = std::make_shared<Entry>();
    entry->call = std::move(operation);
    reschedule(entry, now_ + std::max(0.0, seconds));
}

std::shared_ptr<Timer> ManualRunLoop::scheduleTimer(double interval, TimerHandler handler,
                                                    QVariant userInfo, bool repeats) {
    auto timer = std::make_shared<ManualTimer>(this, interval, std::move(handler),
                                               std::move(userInfo), repeats);
    reschedule(timer->slot(), now_ + std::max(interval, kShortestInterval));
    return timer;
}

void ManualRunLoop::sleep(double seconds) {
    // Runs nothing, so entries may become overdue; they run at the next advance.
    now_ += std::max(0.0, seconds);
}

double ManualRunLoop::now() const {
    return now_;
}

void ManualRunLoop::reschedule(const std::shared_ptr<Entry>& entry, double dueTime) {
    if (entry->queued) {
        // Must come before the key changes, because the entry is found under its old key.
        unschedule(entry.get());
    }
    // The sequence number breaks ties: of two entries due at the same time, the one scheduled
    // first runs first.
    entry->key = {dueTime, sequence_++};
    entry->queued = true;
    queue_.emplace(entry->key, entry);
}

void ManualRunLoop::unschedule(const Entry* entry) {
    auto [first, last] = queue_.equal_range(entry->key);
    for (auto it = first; it != last; ++it) {
        if (it->second.get() == entry) {
            it->second->queued = false;
            queue_.erase(it);
            return;
        }
    }
}

bool ManualRunLoop::runNextDue(double until) {
    if (queue_.empty() || queue_.begin()->first.first > until) {
        return false;
    }
    auto node = queue_.extract(queue_.begin());
    auto entry = std::move(node.mapped());
    // Cleared before the callback, so that it can queue the same entry again.
    entry->queued = false;
    const double dueTime = node.key().first;
    // An entry overdue after a sleep must not turn the clock back.
    now_ = std::max(now_, dueTime);
    ++depth_;
    if (entry->timer) {
        auto timer = entry->timer;
        timer->fireFromLoop(dueTime);
    } else if (entry->call) {
        auto call = std::move(entry->call);
        call();
    }
    --depth_;
    return true;
}

void ManualRunLoop::advance(double seconds) {
    // Fixed at the start, yet work added by a callback still runs if it falls inside: in
    // advance(1) from 0, a call at 0.5 that adds one 0.25 later sees it run at 0.75.
    const double until = now_ + std::max(0.0, seconds);
    while (runNextDue(until)) {
    }
    // A callback may have slept past the end of the window.
    now_ = std::max(now_, until);
}

void ManualRunLoop::runInLoop(const std::function<void()>& operation) {
    ++depth_;
    operation();
    --depth_;
}

std::size_t ManualRunLoop::pendingCount() const {
    return queue_.size();
}

double ManualRunLoop::nextDueTime() const {
    // May be earlier than now() after a sleep; -1 means nothing is queued.
    return queue_.empty() ? -1.0 : queue_.begin()->first.first;
}

}  // namespace pellora::platform
