/*
 * Gathers recorded runs of scripts from one of three sources, keeps the last ones that match a
 * query, and prints them oldest first. Each source is turned into the same record type: service
 * reports by runOf, file lines by runsOfFile, journal entries by runsOfJournal. printHistory moves
 * on to the next source only when the one before held no run at all, not when none matched. Failed
 * runs also get the lines they wrote, either as the service sent them or through journal matches
 * that are resolved by a second journalctl call. Argument parsing takes the current time from the
 * caller, so that all times relative to it count from the same moment.
 */
#include "tools/ctl/History.h"

#include "common/RunRecord.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pellora::ctl {

namespace {

// How long the journal may take to give its records.
constexpr int kJournalTimeLimitMs = 10000;
// The recent runs file is at most a few hundred kilobytes; anything far larger is not it.
constexpr qint64 kLargestRunsFile = 16 * 1024 * 1024;

// journalctl gives a field as a string, or as an array of bytes when it is not text.
QString field(const QJsonObject& entry, const char* name) {
    // A missing field and one given as a byte array both come back as an empty string, which the
    // number conversions in runsOfJournal turn into 0.
    const QJsonValue value = entry.value(QLatin1String(name));
    return value.isString() ? value.toString() : QString();
}

// Depends on run.signalled only for stopped and timed-out runs: these call the function again on a
// copy whose end is "killed" or "exited", to describe how the process went down. With code 15 and
// signalled set, a stopped run reads as its end word followed by "(signal 15 (SIGTERM))". The
// copy's end is handled by the first two branches, so the recursion goes one level deep.
QString describeEnd(const recentruns::Run& run) {
    if (run.end == QLatin1String(runrecord::kEndExited)) {
        return QStringLiteral("status %1").arg(run.code);
    }
    if (run.end == QLatin1String(runrecord::kEndKilled)) {
        // sigabbrev_np gives the name without its "SIG" prefix, and null for a number that is no
        // known signal; then the number stands alone.
        const char* name = sigabbrev_np(static_cast<int>(run.code));
        return name == nullptr
                   ? QStringLiteral("signal %1").arg(run.code)
                   : QStringLiteral("signal %1 (SIG%2)").arg(run.code).arg(QLatin1String(name));
    }
    if (run.end == QLatin1String(runrecord::kEndStillRunning)) {
        return QStringLiteral("still running at stop");
    }
    if (run.end == QLatin1String(runrecord::kEndNotStarted)) {
        return QStringLiteral("not started (%1)").arg(run.startError);
    }
    if (run.end == QLatin1String(runrecord::kEndStopped) ||
        run.end == QLatin1String(runrecord::kEndTimedOut)) {
        // A start error takes the place of the exit status here, since the code says nothing
        // useful about a process that did not start.
        if (!run.startError.isEmpty()) {
            return QStringLiteral("%1 (%2)").arg(run.end, run.startError);
        }
        recentruns::Run how = run;
        how.end = QLatin1String(run.signalled ? runrecord::kEndKilled : runrecord::kEndExited);
        return QStringLiteral("%1 (%2)").arg(run.end, describeEnd(how));
    }
    // An end word this program does not know is shown as it is, so a record with a new kind of end
    // still prints.
    return run.end.isEmpty() ? QStringLiteral("?") : run.end;
}

void writeLine(FILE* stream, const QString& text) {
    std::fputs(text.toUtf8().append('\n').constData(), stream);
}

// Used as a printf format by printHistory, which fills the one %s with the path of the recent runs
// file. A literal percent sign added to this text would have to be doubled.
const char* const kWhereToLook =
    "pellora-ctl: no run of a script could be read from the service, from %s or from the\n"
    "journal.\n"
    "pellora-server records every run as a line of its log, such as\n"
    "  Script /path/to/x.scpt ended with status 0 after 12 ms.\n"
    "Started by systemd, it logs to the journal (journalctl --user -u de.brisel.pellora);\n"
    "started by hand, to its standard error, and to syslog where a syslog daemon runs.\n";

// The runs the journal holds (`seen` counts them all), the last `query.count` of those that
// match, oldest first.
std::vector<ShownRun> journalRuns(const HistoryQuery& query, int& seen) {
    // Set before the first return, so that a computer without journalctl counts as one where no
    // run was read.
    seen = 0;
    const QString journalctl = QStandardPaths::findExecutable(QStringLiteral("journalctl"));
    if (journalctl.isEmpty()) {
        return {};
    }
    QProcess reader;
    // What journalctl writes to its standard error is thrown away instead of being buffered
    // unread.
    reader.setStandardErrorFile(QProcess::nullDevice());
    reader.start(journalctl, journalArguments(query));
    std::vector<ShownRun> found;
    // Holds the bytes after the last complete line: a read may end in the middle of a JSON object,
    // whose rest comes with the next read.
    QByteArray pending;
    // One limit for starting and reading together; each wait below gets only the time that is left
    // of it.
    QDeadlineTimer deadline(kJournalTimeLimitMs);
    // Newest first: read until enough match, or the journal has no more.
    bool more = reader.waitForStarted(kJournalTimeLimitMs);
    while (more && static_cast<int>(found.size()) < query.count && !deadline.hasExpired()) {
        // The wait also fails when journalctl has ended, while its last output may still sit in
        // the buffer. Counting those bytes gives the loop one more round to parse them.
        more = reader.waitForReadyRead(static_cast<int>(deadline.remainingTime())) ||
               reader.bytesAvailable() > 0;
        pending += reader.readAllStandardOutput();
        qsizetype end = 0;
        // The count is checked per line as well, because one read can bring many more records than
        // are wanted. `seen` grows only with the lines parsed up to that point.
        while ((end = pending.indexOf('\n')) >= 0 && static_cast<int>(found.size()) < query.count) {
            const std::vector<ShownRun> runs = runsOfJournal(pending.first(end));
            pending.remove(0, end + 1);
            for (const ShownRun& shown : runs) {
                ++seen;
                if (matches(shown.run, query)) {
                    found.push_back(shown);
                }
            }
        }
    }
    // With enough matches found, journalctl may still be writing older entries. It is killed and
    // waited for, because destroying a QProcess whose process still runs gives a warning and
    // blocks.
    if (reader.state() != QProcess::NotRunning) {
        reader.kill();
        reader.waitForFinished(1000);
    }
    // The journal was read newest first, to be able to stop early; callers expect the oldest
    // first.
    std::reverse(found.begin(), found.end());
    return found;
}

// Unlike journalRuns, this goes through all the runs it read before cutting to the count, because
// the newest come last in the file. A file that cannot be opened leaves `seen` at 0, which sends
// printHistory on to the journal.
std::vector<ShownRun> fileRuns(const HistoryQuery& query, int& seen) {
    QFile file(recentruns::filePath());
    seen = 0;
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    std::vector<ShownRun> found;
    for (const recentruns::Run& run : runsOfFile(file.read(kLargestRunsFile))) {
        ++seen;
        if (matches(run, query)) {
            // The file does not say where the output is, so the matches stay empty until
            // findOutputInJournal looks for them.
            found.push_back({run, {}});
        }
    }
    // Drops from the front, where the oldest are: of 25 matches with a count of 20, the first 5
    // go.
    if (static_cast<int>(found.size()) > query.count) {
        found.erase(found.begin(), found.end() - query.count);
    }
    return found;
}

}  // namespace

