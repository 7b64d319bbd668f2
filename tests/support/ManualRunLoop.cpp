#include "tests/support/ManualRunLoop.h"

#include "platform/ScheduledTimer.h"

#include <algorithm>

namespace pellora::platform {

class ManualTimer;

struct ManualRunLoop::Entry {
    std::function<void()> call;          // a delayed call, or
    std::shared_ptr<ManualTimer> timer;  // the timer this slot fires (held while scheduled)
    std::pair<TimePoint, uint64_t> key{};
    bool queued = false;
};

class ManualTimer final : public ScheduledTimer {
public:
    ManualTimer(ManualRunLoop* loop, Duration interval, TimerHandler handler, QVariant userInfo,
                bool repeats)
        : ScheduledTimer(interval, std::move(handler), std::move(userInfo), repeats), loop_(loop) {}

    // Called by the loop when the timer's slot falls due.
    void fireFromLoop(TimePoint dueTime) { fireWhenDue(dueTime); }

    void detachFromLoop() { loop_ = nullptr; }

protected:
    TimePoint clockNow() const override { return loop_ != nullptr ? loop_->now() : TimePoint(); }

    void arm(TimePoint dueTime) override {
        if (loop_ == nullptr) {
            return;
        }
        if (!entry_) {
            entry_ = std::make_shared<ManualRunLoop::Entry>();
            entry_->timer = std::static_pointer_cast<ManualTimer>(shared_from_this());
        }
        loop_->reschedule(entry_, dueTime);
    }

    void disarm() override {
        if (!entry_) {
            return;
        }
        auto entry = std::move(entry_);
        if (loop_ != nullptr && entry->queued) {
            loop_->unschedule(entry.get());
        }
        entry->timer.reset();
    }

private:
    ManualRunLoop* loop_;
    std::shared_ptr<ManualRunLoop::Entry> entry_;
};

ManualRunLoop::ManualRunLoop() = default;

ManualRunLoop::~ManualRunLoop() {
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
    runInLoop([] {});
    return 0;
}

void ManualRunLoop::quit(int) {}

bool ManualRunLoop::hasCurrentMode() const {
    return depth_ > 0;
}

void ManualRunLoop::callLater(Duration delay, std::function<void()> operation) {
    auto entry = std::make_shared<Entry>();
    entry->call = std::move(operation);
    reschedule(entry, now_ + std::max(Duration::zero(), delay));
}

std::shared_ptr<Timer> ManualRunLoop::scheduleTimer(Duration interval, TimerHandler handler,
                                                    QVariant userInfo, bool repeats) {
    auto timer = std::make_shared<ManualTimer>(this, interval, std::move(handler),
                                               std::move(userInfo), repeats);
    timer->start();
    return timer;
}

void ManualRunLoop::sleep(Duration length) {
    now_ += std::max(Duration::zero(), length);
}

TimePoint ManualRunLoop::now() const {
    return now_;
}

void ManualRunLoop::reschedule(const std::shared_ptr<Entry>& entry, TimePoint dueTime) {
    if (entry->queued) {
        unschedule(entry.get());
    }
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

bool ManualRunLoop::runNextDue(TimePoint until) {
    if (queue_.empty() || queue_.begin()->first.first > until) {
        return false;
    }
    auto node = queue_.extract(queue_.begin());
    auto entry = std::move(node.mapped());
    entry->queued = false;
    const TimePoint dueTime = node.key().first;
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

void ManualRunLoop::advance(Duration length) {
    const TimePoint until = now_ + std::max(Duration::zero(), length);
    while (runNextDue(until)) {
    }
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

std::optional<TimePoint> ManualRunLoop::nextDueTime() const {
    if (queue_.empty()) {
        return std::nullopt;
    }
    return queue_.begin()->first.first;
}

}  // namespace pellora::platform
