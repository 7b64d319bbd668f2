#pragma once

// Those who keep or show the runs of scripts learn of each run as it ends.

#include "platform/ProcessLauncher.h"

#include <QByteArrayView>
#include <QString>

#include <cstdint>

namespace pellora::server {

// One run of a script, as it ended; the views last as long as the call that hands it out.
struct EndedRun {
    QByteArrayView script;     // the script's path as run, in UTF-8
    QByteArrayView arguments;  // as the "Arguments" line shows them
    qsizetype argumentCount = 0;
    int64_t tag = 0;           // the number of the socket that sent the command
    platform::ProcessEnd end;  // how it ended, once it had started
    QString startError{};      // why it could not start; empty when it started
};

class RunObserver {
public:
    virtual ~RunObserver() = default;
    // After the run's record is logged.
    virtual void runEnded(const EndedRun& run) = 0;
};

}  // namespace pellora::server
