/*
 * Turns what the script runner and the history hold into the reports the runs interface takes.
 * Questions about running and recent runs are answered from those two on the spot, with no run
 * kept here between calls; a stop or a new command is passed on to the runner. News goes the other
 * way: a run that starts or ends becomes a report for the one publisher set by publishTo(), and is
 * dropped while there is none. Start times counted on the loop's clock are moved to the wall clock
 * on the way.
 */
#include "server/runs/RunsOverview.h"

#include "server/commands/ScriptRunner.h"
#include "server/history/RunHistory.h"

#include <algorithm>
#include <chrono>

namespace pellora::server {

namespace {

// The id and the output come beside the record, which is taken from the history or made from a run
// that just ended.
platform::RunReport reportOf(const recentruns::Run& record, uint64_t id, const QString& output) {
    platform::RunReport report;
    report.id = id;
    report.script = record.script;
    report.arguments = record.arguments;
    report.startedMs = record.startedMs;
    report.end = record.end;
    report.code = record.code;
    report.signalled = record.signalled;
    report.startError = record.startError;
    report.runTimeMs = record.runTimeMs;
    report.output = output;
    return report;
}

}  // namespace

RunsOverview::RunsOverview(ScriptRunner& runner, RunHistory& history, platform::RunLoop& runLoop,
                           std::function<int64_t()> wallClockMs)
    : runner_(runner), history_(history), runLoop_(runLoop), wallClockMs_(std::move(wallClockMs)) {}

// Ending the subscription writes to this object, so it must end before the overview goes.
platform::Subscription RunsOverview::publishTo(platform::RunsPublisher& publisher) {
    publisher_ = &publisher;
    return platform::Subscription([this] { publisher_ = nullptr; });
}

// The time since `at` is taken off the wall clock as it stands now: with that clock at 1000000 ms
// and a start 2500 ms ago on the loop's clock, the result is 997500.
int64_t RunsOverview::wallTimeOf(platform::TimePoint at) const {
    return wallClockMs_() -
           std::chrono::duration_cast<std::chrono::milliseconds>(runLoop_.now() - at).count();
}

platform::RunReports RunsOverview::runningRuns() {
    platform::RunReports reports;
    for (const ScriptRunner::RunView& run : runner_.runs()) {
        platform::RunReport report;
        report.id = run.id;
        report.script = QString::fromUtf8(run.script);
        report.arguments = QString::fromUtf8(run.arguments);
        report.startedMs = wallTimeOf(run.since);
        report.processId = run.processId;
        report.queued = run.queued;
        reports.push_back(std::move(report));
    }
    return reports;
}

platform::RunReports RunsOverview::recentRuns(int most) {
    platform::RunReports reports;
    for (const RunHistory::Recorded& recorded : history_.recent(most)) {
        reports.push_back(reportOf(recorded.run, recorded.id, recorded.output));
    }
    return reports;
}

platform::Status RunsOverview::stopRun(uint64_t id) {
    return runner_.stopRun(id);
}

platform::RunRequestOutcome RunsOverview::runCommand(const QString& command,
                                                     const QString& caller) {
    // A command is 7-bit ASCII, as one the listener reads is.
    if (std::any_of(command.begin(), command.end(), [](QChar c) { return c.unicode() > 127; })) {
        return {0, QStringLiteral("A command is 7-bit ASCII text; this one is not.")};
    }
    // Each character is below 128 here, so toLatin1() loses nothing; without the check é (233)
    // would reach the runner as a byte outside ASCII.
    return runner_.runCommand(command.toLatin1(), caller);
}

void RunsOverview::runStarted(const StartedRun& run) {
    if (publisher_ == nullptr) {
        return;
    }
    platform::RunReport report;
    report.id = run.id;
    report.script = QString::fromUtf8(run.script);
    report.arguments = QString::fromUtf8(run.arguments);
    report.startedMs = wallTimeOf(run.startedAt);
    report.processId = run.processId;
    publisher_->runStarted(report);
}

void RunsOverview::runEnded(const EndedRun& run) {
    if (publisher_ != nullptr) {
        const recentruns::Run record = recordOf(run, wallClockMs_());
        publisher_->runEnded(reportOf(record, run.id, failureOutputOf(run, record)));
    }
}

}  // namespace pellora::server
