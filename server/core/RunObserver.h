#pragma once

// Those who keep or show the runs of scripts learn of each run as it starts and as it ends.

#include "platform/ProcessLauncher.h"
#include "platform/RunLoop.h"

#include <QByteArrayView>
#include <QString>

#include <cstdint>

namespace pellora::server {

// What ended a run besides the run itself.
enum class RunStop {
    None,       // it ended by itself, or by a signal nobody here sent
    Requested,  // stopped on request (the runs interface)
    TimeLimit,  // stopped at the run time limit
};

// One run of a script, as it began; the views last as long as the call that hands it out.
struct StartedRun {
    uint64_t id = 0;           // the runner's number for it, from 1
    QByteArrayView script;     // the script's path as run, in UTF-8
    QByteArrayView arguments;  // as the "Arguments" line shows them
    int64_t tag = 0;           // the number of the socket that sent the command
    int64_t processId = 0;
    platform::TimePoint startedAt{};  // on the run loop's clock
};

// One run of a script, as it ended; the views last as long as the call that hands it out.
struct EndedRun {
    QByteArrayView script;     // the script's path as run, in UTF-8
    QByteArrayView arguments;  // as the "Arguments" line shows them
    qsizetype argumentCount = 0;
    int64_t tag = 0;           // the number of the socket that sent the command
    platform::ProcessEnd end;  // how it ended, once it had started
    QString startError{};      // why it could not start; empty when it started
    uint64_t id = 0;
    RunStop stop = RunStop::None;
    // False for a run taken out of its script's queue before it could start.
    bool started = true;
    // The first part of what it wrote, where its output is kept and the first part with it;
    // else empty.
    QByteArrayView output{};
};

class RunObserver {
public:
    virtual ~RunObserver() = default;
    // Once it runs.
    virtual void runStarted(const StartedRun& run) { static_cast<void>(run); }
    // After the run's record is logged.
    virtual void runEnded(const EndedRun& run) = 0;
};

}  // namespace pellora::server
