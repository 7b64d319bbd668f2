#pragma once

#include "platform/RunLoop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace pellora::platform {

// A run loop on a virtual clock. Nothing happens until a test advances the clock or asks for
// what is due; then every timer and delayed call that falls due runs, in order of due time
// (then of scheduling). Descriptors and children are real: each time the loop runs what is due
// it first looks at the watched descriptors (poll without waiting) and children (waitpid
// without waiting) and calls the handlers of those that are ready or have ended.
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
    std::unique_ptr<IoSource> watchDescriptor(int descriptor, uint32_t events,
                                              IoHandler handler) override;
    std::unique_ptr<ChildSource> watchChild(pid_t pid, ChildHandler handler) override;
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
    // Runs what is due, without moving the clock, until `done` holds, waiting in real time for
    // watched descriptors and children between passes; false when `realLimit` passes first.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds realLimit = std::chrono::seconds(10));
    // Runs `operation` as a callback of the loop (current mode present while it runs).
    void runInLoop(const std::function<void()>& operation);
    // Number of pending timers and delayed calls.
    std::size_t pendingCount() const;
    // Time of the earliest pending item, if there is one.
    std::optional<TimePoint> nextDueTime() const;

    // Implementation detail of the loop's timers and sources.
    struct Entry;
    void reschedule(const std::shared_ptr<Entry>& entry, TimePoint dueTime);
    void unschedule(const Entry* entry);
    class IoWatch;
    class ChildWatch;
    void forget(IoWatch* watch);
    void forget(ChildWatch* watch);

private:
    bool runNextDue(TimePoint until);
    // Calls the handlers of the ready descriptors and the ended children, each once.
    void runReadySources();

    TimePoint now_;
    uint64_t sequence_ = 0;
    int depth_ = 0;
    // Due time and sequence, to the entry.
    std::multimap<std::pair<TimePoint, uint64_t>, std::shared_ptr<Entry>> queue_;
    std::vector<IoWatch*> ioWatches_;
    std::vector<ChildWatch*> childWatches_;
};

}  // namespace pellora::platform
