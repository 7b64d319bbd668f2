#pragma once

// Reaping: learns from SIGCHLD that children have ended, read from a signalfd on the Qt event
// loop of the current thread, and reaps the watched ones. SIGCHLD must stay blocked in every
// thread for that (blockChildSignal, called first thing in main), and this watch must be the
// only reader of it in the process: another one could take the signal a watched child sent.

#include "platform/RunLoop.h"

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

class QSocketNotifier;
class QTimer;

namespace pellora::platform {

class ChildSignalWatch {
public:
    ChildSignalWatch();
    ~ChildSignalWatch();
    ChildSignalWatch(const ChildSignalWatch&) = delete;
    ChildSignalWatch& operator=(const ChildSignalWatch&) = delete;

    std::unique_ptr<ChildSource> watch(pid_t pid, ChildHandler handler);

    class Source;

private:
    friend class Source;
    // SIGCHLD arrived: reaps the watched children that have ended and tells their ends.
    void takeSignal();
    // Without a signalfd the watched children are looked at on a timer instead.
    void lookAtEach();
    // Reaps the watched child if it has ended and keeps its end for its handler; false while
    // it runs.
    bool reap(pid_t pid);
    // Reaps every watched child that has ended, asking the kernel which ones have.
    void reapAllEnded();
    // Reaps those of the watched children that have ended, asking about each one.
    void reapEach();
    void tellEnds();
    bool isWatched(const Source& source) const;
    void forget(const Source& source);

    int signalDescriptor_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QTimer> pollTimer_;  // runs while children are watched without a signalfd
    std::unordered_map<pid_t, Source*> watched_;
    // Reaped in this pass, by the sources' ids (in the order they were made), with the wait
    // status: their handlers are still to run.
    std::map<uint64_t, std::pair<Source*, int>> ended_;
    uint64_t nextId_ = 0;
};

// Blocks SIGCHLD in the calling thread and in every thread it starts afterwards. Called first
// thing in main, before any library starts a thread, no thread is woken by a child's end and
// the signal waits for the loop's signalfd.
void blockChildSignal();

}  // namespace pellora::platform
