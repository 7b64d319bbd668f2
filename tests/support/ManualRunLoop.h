#pragma once

#include "platform/RunLoop.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace pellora::platform {

// A run loop on a virtual clock. Nothing happens until a test advances the clock; then every
// timer and delayed call that falls due runs, in order of due time (then of scheduling).
class ManualRunLoop final : public RunLoop {
public:
    ManualRunLoop();
    ~ManualRunLoop() override;

    int run() override;
    void quit(int exitCode = 0) override;
    bool hasCurrentMode() const override;
    void callLater(Duration delay, std::function<void()> operation) override;
    std::shared_ptr<Timer> scheduleTimer(Duration interval, TimerHandler handler, QVariant userInfo,
                                         bool repeats) override;
    // Moves virtual time forward without running anything, as a blocked thread does.
    void sleep(Duration length) override;
    // The virtual clock starts at the clock's epoch.
    TimePoint now() const override;
    // Virtual time since the loop was made.
    Duration elapsed() const { return now_.time_since_epoch(); }

    // Runs what falls due up to now + length, advancing the clock to each due time.
    void advance(Duration length);
    // Runs what is already due, without moving the clock.
    void runDue() { advance(Duration::zero()); }
    // Runs `operation` as a callback of the loop (current mode present while it runs).
    void runInLoop(const std::function<void()>& operation);
    // Number of pending timers and delayed calls.
    std::size_t pendingCount() const;
    // Time of the earliest pending item, if there is one.
    std::optional<TimePoint> nextDueTime() const;

    // Implementation detail of the loop's timers.
    struct Entry;
    void reschedule(const std::shared_ptr<Entry>& entry, TimePoint dueTime);
    void unschedule(const Entry* entry);

private:
    bool runNextDue(TimePoint until);

    TimePoint now_;
    uint64_t sequence_ = 0;
    int depth_ = 0;
    // Due time and sequence, to the entry.
    std::multimap<std::pair<TimePoint, uint64_t>, std::shared_ptr<Entry>> queue_;
};

}  // namespace pellora::platform