// Tries the fixed words first, then a distance back from `now`, then full dates, then a time of
// day. Text that fits none of them gives nothing, which parseHistoryArguments reports as a
// problem.
std::optional<QDateTime> parseSince(const QString& text, const QDateTime& now) {
    const QString given = text.trimmed();
    if (given == QLatin1String("now")) {
        return now;
    }
    if (given == QLatin1String("today")) {
        // startOfDay is used instead of 00:00 because in some time zones a day with a clock change
        // has no midnight.
        return now.date().startOfDay();
    }
    if (given == QLatin1String("yesterday")) {
        return now.date().addDays(-1).startOfDay();
    }
    // The two forms fill different groups: "-30m" sets 1 and 2, "2h ago" sets 3 and 4. A mix such
    // as "-2h ago" fits neither. The anchors make the whole text count, so "sec" is not cut short
    // to "s".
    static const QRegularExpression relative(
        QStringLiteral("^(?:-(\\d+)\\s*(s|sec|m|min|h|d)|(\\d+)\\s*(s|sec|m|min|h|d)\\s+ago)$"));
    if (const QRegularExpressionMatch match = relative.match(given); match.hasMatch()) {
        const bool leading = !match.captured(1).isEmpty();
        bool valid = false;
        const qint64 amount = match.captured(leading ? 1 : 3).toLongLong(&valid);
        const QString unit = match.captured(leading ? 2 : 4);
        // The pattern lets through any number of digits, so the conversion fails for an amount too
        // large for 64 bits.
        if (!valid) {
            return std::nullopt;
        }
        // The first letter is enough for "s" and "sec" and for "m" and "min". "-30m" becomes 30 *
        // 60 = 1800 seconds back. A day is 86400 seconds, so over a clock change "-1d" lands on
        // another time of day.
        const qint64 seconds = unit.startsWith(u's')        ? 1
                               : unit.startsWith(u'm')      ? 60
                               : unit == QLatin1String("h") ? 3600
                                                            : 86400;
        return now.addSecs(-amount * seconds);
    }
    // A date without a time means its midnight. The text has to fit a format as a whole, so no
    // format can take just the front of a longer text.
    for (const char* format : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-ddTHH:mm:ss",
                               "yyyy-MM-ddTHH:mm", "yyyy-MM-dd"}) {
        const QDateTime at = QDateTime::fromString(given, QLatin1String(format));
        if (at.isValid()) {
            return at;
        }
    }
    // A time alone is joined to the date of `now`: on 2025-06-01, "18:30" means 2025-06-01 18:30.
    for (const char* format : {"HH:mm:ss", "HH:mm"}) {
        const QTime at = QTime::fromString(given, QLatin1String(format));
        if (at.isValid()) {
            return QDateTime(now.date(), at);
        }
    }
    return std::nullopt;
}

