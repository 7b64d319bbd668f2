#pragma once

// The run record's entries in the journal: one per script run, written by the service and
// read by pellora-ctl history. Field names are journal field names.

#include <QLatin1String>
#include <QStringView>

#include <cstdint>

namespace pellora::runrecord {

// MESSAGE_ID of every run record, so that the journal finds them all.
inline constexpr const char* kMessageId = "80b7fb95cb424a149121a1aab4257726";

inline constexpr const char* kMessageIdField = "MESSAGE_ID";
inline constexpr const char* kScript = "SCRIPT";        // the script's path as run
inline constexpr const char* kArguments = "ARGUMENTS";  // as the "Arguments" line shows them
inline constexpr const char* kArgumentCount = "ARGUMENT_COUNT";
inline constexpr const char* kSocket = "SOCKET";           // the tag of the sending socket
inline constexpr const char* kRunEnd = "RUN_END";          // one of the ends below
inline constexpr const char* kExitStatus = "EXIT_STATUS";  // when it exited
inline constexpr const char* kSignal = "SIGNAL";           // when a signal ended it
inline constexpr const char* kStartError = "START_ERROR";  // when it could not start
inline constexpr const char* kRunTimeMs = "RUN_TIME_MS";
// The SYSLOG_IDENTIFIER of the lines the run wrote, with the service's _PID: "NAME#N", the
// script's file name and the run's number in the service, when its output went to the
// journal.
inline constexpr const char* kOutputIdentifier = "OUTPUT_IDENTIFIER";

inline constexpr const char* kEndExited = "exited";
inline constexpr const char* kEndKilled = "killed";
inline constexpr const char* kEndStillRunning = "still running";
inline constexpr const char* kEndNotStarted = "not started";
// Ended on request, or at the run time limit; with EXIT_STATUS or SIGNAL as it ended then.
inline constexpr const char* kEndStopped = "stopped";
inline constexpr const char* kEndTimedOut = "timed out";

// Whether a run that ended as `end` (one of the ends above) with `code` failed: it exited with
// a status other than 0, a signal killed it, it could not start or it ran into its time limit.
// One stopped on request did what it was asked to.
inline bool isFailedEnd(QStringView end, int64_t code) {
    return end == QLatin1String(kEndKilled) || end == QLatin1String(kEndNotStarted) ||
           end == QLatin1String(kEndTimedOut) || (end == QLatin1String(kEndExited) && code != 0);
}

// The service's unit, whose entries hold the records.
inline constexpr const char* kServiceUnit = "de.brisel.pellora.service";

}  // namespace pellora::runrecord
