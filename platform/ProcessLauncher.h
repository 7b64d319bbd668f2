#pragma once

// Starts programs without waiting for them, and tells the caller how each one ended.

#include "platform/Status.h"

#include <QByteArrayView>
#include <QFile>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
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

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;

    // Starts `program` (a path; never through a shell) with `arguments`, standard input the
    // null device, and standard output, standard error, environment and working directory of
    // this process. Returns at once; the started process is never waited for. When it ends,
    // it is reaped and `onEnd` (which may be empty) is called once from the run loop. A
    // program that cannot be started gives a failure with the system's own error text, and
    // `onEnd` is never called.
    virtual Status launch(const QString& program, const QStringList& arguments,
                          ProcessEndHandler onEnd) = 0;
    // The same with the program's path and the arguments already in the bytes that name files
    // on this system, for a caller that holds them so; a launcher that starts programs from
    // such bytes takes them as they are.
    virtual Status launchEncoded(QByteArrayView program, std::span<const QByteArrayView> arguments,
                                 ProcessEndHandler onEnd) {
        QStringList decoded;
        decoded.reserve(static_cast<qsizetype>(arguments.size()));
        for (const QByteArrayView argument : arguments) {
            decoded.append(QFile::decodeName(argument.toByteArray()));
        }
        return launch(QFile::decodeName(program.toByteArray()), decoded, std::move(onEnd));
    }

    // Stops following the started programs still running, which go on running: each one's
    // `onEnd` is called now, with `ProcessEnd::Kind::StillRunning` and its run time so far.
    virtual void releaseRunning() = 0;
};

}  // namespace pellora::platform