// Stops at the first argument that is wrong. An option given twice keeps its last value, while a
// second number is refused.
std::optional<HistoryQuery> parseHistoryArguments(const QStringList& arguments,
                                                  const QDateTime& now, QString& problem) {
    HistoryQuery query;
    bool countGiven = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // Reads an option's value from either form: "--since=-30m" gives the text after the "=",
        // and "--since -30m" gives the next argument and moves `i` past it, so the loop does not
        // read it again. That next argument is taken whatever it starts with, which is what lets
        // "-30m" through.
        const auto value = [&](const char* option) -> std::optional<QString> {
            if (argument.startsWith(QLatin1String(option) + u'=')) {
                return argument.mid(qsizetype(strlen(option)) + 1);
            }
            if (i + 1 < arguments.size()) {
                return arguments[++i];
            }
            problem = QStringLiteral("%1 needs a value.").arg(QLatin1String(option));
            return std::nullopt;
        };
        if (argument == QLatin1String("--failed")) {
            query.failedOnly = true;
        } else if (argument == QLatin1String("-f") || argument == QLatin1String("--follow")) {
            query.follow = true;
        } else if (argument == QLatin1String("--script") ||
                   argument.startsWith(QLatin1String("--script="))) {
            const std::optional<QString> script = value("--script");
            if (!script) {
                return std::nullopt;
            }
            // An empty script in the query means "any script" to matches, so an empty name would
            // silently drop the filter.
            if (script->isEmpty()) {
                problem = QStringLiteral("--script needs a script's name.");
                return std::nullopt;
            }
            query.script = *script;
        } else if (argument == QLatin1String("--since") ||
                   argument.startsWith(QLatin1String("--since="))) {
            const std::optional<QString> since = value("--since");
            if (!since) {
                return std::nullopt;
            }
            const std::optional<QDateTime> at = parseSince(*since, now);
            if (!at) {
                problem = QStringLiteral("--since does not name a time: %1").arg(*since);
                return std::nullopt;
            }
            query.sinceMs = at->toMSecsSinceEpoch();
        } else if (!countGiven && !argument.startsWith(u'-')) {
            // Text with a leading "-" does not get here: "-5" is reported as an argument that
            // history does not take.
            bool valid = false;
            query.count = argument.toInt(&valid);
            // The readers rely on a count of at least 1 when they cut their lists and decide when
            // to stop.
            if (!valid || query.count < 1) {
                problem = QStringLiteral("N must be a whole number from 1 up: %1").arg(argument);
                return std::nullopt;
            }
            countGiven = true;
        } else {
            problem = QStringLiteral("history does not take %1").arg(argument);
            return std::nullopt;
        }
    }
    return query;
}

