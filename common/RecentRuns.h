#pragma once

// The recent runs file: the service's own record of the last runs of scripts, one JSON object
// a line, oldest first, which pellora-ctl history reads when nothing else has them. A line
// that is not a whole record (a crash in the middle of a write, an older or newer version's
// field) is skipped, and fields a reader does not know are left alone.
//
//   {"started":"2025-05-01T18:04:05.120Z","script":"/home/me/Scripts/lights.scpt",
//    "arguments":"(\"on\")","argumentCount":1,"socket":-1,"end":"exited","code":0,
//    "runTimeMs":40}
//
// "end" is one of the run record's ends (common/RunRecord.h); "code" is the exit status, or the
// signal's number when "signalled" is there (a run that was killed, or stopped or timed out by
// a signal); "startError" says why a run that did not start could not.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

namespace pellora::recentruns {

struct Run {
    int64_t startedMs = 0;  // milliseconds since the epoch
    QString script;         // the script's path as run
    QString arguments;      // as the "Arguments" line shows them; "()" for none
    int64_t argumentCount = 0;
    int64_t socket = 0;  // the number of the socket that sent the command
    QString end;
    int64_t code = 0;
    bool signalled = false;  // `code` is the signal that ended it, not an exit status
    QString startError;
    int64_t runTimeMs = 0;
};

// The longest script path and arguments text a record keeps, in bytes of UTF-8; a longer one
// is cut, and ends in "…".
inline constexpr qsizetype kLongestScript = 4096;
inline constexpr qsizetype kLongestArguments = 1024;

// "${XDG_STATE_HOME:-~/.local/state}/pellora/recent-runs.jsonl".
QString filePath();

// One line, its "\n" included, with the texts cut to their longest.
QByteArray encode(const Run& run);
// The record of one line (with or without its "\n"), or nothing when it is not one.
std::optional<Run> decode(QByteArrayView line);

}  // namespace pellora::recentruns
