#pragma once

// The runs of scripts as the service offers them to the user's other programs (the window,
// the tray, pellora-ctl): what runs now and what ran, a stop and a new run, through the script
// runner and the history; and every run that starts or ends, told to the runs interface.

#include "platform/RunLoop.h"
#include "platform/RunsProvider.h"
#include "platform/Subscription.h"
#include "server/core/RunObserver.h"

#include <cstdint>
#include <functional>

namespace pellora::server {

class RunHistory;
class ScriptRunner;

class RunsOverview final : public platform::RunsProvider, public RunObserver {
public:
    // `wallClockMs` gives the time of day in milliseconds since the epoch; the runner, the
    // history and the loop outlive the overview.
    RunsOverview(ScriptRunner& runner, RunHistory& history, platform::RunLoop& runLoop,
                 std::function<int64_t()> wallClockMs);

    // `publisher` is told of every run that starts or ends, until the subscription goes.
    platform::Subscription publishTo(platform::RunsPublisher& publisher);

    platform::RunReports runningRuns() override;
    platform::RunReports recentRuns(int most) override;
    platform::Status stopRun(uint64_t id) override;
    platform::RunRequestOutcome runCommand(const QString& command, const QString& caller) override;

    void runStarted(const StartedRun& run) override;
    void runEnded(const EndedRun& run) override;

private:
    // When something that began at `at` on the loop's clock began, on the wall clock.
    int64_t wallTimeOf(platform::TimePoint at) const;

    ScriptRunner& runner_;
    RunHistory& history_;
    platform::RunLoop& runLoop_;
    std::function<int64_t()> wallClockMs_;
    platform::RunsPublisher* publisher_ = nullptr;
};

}  // namespace pellora::server
