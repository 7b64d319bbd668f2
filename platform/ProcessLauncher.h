#pragma once

// Starts programs without waiting for them, and tells the caller how each one ended.

#include "platform/ProcessEnvironment.h"
#include "platform/Status.h"

#include <QByteArrayView>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

namespace pellora::platform {

// How a started program ended, and how long it ran from its launch.
struct ProcessEnd {
    enum class Kind {
        Exited,          // `code` is its exit status
        KilledBySignal,  // `code` is the signal's number
        StillRunning,    // not ended when the launcher stopped following it; `code` is 0
    };
    Kind kind = Kind::Exited;
    int code = 0;
    std::chrono::milliseconds runTime{0};
};

using ProcessEndHandler = std::function<void(const ProcessEnd&)>;

// The number of a started program (and of the process group it leads).
using ProcessId = int64_t;

// How a launch went: the failure, with the system's text, or the success and the number of
// the program it started.
class LaunchOutcome : public Status {
public:
    // A failure, or a success without a number to tell.
    LaunchOutcome(Status status) : Status(std::move(status)) {}  // NOLINT: a Status is one
    static LaunchOutcome started(ProcessId processId) {
        LaunchOutcome outcome(Status::success());
        outcome.processId_ = processId;
        return outcome;
    }
    ProcessId processId() const { return processId_; }

private:
    ProcessId processId_ = 0;
};

// Everything one launch takes. A caller names the members it sets, so that a further input
// comes as one more member with a default and no caller changes.
struct LaunchRequest {
    // The program's path, in the bytes that name it as a file (never looked up in PATH).
    QByteArrayView program{};
    // Its arguments after its own name, in the bytes the program gets.
    std::span<const QByteArrayView> arguments{};
    // Its whole environment; absent: an empty one. Never this process's own unless the caller
    // took it.
    std::shared_ptr<const ProcessEnvironment> environment{};
    // The descriptor its standard output and standard error go to; -1: this process's own. The
    // launcher neither keeps nor closes it.
    int output = -1;
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;

    // Starts the request's program (never through a shell) with its arguments, environment
    // and output, standard input the null device, and the working directory of this process,
    // in a session and process group of its own. Returns once the program runs, with its
    // process id; it is never waited for. When it ends, it is reaped and `onEnd` (which may be
    // empty) is called once from the run loop. A program that cannot be started gives a failure
    // with the system's own error text, and `onEnd` is never called.
    virtual LaunchOutcome launch(const LaunchRequest& request, ProcessEndHandler onEnd) = 0;

    // Sends `signal` to the process group of a started program that has not been reaped yet:
    // to it and to what it started and kept in its group. A program that has ended and been
    // reaped, or that this launcher did not start, is never signalled: a failure says so.
    virtual Status signalGroup(ProcessId processId, int signal) = 0;

    // Stops following the started programs still running, which go on running: each one's
    // `onEnd` is called now, with `ProcessEnd::Kind::StillRunning` and its run time so far.
    virtual void releaseRunning() = 0;
};

}  // namespace pellora::platform
