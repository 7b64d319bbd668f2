#pragma once

// Starts programs with vfork and exec, and reaps them once they end.

#include "platform/ProcessLauncher.h"

#include <signal.h>
#include <sys/epoll.h>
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

// The launcher follows only the children it started, by their process ids and, for those
// still running when the run-loop pass that started them is over, through a process
// descriptor (pidfd) watched on the Qt event loop of the current thread; so it never takes the
// status of another component's child and needs no SIGCHLD handler.
class PosixProcessLauncher final : public ProcessLauncher {
public:
    PosixProcessLauncher();
    ~PosixProcessLauncher() override;
    PosixProcessLauncher(const PosixProcessLauncher&) = delete;
    PosixProcessLauncher& operator=(const PosixProcessLauncher&) = delete;

    Status launch(const QString& program, const QStringList& arguments,
                  ProcessEndHandler onEnd) override;
    void releaseRunning() override;

    // Started programs get this descriptor limit instead of this process's own (which may
    // have been raised for serving many connections).
    void setChildOpenFileLimit(const rlimit& limit) { childOpenFileLimit_ = limit; }

    // Reaps the started children that have ended and reports their ends; returns how many
    // ends were reported.
    int reapFinished();
    // The started children that are followed and not yet seen to end.
    size_t runningCount() const { return children_.size(); }

private:
    struct Child {
        int pidfd = -1;
        // Without a pidfd: none asked for yet, or none could be had and the child is looked
        // at on every reap (polled).
        bool polled = false;
        std::chrono::steady_clock::time_point started;
        ProcessEndHandler onEnd;
    };
    using Children = std::unordered_map<pid_t, Child>;

    // At the end of a run-loop pass in which children were started: watches those still
    // running and tells the ends of the others.
    void finishPass();
    // Gives the children of the pass that are still running a pidfd each.
    void watchUnwatched();
    void watch(Child& child, pid_t pid);
    // Reaps the children that have ended; their ends wait for deliverEnded.
    void collectEnded();
    // Reaps the child if it has ended; false while it runs.
    bool reap(Children::iterator found);
    int deliverEnded();

    int nullDevice_ = -1;
    int endings_ = -1;  // epoll set of the children's pidfds
    std::optional<rlimit> childOpenFileLimit_;
    Children children_;
    // Started in this run-loop pass and not yet given a pidfd, oldest first.
    std::deque<pid_t> unwatched_;
    int watchedCount_ = 0;  // children with a pidfd
    std::vector<epoll_event> endingEvents_;
    int childrenWithoutPidfd_ = 0;
    std::unique_ptr<QSocketNotifier> endingsNotifier_;
    std::unique_ptr<QTimer> pollTimer_;  // runs while a child has no pidfd
    std::unique_ptr<QTimer> passEndTimer_;
    std::vector<std::pair<ProcessEndHandler, ProcessEnd>> ended_;
    sigset_t caughtSignals_{};
    std::optional<unsigned> caughtSignalsVersion_;
};

// Blocks SIGCHLD in the calling thread and in every thread it starts afterwards. Called first
// thing in main, before any library starts a thread, no thread is woken by a child's end: the
// launcher learns of it through the child's pidfd.
void blockChildSignal();

// Raises the soft limit of open descriptors to the hard limit; returns the limit as it was.
std::optional<rlimit> raiseOpenFileLimit();

}  // namespace pellora::platform
