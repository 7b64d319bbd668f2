#include "platform/posix/PosixProcessLauncher.h"

#include "platform/SystemError.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pellora::platform {

namespace {

bool containsNul(QByteArrayView name) {
    return !name.isEmpty() &&
           std::memchr(name.data(), '\0', static_cast<size_t>(name.size())) != nullptr;
}

ProcessEnd endOf(int waitStatus, TimePoint started, TimePoint now) {
    ProcessEnd end;
    if (WIFSIGNALED(waitStatus)) {
        end.kind = ProcessEnd::Kind::KilledBySignal;
        end.code = WTERMSIG(waitStatus);
    } else {
        end.kind = ProcessEnd::Kind::Exited;
        end.code = WEXITSTATUS(waitStatus);
    }
    end.runTime = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
    return end;
}

}  // namespace

PosixProcessLauncher::PosixProcessLauncher(RunLoop& runLoop) : runLoop_(runLoop) {}

PosixProcessLauncher::~PosixProcessLauncher() {
    lifetime_.end();
    // Ended children are reaped on the way out; the ends are no longer reported.
    for (auto& [pid, child] : children_) {
        child.source->reapIfEnded();
    }
}

LaunchOutcome PosixProcessLauncher::launch(const LaunchRequest& request, ProcessEndHandler onEnd) {
    if (request.program.isEmpty()) {
        return Status::failure(systemErrorText(ENOENT));
    }
    // A path or an argument cannot carry a NUL byte through exec: refuse rather than cut it.
    if (containsNul(request.program) ||
        std::any_of(request.arguments.begin(), request.arguments.end(), containsNul)) {
        return Status::failure(QStringLiteral("An argument contains a NUL character"));
    }
    if (const int error = starter_.nullDeviceError(); error != 0) {
        return Status::failure(QStringLiteral("/dev/null: ") + systemErrorText(error));
    }
    static char* const kNoEnvironment[] = {nullptr};
    const TimePoint started = runLoop_.now();
    int error = 0;
    const pid_t pid = starter_.start(
        request.program, request.arguments,
        request.environment ? request.environment->block() : kNoEnvironment, request.output, error);
    if (pid < 0) {
        return Status::failure(systemErrorText(error));
    }
    // Many launches in one run-loop callback must not pile up zombies until it returns: the
    // children started before this one that have ended are reaped now (the new one has hardly
    // begun).
    reapRecent();
    children_.emplace(
        pid, Child{started, std::move(onEnd),
                   runLoop_.watchChild(pid, [this, pid](int status) { ended(pid, status); })});
    recent_.push_back(pid);
    return LaunchOutcome::started(pid);
}

Status PosixProcessLauncher::signalGroup(ProcessId processId, int signal) {
    // A child not yet reaped keeps its number, and its group's, from being used again.
    if (children_.find(static_cast<pid_t>(processId)) == children_.end()) {
        return Status::failure(QStringLiteral("process %1 is not one that runs").arg(processId));
    }
    if (::kill(-static_cast<pid_t>(processId), signal) != 0) {
        return Status::failure(systemErrorText(errno));
    }
    return Status::success();
}

void PosixProcessLauncher::ended(pid_t pid, int waitStatus) {
    const auto found = children_.find(pid);
    if (found == children_.end()) {
        return;
    }
    Child child = std::move(found->second);
    children_.erase(found);
    // The handler may launch again.
    if (child.onEnd) {
        child.onEnd(endOf(waitStatus, child.started, runLoop_.now()));
    }
}

void PosixProcessLauncher::reapRecent() {
    while (!recent_.empty()) {
        const pid_t pid = recent_.front();
        recent_.pop_front();
        const auto found = children_.find(pid);
        if (found == children_.end()) {
            continue;  // the loop told its end already
        }
        const std::optional<int> status = found->second.source->reapIfEnded();
        if (!status) {
            // Still running: the children behind it are looked at first at the next launch,
            // so that one that runs long keeps none of them a zombie.
            recent_.push_back(pid);
            return;
        }
        Child& child = found->second;
        // The ends are told from the run loop, never in the middle of a launch.
        if (reapedEnds_.empty()) {
            runLoop_.callLater(Duration::zero(), lifetime_.guard([this] { tellReapedEnds(); }));
        }
        reapedEnds_.emplace_back(std::move(child.onEnd),
                                 endOf(*status, child.started, runLoop_.now()));
        children_.erase(found);
    }
}

void PosixProcessLauncher::tellReapedEnds() {
    std::vector<std::pair<ProcessEndHandler, ProcessEnd>> ends;
    ends.swap(reapedEnds_);
    // A handler may launch again.
    for (auto& [onEnd, end] : ends) {
        if (onEnd) {
            onEnd(end);
        }
    }
}

void PosixProcessLauncher::releaseRunning() {
    tellReapedEnds();
    std::unordered_map<pid_t, Child> children;
    children.swap(children_);
    recent_.clear();
    const TimePoint now = runLoop_.now();
    for (auto& [pid, child] : children) {
        // One that has ended meanwhile is told as it ended.
        const std::optional<int> status = child.source->reapIfEnded();
        if (!child.onEnd) {
            continue;
        }
        child.onEnd(status ? endOf(*status, child.started, now)
                           : ProcessEnd{ProcessEnd::Kind::StillRunning, 0,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            now - child.started)});
    }
}

std::optional<rlimit> raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::nullopt;
    }
    const rlimit previous = limit;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return previous;
}

}  // namespace pellora::platform
