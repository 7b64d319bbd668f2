#pragma once

// Starts programs with vfork and exec, and reaps them once they end.

#include "platform/ProcessLauncher.h"

#include <sys/resource.h>

#include <memory>
#include <optional>

class QSocketNotifier;

namespace pellora::platform {

// The launcher takes care of every child of this process: it reaps any child that ends
// (waitpid(-1)), right after each launch and whenever SIGCHLD arrives, which it watches through
// a self-pipe on the Qt event loop of the current thread. One instance per process.
class PosixProcessLauncher final : public ProcessLauncher {
public:
    PosixProcessLauncher();
    ~PosixProcessLauncher() override;
    PosixProcessLauncher(const PosixProcessLauncher&) = delete;
    PosixProcessLauncher& operator=(const PosixProcessLauncher&) = delete;

    Status launch(const QString& program, const QStringList& arguments) override;

    // Started programs get this descriptor limit instead of this process's own (which may
    // have been raised for serving many connections).
    void setChildOpenFileLimit(const rlimit& limit) { childOpenFileLimit_ = limit; }

    // Reaps every child that has ended; returns how many.
    int reapFinished();

private:
    int nullDevice_ = -1;
    std::optional<rlimit> childOpenFileLimit_;
    std::unique_ptr<QSocketNotifier> childSignal_;
};

// Raises the soft limit of open descriptors to the hard limit; returns the limit as it was.
std::optional<rlimit> raiseOpenFileLimit();

}  // namespace pellora::platform