bool isFailure(const recentruns::Run& run) {
    return runrecord::isFailedEnd(run.end, run.code);
}

// Each condition the query leaves unset lets the run pass, and those that are set must all hold. A
// run whose start is unknown carries 0 and so falls out of any --since after 1970.
bool matches(const recentruns::Run& run, const HistoryQuery& query) {
    if (query.failedOnly && !isFailure(run)) {
        return false;
    }
    if (query.sinceMs && run.startedMs < *query.sinceMs) {
        return false;
    }
    // The added "/" makes the name match whole path parts: "lights.scpt" fits "/srv/lights.scpt"
    // but not "/srv/mylights.scpt".
    if (!query.script.isEmpty() && run.script != query.script &&
        !run.script.endsWith(u'/' + query.script)) {
        return false;
    }
    return true;
}

std::vector<ShownRun> runsOfJournal(const QByteArray& journalJson) {
    std::vector<ShownRun> runs;
    for (const QByteArray& line : journalJson.split('\n')) {
        // A line that does not parse gives an empty object, whose message id then fails the
        // comparison, so bad and empty lines need no check of their own.
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (field(entry, runrecord::kMessageIdField) != QLatin1String(runrecord::kMessageId)) {
            continue;
        }
        recentruns::Run run;
        run.script = field(entry, runrecord::kScript);
        run.arguments = field(entry, runrecord::kArguments);
        run.argumentCount = field(entry, runrecord::kArgumentCount).toLongLong();
        run.socket = field(entry, runrecord::kSocket).toLongLong();
        run.end = field(entry, runrecord::kRunEnd);
        // The presence of the signal field decides what `code` means: with a signal of "15" it is
        // the signal number 15, without one it is the exit status.
        run.signalled = !field(entry, runrecord::kSignal).isEmpty();
        run.code = run.signalled ? field(entry, runrecord::kSignal).toLongLong()
                                 : field(entry, runrecord::kExitStatus).toLongLong();
        run.startError = field(entry, runrecord::kStartError);
        run.runTimeMs = field(entry, runrecord::kRunTimeMs).toLongLong();
        // The entry is written as the run ends.
        bool known = false;
        const qint64 microseconds = field(entry, "__REALTIME_TIMESTAMP").toLongLong(&known);
        // The journal's timestamp is in microseconds and taken at the end: 1748800005000000 with a
        // run time of 1200 ms gives a start of 1748800003800 ms. Without a timestamp the start is
        // 0, which describeRun shows as "?".
        run.startedMs = known ? microseconds / 1000 - run.runTimeMs : 0;
        QStringList outputMatches;
        const QString output = field(entry, runrecord::kOutputIdentifier);
        const QString pid = field(entry, "_PID");
        const QString boot = field(entry, "_BOOT_ID");
        // Process ids are used again after a restart, so a _PID picks out the right service only
        // together with its _BOOT_ID. If one of the three is missing, the run counts as having no
        // output in the journal.
        if (!output.isEmpty() && !pid.isEmpty() && !boot.isEmpty()) {
            outputMatches = {QStringLiteral("_BOOT_ID=") + boot, QStringLiteral("_PID=") + pid,
                             QStringLiteral("SYSLOG_IDENTIFIER=") + output};
        }
        runs.push_back({run, outputMatches});
    }
    return runs;
}

std::vector<recentruns::Run> runsOfFile(const QByteArray& content) {
    std::vector<recentruns::Run> runs;
    for (const QByteArray& line : content.split('\n')) {
        if (const std::optional<recentruns::Run> run = recentruns::decode(line)) {
            runs.push_back(*run);
        }
    }
    return runs;
}

