#pragma once

// pellora-ctl history: the last runs of scripts, from the service itself while it runs, else from
// its recent runs file, else from the run records it writes to the journal.

#include "common/RecentRuns.h"
#include "platform/RunReport.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace pellora::ctl {

// How many runs history shows when not told.
inline constexpr int kDefaultHistoryLength = 20;
// The widest arguments column, in characters; longer arguments end in "…".
inline constexpr qsizetype kWidestArguments = 60;
// How many of the last lines a failed run wrote history shows under it.
inline constexpr int kOutputLinesShown = 20;

// A run as history shows it: the record, and where the journal keeps the lines the run wrote.
struct ShownRun {
    recentruns::Run run;
    // The journal's matches of those lines: the service's _BOOT_ID and _PID and the
    // SYSLOG_IDENTIFIER of the run's output; empty when its output was not kept there.
    QStringList outputMatches;
    // The first part of those lines as the service kept them, when it told the run.
    QString output{};
};

// Which runs history shows: the last `count` of those that match.
struct HistoryQuery {
    int count = kDefaultHistoryLength;
    // A script's path as run, or its end after a "/" ("lights.scpt", "tools/run.scpt").
    QString script;
    bool failedOnly = false;  // ended with a status other than 0, by a signal, or not started
    std::optional<int64_t> sinceMs;  // started at this time or later
    bool follow = false;             // then each run that ends, as it ends, until interrupted
};

// The query of `history`'s arguments ([N] [--script NAME] [--failed] [--since TIME] [-f]), or
// nothing with `problem` saying what is wrong; `now` is the time --since counts back from.
std::optional<HistoryQuery> parseHistoryArguments(const QStringList& arguments,
                                                  const QDateTime& now, QString& problem);
// The moment --since names, in this computer's time zone: "2025-06-01", "2025-06-01 18:30",
// "2025-06-01 18:30:05", "18:30", "today", "yesterday", or a time back from `now` as "-30m",
// "-2h", "-1d", "-90s" or "2h ago".
std::optional<QDateTime> parseSince(const QString& text, const QDateTime& now);

bool isFailure(const recentruns::Run& run);
bool matches(const recentruns::Run& run, const HistoryQuery& query);

// The runs of the records among journalctl's JSON output (one object per line), in its order;
// lines that are not records are skipped.
std::vector<ShownRun> runsOfJournal(const QByteArray& journalJson);
// The runs of the recent runs file's content, oldest first.
std::vector<recentruns::Run> runsOfFile(const QByteArray& content);
// A run the service told, as a record.
recentruns::Run runOf(const platform::RunReport& report);

// "TIME  SCRIPT ARGUMENTS  END  RUN TIME", TIME being when the run started, in local time.
QString describeRun(const recentruns::Run& run);

// The journalctl arguments that read the service's run records, newest first.
QStringList journalArguments(const HistoryQuery& query);
// The journalctl arguments that read the last lines a run wrote, from its matches.
QStringList outputArguments(const QStringList& outputMatches);

// Prints the last runs `query` asks for, oldest first, from `fromService` (the service's recent
// runs, when it answered) if it has any, else from the recent runs file, else from the
// journal, and under each that failed the first lines it wrote as the service kept them, else
// the last lines it wrote where the journal keeps them;
// returns the exit status: 0 shown (or none matched, with a note), 1 no run could be read
// (with a note saying where to look).
int printHistory(const HistoryQuery& query,
                 const std::optional<std::vector<ShownRun>>& fromService);

}  // namespace pellora::ctl
