#pragma once

// Keeps the recent runs of scripts in the recent runs file (common/RecentRuns.h), so that
// history survives restarts and works without the journal.
//
// The file is an append log: each ended run adds its line with one write. Once one more line
// would take the file past kMostRunsInFile lines or kMostBytes bytes, the file is compacted:
// replaced at once by its newest kKeptRuns runs (fewer when they would fill more than half of
// kMostBytes) and the new one. So the file never holds more than kMostRunsInFile runs or
// kMostBytes bytes, and it always holds the last kKeptRuns runs of usual length. A line left
// half written by a crash is dropped by the next compaction, which runs at once when the file
// does not end with a whole line.
//
// The last kKeptRuns runs are also kept in memory, for those who ask the service: the file's
// when the history begins, then each one that ends, with the first part of what it wrote when
// it failed (which the file does not keep). That part is as long as the run output keeps it,
// at most 4 KiB: at most 2 MiB for all of them.

#include "common/RecentRuns.h"
#include "platform/Log.h"
#include "platform/RecordFile.h"
#include "server/core/RunObserver.h"

#include <QByteArray>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace pellora::server {

// The record of a run that ended at `endedMs` (milliseconds since the epoch).
recentruns::Run recordOf(const EndedRun& run, int64_t endedMs);
// The first part of what `run` wrote, if it failed: what its record shows of its output.
QString failureOutputOf(const EndedRun& run, const recentruns::Run& record);

class RunHistory final : public RunObserver {
public:
    static constexpr qsizetype kKeptRuns = 500;
    static constexpr qsizetype kMostRunsInFile = 2 * kKeptRuns;
    static constexpr qint64 kMostBytes = 1024 * 1024;

    // `wallClockMs` gives the time of day in milliseconds since the epoch. `file` and `log`
    // must outlive the history.
    RunHistory(platform::RecordFile& file, platform::Log& log,
               std::function<int64_t()> wallClockMs);

    void runEnded(const EndedRun& run) override;

    // A run as the history keeps it: the record, and the runner's number for it (0 for one
    // of an earlier start of the service), and the first part of its output when it failed in
    // this start of the service.
    struct Recorded {
        uint64_t id = 0;
        recentruns::Run run;
        QString output;
    };
    // The last `most` runs recorded, oldest first.
    std::vector<Recorded> recent(qsizetype most) const;

    // What the file holds, as far as this history wrote it.
    qsizetype runsInFile() const { return runsInFile_; }
    qint64 bytesInFile() const { return bytesInFile_; }

private:
    void keep(Recorded recorded);
    // Replaces the file by its newest runs and `newest`, if given.
    void compact(const QByteArray& newest);
    void noteWrite(const platform::Status& written);

    platform::RecordFile& file_;
    platform::Log& log_;
    std::function<int64_t()> wallClockMs_;
    qsizetype runsInFile_ = 0;
    qint64 bytesInFile_ = 0;
    // The last lines of the file that are records as this history knows: it wrote them, or
    // read and decoded them.
    qsizetype checkedAtEnd_ = 0;
    bool failureLogged_ = false;   // one line for each time writing starts to fail
    std::deque<Recorded> recent_;  // at most kKeptRuns, oldest first
};

}  // namespace pellora::server
