#pragma once

// Starts programs with vfork and exec, and reaps them once they end.

#include "platform/ProcessLauncher.h"

#include <QByteArray>

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace pellora::platform {

// The launcher follows only the children it started, by their process ids, and asks the
// kernel about those alone, so it never takes the status of another component's child. It
// learns that children have ended from SIGCHLD, read from a signalfd on the Qt event loop of
// the current thread, which needs no handler. For that the signal must stay blocked in every
// thread (see blockChildSignal; the constructor blocks it in its own), and the launcher must be
// the only reader of it in the process: another reader could take the signal that a child of
// this one sent.
class PosixProcessLauncher final : public ProcessLauncher {
public:
    PosixProcessLauncher();
    ~PosixProcessLauncher() override;
    PosixProcessLauncher(const PosixProcessLauncher&) = delete;
    PosixProcessLauncher& operator=(const PosixProcessLauncher&) = delete;

    Status launch(const LaunchRequest& request, ProcessEndHandler onEnd) override;
    void releaseRunning() override;

    // Started programs get this descriptor limit instead of this process's own (which may
    // have been raised for serving many connections).
    void setChildOpenFileLimit(const rlimit& limit) { childOpenFileLimit_ = limit; }

    // The started children that are followed and not yet seen to end.
    size_t runningCount() const { return children_.size(); }

private:
    struct Child {
        std::chrono::steady_clock::time_point started;
        ProcessEndHandler onEnd;
    };
    using Children = std::unordered_map<pid_t, Child>;

    // SIGCHLD arrived: reaps the children that have ended and tells their ends.
    void takeChildSignal();
    // Without a signalfd, the children are looked at on a timer instead.
    void pollChildren();
    // Reaps the children started since SIGCHLD was last read, in turn, up to one still
    // running, which goes to the back.
    void reapRecent();
    // Reaps every child that has ended, asking the kernel which ones have.
    void reapAllEnded();
    // Reaps those of the children that have ended, asking about each one.
    void reapEach();
    // Reaps the child if it has ended; false while it runs.
    bool reap(Children::iterator found);
    void deliverEnded();

    QByteArray names_;  // the names of the program being started and its arguments
    int nullDevice_ = -1;
    int childSignal_ = -1;  // signalfd of SIGCHLD
    std::optional<rlimit> childOpenFileLimit_;
    Children children_;
    std::deque<pid_t> recent_;  // started since SIGCHLD was last read, in turn
    std::unique_ptr<QSocketNotifier> childSignalNotifier_;
    std::unique_ptr<QTimer> pollTimer_;  // runs while children are followed without a signalfd
    std::vector<std::pair<ProcessEndHandler, ProcessEnd>> ended_;
    sigset_t caughtSignals_{};
    std::optional<unsigned> caughtSignalsVersion_;
};

// Blocks SIGCHLD in the calling thread and in every thread it starts afterwards. Called first
// thing in main, before any library starts a thread, no thread is woken by a child's end and
// the signal waits for the launcher's signalfd.
void blockChildSignal();

// Raises the soft limit of open descriptors to the hard limit; returns the limit as it was.
std::optional<rlimit> raiseOpenFileLimit();

}  // namespace pellora::platform
