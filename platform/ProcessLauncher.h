#pragma once

// Starts programs without waiting for them, and tells the caller how each one ended.

#include "platform/ProcessEnvironment.h"
#include "platform/Status.h"

#include <QByteArrayView>

#include <chrono>
#include <functional>
#include <memory>
#include <span>

namespace pellora::platform {

// How a started program ended, and how long it ran from its launch.
struct ProcessEnd {
    enum class Kind {
        Exited,          // `code` is its exit status
        KilledBySignal,  // `code` is the signal's number
        StillRunning,    // not ended when the launcher stopped following it; `code` is 0
        NotStarted,      // it could not be started: `error` says why. A launcher tells that by
                         // the launch's failure, never as an end; a run's record keeps it so.
    };
    Kind kind = Kind::Exited;
    int code = 0;
    std::chrono::milliseconds runTime{0};
    QString error{};  // the system's error text, for `NotStarted`
};

using ProcessEndHandler = std::function<void(const ProcessEnd&)>;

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
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;

    // Starts the request's program (never through a shell) with its arguments and
    // environment, standard input the null device, and standard output, standard error and
    // working directory of this process. Returns once the program runs; it is never waited
    // for. When it ends, it is reaped and `onEnd` (which may be empty) is called once from the
    // run loop. A program that cannot be started gives a failure with the system's own error
    // text, and `onEnd` is never called.
    virtual Status launch(const LaunchRequest& request, ProcessEndHandler onEnd) = 0;

    // Stops following the started programs still running, which go on running: each one's
    // `onEnd` is called now, with `ProcessEnd::Kind::StillRunning` and its run time so far.
    virtual void releaseRunning() = 0;
};

}  // namespace pellora::platform
