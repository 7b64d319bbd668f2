#pragma once

// Starts programs with vfork and exec (ChildStart.h), and learns of their ends from the run
// loop's child sources.

#include "platform/Lifetime.h"
#include "platform/ProcessLauncher.h"
#include "platform/RunLoop.h"
#include "platform/posix/ChildStart.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pellora::platform {

// The launcher follows only the children it started, by their process ids, and asks about
// those alone, so it never takes the status of another component's child.
class PosixProcessLauncher final : public ProcessLauncher {
public:
    // `runLoop` must outlive the launcher.
    explicit PosixProcessLauncher(RunLoop& runLoop);
    ~PosixProcessLauncher() override;
    PosixProcessLauncher(const PosixProcessLauncher&) = delete;
    PosixProcessLauncher& operator=(const PosixProcessLauncher&) = delete;

    LaunchOutcome launch(const LaunchRequest& request, ProcessEndHandler onEnd) override;
    Status signalGroup(ProcessId processId, int signal) override;
    void releaseRunning() override;

    // Started programs get this descriptor limit instead of this process's own (which may
    // have been raised for serving many connections).
    void setChildOpenFileLimit(const rlimit& limit) { starter_.setOpenFileLimit(limit); }

    // The started children that are followed and not yet seen to end.
    size_t runningCount() const { return children_.size(); }

private:
    struct Child {
        TimePoint started;  // on the loop's clock
        ProcessEndHandler onEnd;
        std::unique_ptr<ChildSource> source;
    };

    // The loop saw the child end.
    void ended(pid_t pid, int waitStatus);
    // Reaps the children started before, in turn, up to one still running, which goes to the
    // back; their ends are told from the loop.
    void reapRecent();
    void tellReapedEnds();

    RunLoop& runLoop_;
    ChildStarter starter_;
    std::unordered_map<pid_t, Child> children_;
    std::deque<pid_t> recent_;  // in the order they were started; some may have ended since
    // Ends reaped at a launch, for the loop to tell.
    std::vector<std::pair<ProcessEndHandler, ProcessEnd>> reapedEnds_;
    LifetimeGuard lifetime_;
};

// Raises the soft limit of open descriptors to the hard limit; returns the limit as it was.
std::optional<rlimit> raiseOpenFileLimit();

}  // namespace pellora::platform
