#include "platform/linux/PosixProcessLauncher.h"

#include "platform/linux/SignalHandlers.h"
#include "platform/linux/SystemError.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

extern char** environ;

namespace pellora::platform {

namespace {

using Clock = std::chrono::steady_clock;

// What the child needs between vfork and exec; it shares our memory, so it also hands back
// the error of a failed exec here.
struct ChildSetup {
    const char* path;
    char** argv;
    int nullDevice;
    const rlimit* openFileLimit;
    const sigset_t* caughtSignals;
    volatile int execError;
};

[[noreturn]] void runChild(ChildSetup& setup) {
    // Our handlers must not run in the child, which shares our memory until the exec; the
    // child's dispositions are its own, so resetting them leaves ours alone.
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(setup.caughtSignals, signal) == 1) {
            struct sigaction reset {};
            reset.sa_handler = SIG_DFL;
            sigaction(signal, &reset, nullptr);
        }
    }
    if (setup.nullDevice == STDIN_FILENO) {
        fcntl(STDIN_FILENO, F_SETFD, 0);
    } else {
        dup2(setup.nullDevice, STDIN_FILENO);
    }
    if (setup.openFileLimit != nullptr) {
        setrlimit(RLIMIT_NOFILE, setup.openFileLimit);
    }
    // The program starts with nothing blocked, whatever this process blocks (SIGCHLD).
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(setup.path, setup.argv, environ);
    setup.execError = errno;
    _exit(127);
}

// Through the system call: the C library's header of this wrapper lacks C linkage.
int openPidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
}

bool containsNul(const QString& text) {
    return text.contains(QChar(u'\0'));
}

ProcessEnd endOf(int waitStatus, Clock::time_point started, Clock::time_point now) {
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

PosixProcessLauncher::PosixProcessLauncher() {
    nullDevice_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    endings_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (endings_ >= 0) {
        endingsNotifier_ = std::make_unique<QSocketNotifier>(endings_, QSocketNotifier::Read);
        QObject::connect(endingsNotifier_.get(), &QSocketNotifier::activated,
                         [this] { reapFinished(); });
    }
    pollTimer_ = std::make_unique<QTimer>();
    pollTimer_->setInterval(200);
    QObject::connect(pollTimer_.get(), &QTimer::timeout, [this] { reapFinished(); });
    // A zero timer fires once the callbacks of the pass that started it are done; unlike a
    // queued call, it needs no wakeup of the loop, which would cost a pass of its own.
    passEndTimer_ = std::make_unique<QTimer>();
    passEndTimer_->setSingleShot(true);
    passEndTimer_->setInterval(0);
    QObject::connect(passEndTimer_.get(), &QTimer::timeout, [this] { finishPass(); });
}

PosixProcessLauncher::~PosixProcessLauncher() {
    // Ended children are reaped on the way out; the ends are no longer reported.
    for (auto& [pid, child] : children_) {
        int status = 0;
        waitpid(pid, &status, WNOHANG);
        if (child.pidfd >= 0) {
            ::close(child.pidfd);
        }
    }
    endingsNotifier_.reset();
    if (endings_ >= 0) {
        ::close(endings_);
    }
    if (nullDevice_ >= 0) {
        ::close(nullDevice_);
    }
}

Status PosixProcessLauncher::launch(const QString& program, const QStringList& arguments,
                                    ProcessEndHandler onEnd) {
    if (program.isEmpty()) {
        return Status::failure(systemErrorText(ENOENT));
    }
    // A path or an argument cannot carry a NUL byte through exec: refuse rather than cut it.
    if (containsNul(program) || std::any_of(arguments.begin(), arguments.end(), containsNul)) {
        return Status::failure(QStringLiteral("An argument contains a NUL character"));
    }
    if (nullDevice_ < 0) {
        return Status::failure(QStringLiteral("/dev/null: ") + systemErrorText(ENOENT));
    }
    std::vector<QByteArray> encoded;
    encoded.reserve(static_cast<size_t>(arguments.size()) + 1);
    encoded.push_back(QFile::encodeName(program));
    for (const QString& argument : arguments) {
        encoded.push_back(QFile::encodeName(argument));
    }
    std::vector<char*> argv;
    argv.reserve(encoded.size() + 1);
    for (QByteArray& argument : encoded) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const unsigned handlersVersion = signalHandlersVersion();
    if (caughtSignalsVersion_ != handlersVersion) {
        caughtSignals_ = caughtSignals();
        caughtSignalsVersion_ = handlersVersion;
    }
    ChildSetup setup{encoded.front().constData(),
                     argv.data(),
                     nullDevice_,
                     childOpenFileLimit_ ? &*childOpenFileLimit_ : nullptr,
                     &caughtSignals_,
                     0};

    // No signal handler may run in the child while it shares our memory.
    sigset_t all;
    sigset_t previousMask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previousMask);
    const Clock::time_point started = Clock::now();
    const pid_t pid = vfork();
    if (pid == 0) {
        runChild(setup);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    if (pid < 0) {
        return Status::failure(systemErrorText(forkError));
    }
    if (setup.execError != 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return Status::failure(systemErrorText(setup.execError));
    }
    // Many launches in one run-loop callback must not pile up zombies until it returns: the
    // earlier children of the pass that have ended are reaped now (the new one has hardly
    // begun).
    collectEnded();
    children_.emplace(pid, Child{-1, false, started, std::move(onEnd)});
    unwatched_.push_back(pid);
    if (!passEndTimer_->isActive()) {
        passEndTimer_->start();
    }
    return Status::success();
}

void PosixProcessLauncher::finishPass() {
    watchUnwatched();
    deliverEnded();
}

void PosixProcessLauncher::watchUnwatched() {
    collectEnded();
    for (const pid_t pid : unwatched_) {
        const auto found = children_.find(pid);
        if (found != children_.end()) {
            watch(found->second, pid);
        }
    }
    unwatched_.clear();
}

void PosixProcessLauncher::watch(Child& child, pid_t pid) {
    if (endings_ >= 0) {
        child.pidfd = openPidfd(pid);
        if (child.pidfd >= 0) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = static_cast<uint64_t>(pid);
            if (epoll_ctl(endings_, EPOLL_CTL_ADD, child.pidfd, &event) == 0) {
                ++watchedCount_;
                return;
            }
            ::close(child.pidfd);
            child.pidfd = -1;
        }
    }
    // Out of descriptors, or no pidfds: the child is looked at until it has ended.
    child.polled = true;
    ++childrenWithoutPidfd_;
    if (!pollTimer_->isActive()) {
        pollTimer_->start();
    }
}

