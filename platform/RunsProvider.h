#pragma once

// The runs of a program, offered to the user's other programs: what runs and what ran, a stop,
// a new run; and those who follow them told as each run starts and ends. The program provides
// the runs; the platform exports them (on the session bus on Linux) and admits only callers of
// the program's own user.

#include "platform/RunReport.h"
#include "platform/Status.h"

#include <QString>

#include <cstdint>

namespace pellora::platform {

// How a request for a new run went: its number, or why it was refused.
struct RunRequestOutcome {
    uint64_t id = 0;  // 0 when refused
    QString refusal;  // a plain English sentence, when refused
};

class RunsProvider {
public:
    virtual ~RunsProvider() = default;

    // The runs going on, in the order they began, the queued ones last.
    virtual RunReports runningRuns() = 0;
    // The last `most` runs that ended, oldest first.
    virtual RunReports recentRuns(int most) = 0;
    // Ends the run (or takes it out of its queue); a failure says why not.
    virtual Status stopRun(uint64_t id) = 0;
    // Runs `command`, a command line as the listener takes one, for `caller` (named in the
    // log).
    virtual RunRequestOutcome runCommand(const QString& command, const QString& caller) = 0;
};

// The exported runs: tells the programs that follow them.
class RunsPublisher {
public:
    virtual ~RunsPublisher() = default;
    virtual void runStarted(const RunReport& run) = 0;
    virtual void runEnded(const RunReport& run) = 0;
};

}  // namespace pellora::platform
