#pragma once

// pellora-ctl runs, stop-run and history through the service's runs interface: what runs now,
// ending one, and the last runs with those that end from now on.

#include "platform/RunLoop.h"
#include "platform/RunsClient.h"
#include "tools/ctl/History.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace pellora::ctl {

// How long stop-run waits for the run to end: the service's time between SIGTERM and SIGKILL,
// and a margin.
inline constexpr std::chrono::seconds kStopWait{8};
// The most recent runs asked of the service: all it keeps.
inline constexpr int kMostRecentAsked = 500;

// "ID  PID  STARTED  SCRIPT ARGUMENTS" of a run going on; a queued one says so for its PID.
QString describeRunning(const platform::RunReport& run);

// The run's number in stop-run's argument, a whole number from 1 up.
std::optional<uint64_t> parseRunId(const QString& text);

class RunsCommands {
public:
    using Print = std::function<void(const QString&)>;

    // `runs` may be null (no session bus): the service cannot be asked then.
    RunsCommands(platform::RunLoop& runLoop, platform::RunsClient* runs, Print printLine,
                 Print printError);

    // Each one tells the run loop to quit with the exit status when it is done (history -f
    // never is).
    void listRunning();
    void stopRun(uint64_t id);
    void history(const HistoryQuery& query);

private:
    void finish(int exitCode);
    void printRecent(const HistoryQuery& query,
                     const std::optional<platform::RunReports>& fromService);
    void stopAnswered(uint64_t id, const std::optional<platform::RunsProblem>& problem);

    platform::RunLoop& runLoop_;
    platform::RunsClient* runs_;
    Print printLine_;
    Print printError_;
    bool finished_ = false;
    std::optional<platform::RunReport> ended_;  // the end stop-run waits for, once it came
    bool stopAnswered_ = false;
    std::shared_ptr<platform::Timer> deadline_;
    // history -f: the runs that ended before the last runs were printed, and whether they were.
    std::vector<platform::RunReport> endedEarly_;
    bool recentPrinted_ = false;
    platform::Subscription following_;
};

}  // namespace pellora::ctl