int PosixProcessLauncher::reapFinished() {
    collectEnded();
    return deliverEnded();
}

void PosixProcessLauncher::collectEnded() {
    std::vector<pid_t> candidates;
    if (watchedCount_ > 0) {
        // A readable pidfd stays readable until it is closed, so one call sees them all.
        endingEvents_.resize(static_cast<size_t>(watchedCount_));
        const int count = epoll_wait(endings_, endingEvents_.data(), watchedCount_, 0);
        for (int i = 0; i < count; ++i) {
            candidates.push_back(
                static_cast<pid_t>(endingEvents_[static_cast<size_t>(i)].data.u64));
        }
    }
    if (childrenWithoutPidfd_ > 0) {
        for (const auto& [pid, child] : children_) {
            if (child.polled) {
                candidates.push_back(pid);
            }
        }
    }
    for (const pid_t pid : candidates) {
        const auto found = children_.find(pid);
        if (found != children_.end()) {
            reap(found);
        }
    }
    // The children of this pass, oldest first, up to one still running: most children of a
    // burst end before its pass does and never need a pidfd.
    while (!unwatched_.empty()) {
        const auto found = children_.find(unwatched_.front());
        if (found != children_.end() && !reap(found)) {
            break;
        }
        unwatched_.pop_front();
    }
    if (childrenWithoutPidfd_ == 0) {
        pollTimer_->stop();
    }
}

bool PosixProcessLauncher::reap(Children::iterator found) {
    const pid_t pid = found->first;
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (reaped == 0) {
        return false;
    }
    Child& child = found->second;
    if (child.pidfd >= 0) {
        ::close(child.pidfd);
        --watchedCount_;
    } else if (child.polled) {
        --childrenWithoutPidfd_;
    }
    // A child that somebody else reaped (ECHILD) is forgotten: its end is unknown.
    if (reaped > 0 && child.onEnd) {
        ended_.emplace_back(std::move(child.onEnd), endOf(status, child.started, Clock::now()));
    }
    children_.erase(found);
    return true;
}

// The ends are told from the run loop, never in the middle of a launch.
int PosixProcessLauncher::deliverEnded() {
    std::vector<std::pair<ProcessEndHandler, ProcessEnd>> ended;
    ended.swap(ended_);
    // A handler may launch again.
    for (auto& [onEnd, end] : ended) {
        onEnd(end);
    }
    return static_cast<int>(ended.size());
}

void PosixProcessLauncher::releaseRunning() {
    reapFinished();
    Children running;
    running.swap(children_);
    unwatched_.clear();
    watchedCount_ = 0;
    childrenWithoutPidfd_ = 0;
    pollTimer_->stop();
    passEndTimer_->stop();
    const Clock::time_point now = Clock::now();
    for (auto& [pid, child] : running) {
        if (child.pidfd >= 0) {
            ::close(child.pidfd);
        }
        if (child.onEnd) {
            child.onEnd(ProcessEnd{
                ProcessEnd::Kind::StillRunning, 0,
                std::chrono::duration_cast<std::chrono::milliseconds>(now - child.started)});
        }
    }
}

void blockChildSignal() {
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &childSignal, nullptr);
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
