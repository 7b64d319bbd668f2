/*
 * Keeps timers and delayed calls in one queue, sorted by due time and then by turn of scheduling,
 * on a clock that moves only through advance() and sleep(). advance() alternates between polling
 * the real sources and running the earliest due entry, so work that a handler adds or cancels is
 * seen at the next step. A timer and its queue entry hold each other until the timer is disarmed
 * or the loop is destroyed. Watches belong to the caller and the loop keeps raw pointers to them,
 * so it must outlive them.
 */
#include "tests/support/ManualRunLoop.h"

#include "platform/ScheduledTimer.h"

#include <QElapsedTimer>

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

namespace pellora::platform {

class ManualTimer;

struct ManualRunLoop::Entry {
    std::function<void()> call;          // a delayed call, or
    std::shared_ptr<ManualTimer> timer;  // the timer this slot fires (held while scheduled)
    // The key under which the entry sits in the queue; unschedule() finds it by this, so it must
    // not change while queued is true.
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

    // After this the timer can outlive the loop: arm() does nothing and clockNow() gives the
    // epoch.
    void detachFromLoop() { loop_ = nullptr; }

protected:
    TimePoint clockNow() const override { return loop_ != nullptr ? loop_->now() : TimePoint(); }

    void arm(TimePoint dueTime) override {
        if (loop_ == nullptr) {
            return;
        }
        // One entry serves each later arming until disarm() drops it, so a timer has at most one
        // place in the queue.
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
        // Resetting entry->timer below may drop the last reference to this timer. The entry is
        // therefore moved to a local first, and no member is touched after the reset.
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

class ManualRunLoop::IoWatch final : public IoSource {
public:
    IoWatch(ManualRunLoop& loop, int descriptor, uint32_t events, IoHandler handler)
        : loop_(loop), descriptor_(descriptor), events_(events), handler_(std::move(handler)) {}
    ~IoWatch() override { loop_.forget(this); }
    IoWatch(const IoWatch&) = delete;
    IoWatch& operator=(const IoWatch&) = delete;

    void setEvents(uint32_t events) override { events_ = events; }
    uint32_t events() const override { return events_; }

    // The watched events the descriptor is ready for now.
    uint32_t ready() const {
        // poll reports errors and hang-ups even when no events are asked for, so a paused watch
        // has to be left out here.
        if (events_ == 0) {
            return 0;
        }
        pollfd entry = this->entry();
        if (::poll(&entry, 1, 0) <= 0) {
            return 0;
        }
        uint32_t found = 0;
        // An error or hang-up counts as both readable and writable, so that the handler gets to
        // see it. With events_ at kReadable, a lone POLLHUP gives kReadable.
        if ((entry.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) {
            found |= events_ & kReadable;
        }
        if ((entry.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0) {
            found |= events_ & kWritable;
        }
        return found;
    }
    void call(uint32_t ready) {
        // The handler may destroy this watch, so a copy runs and stays valid until it returns.
        const IoHandler handler = handler_;
        handler(ready);
    }
    pollfd entry() const {
        pollfd entry{descriptor_, 0, 0};
        entry.events = static_cast<short>(((events_ & kReadable) != 0 ? POLLIN : 0) |
                                          ((events_ & kWritable) != 0 ? POLLOUT : 0));
        return entry;
    }

private:
    ManualRunLoop& loop_;
    int descriptor_;
    uint32_t events_;
    IoHandler handler_;
};

class ManualRunLoop::ChildWatch final : public ChildSource {
public:
    ChildWatch(ManualRunLoop& loop, pid_t pid, ChildHandler handler)
        : loop_(loop), pid_(pid), handler_(std::move(handler)) {}
    ~ChildWatch() override { loop_.forget(this); }
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    std::optional<int> reapIfEnded() override {
        // A reaped pid may be given to a new process, so waitpid is not called on it again.
        if (done_) {
            return std::nullopt;
        }
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (reaped == 0) {
            return std::nullopt;
        }
        // A failed waitpid, as for a pid that is no child, also ends the watch: it yields no
        // status and the handler is not called.
        done_ = true;
        return reaped > 0 ? std::optional<int>(status) : std::nullopt;
    }
    // Reaps the child if it has ended and calls the handler once.
    void callIfEnded() {
        const std::optional<int> status = reapIfEnded();
        if (status) {
            // Moved to a local because the handler may destroy this watch. If a caller has already
            // taken the status through reapIfEnded(), this point is not reached.
            const ChildHandler handler = std::move(handler_);
            handler(*status);
        }
    }

private:
    ManualRunLoop& loop_;
    pid_t pid_;
    ChildHandler handler_;
    bool done_ = false;
};

ManualRunLoop::ManualRunLoop() = default;

ManualRunLoop::~ManualRunLoop() {
    // The queue is emptied into a local first, so nothing that invalidating a timer does to queue_
    // can disturb the iteration.
    auto queue = std::move(queue_);
    for (auto& [key, entry] : queue) {
        entry->queued = false;
        if (entry->timer) {
            // Taking the timer out of its entry breaks the cycle between the two, and the local
            // keeps it alive through invalidate().
            auto timer = std::move(entry->timer);
            timer->detachFromLoop();
            timer->invalidate();
        }
    }
}

// Returns at once and leaves the queue alone; pending work runs through advance() or runUntil().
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
    // arm() calls shared_from_this(), which works only once a shared_ptr owns the timer, so
    // starting cannot move into the constructor.
    timer->start();
    return timer;
}

std::unique_ptr<IoSource> ManualRunLoop::watchDescriptor(int descriptor, uint32_t events,
                                                         IoHandler handler) {
    auto watch = std::make_unique<IoWatch>(*this, descriptor, events, std::move(handler));
    // The list does not own the watch: destroying the returned object is what removes it.
    ioWatches_.push_back(watch.get());
    return watch;
}

std::unique_ptr<ChildSource> ManualRunLoop::watchChild(pid_t pid, ChildHandler handler) {
    auto watch = std::make_unique<ChildWatch>(*this, pid, std::move(handler));
    childWatches_.push_back(watch.get());
    return watch;
}

void ManualRunLoop::forget(IoWatch* watch) {
    std::erase(ioWatches_, watch);
}

void ManualRunLoop::forget(ChildWatch* watch) {
    std::erase(childWatches_, watch);
}

void ManualRunLoop::runReadySources() {
    // Handlers may add and end sources: each one still watched gets its turn once.
    const std::vector<IoWatch*> ioWatches = ioWatches_;
    for (IoWatch* watch : ioWatches) {
        // The copy may hold pointers to watches that an earlier handler destroyed, so they are
        // compared with the live list before being used. Watches added during this pass wait for
        // the next.
        if (std::find(ioWatches_.begin(), ioWatches_.end(), watch) == ioWatches_.end()) {
            continue;
        }
        // Readiness is asked just before the call, not for all up front, so data already drained
        // by an earlier handler is not reported.
        if (const uint32_t ready = watch->ready(); ready != 0) {
            ++depth_;
            watch->call(ready);
            --depth_;
        }
    }
    const std::vector<ChildWatch*> childWatches = childWatches_;
    for (ChildWatch* watch : childWatches) {
        if (std::find(childWatches_.begin(), childWatches_.end(), watch) != childWatches_.end()) {
            ++depth_;
            watch->callIfEnded();
            --depth_;
        }
    }
}

bool ManualRunLoop::runUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds realLimit) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (true) {
        runDue();
        if (done()) {
            return true;
        }
        // Checked after a full pass, so even a limit of zero runs what is due and tests the
        // condition once.
        if (elapsed.elapsed() >= realLimit.count()) {
            return false;
        }
        // Until a watched descriptor is ready; children are looked at again every few
        // milliseconds, as they have no descriptor here.
        std::vector<pollfd> entries;
        // Built anew on each pass, since handlers can add or end watches and change their events.
        for (const IoWatch* watch : ioWatches_) {
            entries.push_back(watch->entry());
        }
        ::poll(entries.data(), entries.size(), 5);
    }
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
    // The growing sequence keeps equal due times in order: two calls due at 10 get (10, 0) and
    // (10, 1). An entry that is rescheduled goes behind those already waiting for the same time.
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
    // The entry leaves the queue before its callback runs, so the callback can schedule the same
    // timer again or disarm it, and pendingCount() no longer includes it.
    auto node = queue_.extract(queue_.begin());
    auto entry = std::move(node.mapped());
    entry->queued = false;
    const TimePoint dueTime = node.key().first;
    // The clock never goes back. After sleep(50) from 0, an entry due at 30 runs with now() still
    // at 50, while its timer is told 30.
    now_ = std::max(now_, dueTime);
    ++depth_;
    if (entry->timer) {
        // A second reference, because disarm() during the handler clears the one in the entry.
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
    // The end is fixed before anything runs. From 0, advance(30) with calls due at 10 and 40 runs
    // the first at 10, leaves the second and ends at 30. A call added on the way runs too if it is
    // due by 30.
    const TimePoint until = now_ + std::max(Duration::zero(), length);
    do {
        runReadySources();
    } while (runNextDue(until));
    // Moves over the stretch after the last entry, unless a callback's sleep() has already gone
    // further.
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
