#pragma once

// pellora-ctl history: the last runs of scripts, from the run records the service writes to
// the journal.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace pellora::ctl {

// How many runs history shows when not told.
inline constexpr int kDefaultHistoryLength = 20;

// One line per record in journalctl's JSON output (one object per line), oldest first:
// "TIME  SCRIPT ARGUMENTS  END  RUN TIME". Lines that are not records are skipped.
QStringList describeRunRecords(const QByteArray& journalJson);

// The journalctl arguments that read the last `count` run records of the service.
QStringList journalArguments(int count);

// Prints the last `count` runs; returns the exit status: 0 shown, 1 no record could be read
// (with a note saying where to look instead).
int printHistory(int count);

}  // namespace pellora::ctl
