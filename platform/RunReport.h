#pragma once

// One run of a script as those who look at runs see it: going on, or ended. Plain values, the
// same on both sides of the runs interface.

#include <QString>

#include <cstdint>
#include <vector>

namespace pellora::platform {

struct RunReport {
    // The service's number for the run, counted from 1 at each start of the service; 0 for a
    // run recorded by an earlier start.
    uint64_t id = 0;
    QString script;         // the script's path as run
    QString arguments;      // as the log shows them: ("a", "b c")
    int64_t startedMs = 0;  // milliseconds since the epoch
    int64_t processId = 0;  // while it runs; 0 when it has none (yet)
    bool queued = false;    // waiting for its turn: not started yet
    // Once it has ended: how (one of the run record's ends; empty while it runs), its exit
    // status or the signal that ended it, why it could not start, its run time and the first
    // part of what it wrote, when that was kept.
    QString end;
    int64_t code = 0;
    bool signalled = false;  // `code` is the signal's number
    QString startError;
    int64_t runTimeMs = 0;
    QString output;
};

using RunReports = std::vector<RunReport>;

}  // namespace pellora::platform