// The socket and the argument count are not filled in, which is why isSameRun has to be told when
// sockets cannot be compared.
recentruns::Run runOf(const platform::RunReport& report) {
    recentruns::Run run;
    run.startedMs = report.startedMs;
    run.script = report.script;
    // "()" is the text that describeRun hides; using it here also lets isSameRun compare these
    // arguments with a journal record's.
    run.arguments = report.arguments.isEmpty() ? QStringLiteral("()") : report.arguments;
    run.end = report.end;
    run.code = report.code;
    run.signalled = report.signalled;
    run.startError = report.startError;
    run.runTimeMs = report.runTimeMs;
    return run;
}

QString describeRun(const recentruns::Run& run) {
    const QString time = run.startedMs > 0 ? QDateTime::fromMSecsSinceEpoch(run.startedMs)
                                                 .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                           : QStringLiteral("?");
    QString arguments = run.arguments == QLatin1String("()") ? QString() : run.arguments;
    // The "…" counts towards the width: 61 characters become the first 59 and the "…", 60 in all.
    if (arguments.size() > kWidestArguments) {
        arguments = arguments.left(kWidestArguments - 1) + QStringLiteral("…");
    }
    return QStringLiteral("%1  %2%3  %4  %5 ms")
        .arg(time, run.script, arguments.isEmpty() ? QString() : u' ' + arguments, describeEnd(run))
        .arg(run.runTimeMs);
}

