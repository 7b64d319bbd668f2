#include "server/history/RunHistory.h"

#include "common/RecentRuns.h"
#include "common/RunRecord.h"

#include <QByteArrayList>
#include <QByteArrayView>

#include <algorithm>
#include <vector>

namespace pellora::server {

namespace {

const QString kLeftQueue = QStringLiteral("taken out of its queue before it started");

const char* endOf(const EndedRun& run) {
    if (!run.started || !run.startError.isEmpty()) {
        return runrecord::kEndNotStarted;
    }
    switch (run.stop) {
        case RunStop::Requested:
            return runrecord::kEndStopped;
        case RunStop::TimeLimit:
            return runrecord::kEndTimedOut;
        case RunStop::None:
            break;
    }
    using Kind = platform::ProcessEnd::Kind;
    switch (run.end.kind) {
        case Kind::KilledBySignal:
            return runrecord::kEndKilled;
        case Kind::StillRunning:
            return runrecord::kEndStillRunning;
        default:
            return runrecord::kEndExited;
    }
}

}  // namespace

RunHistory::RunHistory(platform::RecordFile& file, platform::Log& log,
                       std::function<int64_t()> wallClockMs)
    : file_(file), log_(log), wallClockMs_(std::move(wallClockMs)) {
    // Every run ends with an append: the file stays open for them from the start, so that the
    // service holds the same descriptors before and after its runs. A failure here is the
    // first append's to tell.
    static_cast<void>(file_.keepOpenForAppends());
    QByteArray content;
    const platform::Status read = file_.read(content);
    if (!read.ok()) {
        log_.write(QStringLiteral("Cannot read the recent runs file %1: %2")
                       .arg(file_.path(), read.error()));
        return;
    }
    runsInFile_ = content.count('\n');
    bytesInFile_ = content.size();
    for (const QByteArray& line : content.split('\n')) {
        if (std::optional<recentruns::Run> record = recentruns::decode(line)) {
            keep({0, std::move(*record), {}});
            ++checkedAtEnd_;
        } else if (!line.isEmpty()) {
            checkedAtEnd_ = 0;
        }
    }
    // A record without its line feed is not a whole line of the file.
    checkedAtEnd_ = content.endsWith('\n') ? std::min(checkedAtEnd_, runsInFile_) : 0;
    // A line left half written would join the next one.
    if (!content.isEmpty() && !content.endsWith('\n')) {
        compact({});
    }
}

recentruns::Run recordOf(const EndedRun& run, int64_t endedMs) {
    recentruns::Run record;
    record.startedMs = endedMs - run.end.runTime.count();
    record.script = QString::fromUtf8(run.script);
    record.arguments = QString::fromUtf8(run.arguments);
    record.argumentCount = run.argumentCount;
    record.socket = run.tag;
    record.end = QLatin1String(endOf(run));
    record.code = run.end.kind == platform::ProcessEnd::Kind::StillRunning ? 0 : run.end.code;
    record.signalled = run.end.kind == platform::ProcessEnd::Kind::KilledBySignal;
    record.startError = run.started ? run.startError : kLeftQueue;
    record.runTimeMs = run.end.runTime.count();
    return record;
}

QString failureOutputOf(const EndedRun& run, const recentruns::Run& record) {
    return runrecord::isFailedEnd(record.end, record.code) ? QString::fromUtf8(run.output)
                                                           : QString();
}

void RunHistory::runEnded(const EndedRun& run) {
    recentruns::Run record = recordOf(run, wallClockMs_());
    const QByteArray line = recentruns::encode(record);
    QString output = failureOutputOf(run, record);
    keep({run.id, std::move(record), std::move(output)});
    if (runsInFile_ + 1 > kMostRunsInFile || bytesInFile_ + line.size() > kMostBytes) {
        compact(line);
        return;
    }
    const platform::Status written = file_.append(line);
    noteWrite(written);
    if (written.ok()) {
        ++runsInFile_;
        ++checkedAtEnd_;
        bytesInFile_ += line.size();
    } else {
        checkedAtEnd_ = 0;  // a part of the line may be there
    }
}

void RunHistory::keep(Recorded recorded) {
    if (static_cast<qsizetype>(recent_.size()) >= kKeptRuns) {
        recent_.pop_front();
    }
    recent_.push_back(std::move(recorded));
}

std::vector<RunHistory::Recorded> RunHistory::recent(qsizetype most) const {
    const auto count = static_cast<qsizetype>(recent_.size());
    const qsizetype first = count - std::clamp<qsizetype>(most, 0, count);
    return {recent_.begin() + first, recent_.end()};
}

void RunHistory::compact(const QByteArray& newest) {
    QByteArray content;
    const platform::Status read = file_.read(content);
    if (!read.ok()) {
        // What it holds is unknown: nothing is added, so that it cannot pass its bounds.
        noteWrite(read);
        return;
    }
    // Whole lines that are records, newest first, as many as fit beside the newest. The lines
    // this history wrote or checked last are records already: they are not decoded again.
    const qsizetype wholeLength = content.lastIndexOf('\n') + 1;
    const QByteArrayView whole = QByteArrayView(content).first(wholeLength);
    std::vector<QByteArrayView> kept;
    qint64 keptBytes = newest.size();
    const qsizetype room = kKeptRuns - (newest.isEmpty() ? 0 : 1);
    // A file that is not as this history left it is checked line by line.
    const qsizetype checked = content.size() == bytesInFile_ ? checkedAtEnd_ : 0;
    qsizetype fromTheEnd = 0;
    for (qsizetype end = wholeLength - 1; end >= 0; ++fromTheEnd) {
        if (static_cast<qsizetype>(kept.size()) >= room) {
            break;
        }
        const qsizetype start = whole.first(end).lastIndexOf('\n') + 1;
        const QByteArrayView line = whole.sliced(start, end - start);
        end = start - 1;
        if (line.isEmpty() || (fromTheEnd >= checked && !recentruns::decode(line))) {
            continue;
        }
        if (keptBytes + line.size() + 1 > kMostBytes / 2) {
            break;
        }
        kept.push_back(line);
        keptBytes += line.size() + 1;
    }
    QByteArray replacement;
    replacement.reserve(keptBytes);
    for (auto line = kept.crbegin(); line != kept.crend(); ++line) {
        replacement.append(*line).append('\n');
    }
    replacement.append(newest);
    const platform::Status written = file_.replace(replacement);
    noteWrite(written);
    if (written.ok()) {
        runsInFile_ = replacement.count('\n');
        checkedAtEnd_ = runsInFile_;
        bytesInFile_ = replacement.size();
    }
}

void RunHistory::noteWrite(const platform::Status& written) {
    if (written.ok()) {
        failureLogged_ = false;
        return;
    }
    if (!failureLogged_) {
        failureLogged_ = true;
        log_.write(QStringLiteral("Cannot write the recent runs file %1: %2; runs are not "
                                  "added to it until it can be written.")
                       .arg(file_.path(), written.error()));
    }
}

}  // namespace pellora::server