// journalRuns depends on two of these: --reverse, so that it can stop once it has enough, and JSON
// output with one object on each line.
QStringList journalArguments(const HistoryQuery& query) {
    QStringList arguments{
        QStringLiteral("--user"),
        QStringLiteral("--unit=") + QLatin1String(runrecord::kServiceUnit),
        QLatin1String(runrecord::kMessageIdField) + u'=' + QLatin1String(runrecord::kMessageId),
        QStringLiteral("--reverse"),
        QStringLiteral("--output=json"),
        QStringLiteral("--no-pager"),
        QStringLiteral("--quiet")};
    // The time is cut to whole seconds, which can only let in a few entries too many; matches then
    // compares the exact milliseconds.
    if (query.sinceMs) {
        // Entries are written as runs end, which is after they started.
        arguments.append(QStringLiteral("--since=") +
                         QDateTime::fromMSecsSinceEpoch(*query.sinceMs)
                             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    }
    // A journal match compares whole values, so only a full path can narrow the search here. The
    // end of a path, such as "lights.scpt", is left to matches.
    if (query.script.startsWith(u'/')) {
        arguments.append(QLatin1String(runrecord::kScript) + u'=' + query.script);
    }
    return arguments;
}

// Matches on different fields must all hold, so the three together select one run's identifier
// within one service process. The "cat" output leaves only the message text.
QStringList outputArguments(const QStringList& outputMatches) {
    return QStringList{QStringLiteral("--user")} + outputMatches +
           QStringList{QStringLiteral("--lines=%1").arg(kOutputLinesShown),
                       QStringLiteral("--output=cat"), QStringLiteral("--no-pager"),
                       QStringLiteral("--quiet")};
}

namespace {

// The last lines a run wrote, as the journal keeps them; none when it cannot tell.
QList<QByteArray> outputOf(const QStringList& outputMatches) {
    const QString journalctl = QStandardPaths::findExecutable(QStringLiteral("journalctl"));
    if (journalctl.isEmpty()) {
        return {};
    }
    QProcess reader;
    reader.setStandardErrorFile(QProcess::nullDevice());
    reader.start(journalctl, outputArguments(outputMatches));
    // A failure or timeout costs only the output lines: the run itself has been printed by then.
    // The kill matters for the timeout, where journalctl is still running.
    if (!reader.waitForFinished(kJournalTimeLimitMs) ||
        reader.exitStatus() != QProcess::NormalExit || reader.exitCode() != 0) {
        reader.kill();
        reader.waitForFinished(1000);
        return {};
    }
    QList<QByteArray> lines = reader.readAllStandardOutput().split('\n');
    // Removes the empty piece after the final newline, and with it any blank lines the run wrote.
    lines.removeAll(QByteArray());
    return lines;
}

// The same run as a record of the journal: the start times may differ a little, as each takes
// its own clock at the run's end. The service's runs interface does not tell the socket: those
// runs are matched without it.
bool isSameRun(const recentruns::Run& run, const recentruns::Run& record, bool socketKnown) {
    // Only the start may differ: 1500 ms apart is still the same run, 2500 ms is not. Everything
    // else compared, the run time included, must be equal.
    constexpr int64_t kClocksApartMs = 2000;
    return run.script == record.script && run.arguments == record.arguments &&
           run.end == record.end && run.code == record.code && run.runTimeMs == record.runTimeMs &&
           (!socketKnown || run.socket == record.socket) &&
           std::abs(run.startedMs - record.startedMs) <= kClocksApartMs;
}

// The recent runs file keeps no output, nor does the service off the journal: the failed runs
// among `runs` without their first lines get their lines' matches from the journal's records of the
// same runs, where it has them.
void findOutputInJournal(const HistoryQuery& query, std::vector<ShownRun>& runs,
                         bool socketsKnown) {
    // Spares the journalctl call when no failed run lacks its output.
    if (std::none_of(runs.begin(), runs.end(), [](const ShownRun& shown) {
            return isFailure(shown.run) && shown.outputMatches.isEmpty() && shown.output.isEmpty();
        })) {
        return;
    }
    int seen = 0;
    std::vector<ShownRun> records = journalRuns(query, seen);
    for (ShownRun& shown : runs) {
        if (!isFailure(shown.run) || !shown.outputMatches.isEmpty() || !shown.output.isEmpty()) {
            continue;
        }
        const auto record =
            std::find_if(records.begin(), records.end(), [&](const ShownRun& candidate) {
                return !candidate.outputMatches.isEmpty() &&
                       isSameRun(shown.run, candidate.run, socketsKnown);
            });
        if (record != records.end()) {
            // A record is used up by the run it is given to. Clearing its matches makes the search
            // pass over it, so two like runs within the same two seconds get different records.
            shown.outputMatches = std::move(record->outputMatches);
            record->outputMatches.clear();
        }
    }
}

}  // namespace

int printHistory(const HistoryQuery& query,
                 const std::optional<std::vector<ShownRun>>& fromService) {
    // Counts runs before filtering, which keeps "nothing recorded here" apart from "nothing
    // matches"; only the first leads to the next source.
    int seen = 0;
    std::vector<ShownRun> runs;
    if (fromService) {
        for (const ShownRun& shown : *fromService) {
            ++seen;
            if (matches(shown.run, query)) {
                runs.push_back(shown);
            }
        }
        if (static_cast<int>(runs.size()) > query.count) {
            runs.erase(runs.begin(), runs.end() - query.count);
        }
    }
    // Has to be noted before fileRuns overwrites `seen`.
    const bool fromTheService = seen > 0;
    if (seen == 0) {
        runs = fileRuns(query, seen);
    }
    if (seen == 0) {
        runs = journalRuns(query, seen);
    } else {
        // Runs from the journal already carry their matches, so only the other two sources come
        // here. Sockets are compared for runs from the file but not for those the service told.
        findOutputInJournal(query, runs, !fromTheService);
    }
    if (seen == 0) {
        std::fprintf(stderr, kWhereToLook, qPrintable(recentruns::filePath()));
        return 1;
    }
    if (runs.empty()) {
        writeLine(stderr, QStringLiteral("pellora-ctl: none of the %1 recorded runs looked at "
                                         "matches.")
                              .arg(seen));
        return 0;
    }
    for (const ShownRun& shown : runs) {
        writeLine(stdout, describeRun(shown.run));
        if (isFailure(shown.run) && !shown.output.isEmpty()) {
            QString output = shown.output;
            // Without this the split would give an empty last line. Blank lines inside the output
            // are kept.
            if (output.endsWith(u'\n')) {
                output.chop(1);
            }
            for (const QString& line : output.split(u'\n')) {
                writeLine(stdout, QStringLiteral("    | ") + line);
            }
        } else if (isFailure(shown.run) && !shown.outputMatches.isEmpty()) {
            for (const QByteArray& line : outputOf(shown.outputMatches)) {
                writeLine(stdout, QStringLiteral("    | ") + QString::fromUtf8(line));
            }
        }
    }
    // With -f the program goes on running, and standard output to a pipe is buffered in blocks, so
    // these lines could otherwise be held back for long.
    std::fflush(stdout);
    return 0;
}

}  // namespace pellora::ctl
