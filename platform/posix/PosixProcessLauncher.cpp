#include "platform/posix/PosixProcessLauncher.h"

#include "platform/SystemError.h"
#include "platform/posix/SignalHandlers.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QVarLengthArray>

#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pellora::platform {

namespace {

using Clock = std::chrono::steady_clock;

// What the child needs between its start and the exec; it shares our memory, so it also hands
// back the error of a failed exec here.
struct ChildSetup {
    const char* path;
    char** argv;
    char* const* environment;
    int nullDevice;
    bool limitOpenFiles;
    rlimit openFileLimit;
    const sigset_t* caughtSignals;  // the child resets them itself
    volatile int execError;
};

ChildSetup setupFor(char** argv, char* const* environment, int nullDevice,
                    const std::optional<rlimit>& openFileLimit, const sigset_t* caughtSignals) {
    return ChildSetup{argv[0],
                      argv,
                      environment,
                      nullDevice,
                      openFileLimit.has_value(),
                      openFileLimit.value_or(rlimit{}),
                      caughtSignals,
                      0};
}

[[noreturn]] void execChild(ChildSetup* setup) {
    if (setup->nullDevice == STDIN_FILENO) {
        fcntl(STDIN_FILENO, F_SETFD, 0);
    } else {
        dup2(setup->nullDevice, STDIN_FILENO);
    }
    if (setup->limitOpenFiles) {
        setrlimit(RLIMIT_NOFILE, &setup->openFileLimit);
    }
    // The program starts with nothing blocked, whatever this process blocks (SIGCHLD).
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(setup->path, setup->argv, setup->environment);
    setup->execError = errno;
    _exit(127);
}

// The child of vfork, started with our signals blocked.
[[noreturn]] void runVforkChild(ChildSetup& setup) {
    // Our handlers must not run in the child, which shares our memory until the exec; the
    // child's dispositions are its own, so resetting them leaves ours alone.
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(setup.caughtSignals, signal) == 1) {
            struct sigaction reset {};
            reset.sa_handler = SIG_DFL;
            sigaction(signal, &reset, nullptr);
        }
    }
    execChild(&setup);
}

// Starts the child with vfork, which returns once it has exec'd or failed; returns its pid, or
// -1 and the error.
pid_t vforkChild(ChildSetup& setup, int& error) {
    // No signal handler may run in the child while it shares our memory.
    sigset_t all;
    sigset_t previousMask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previousMask);
    const pid_t pid = vfork();
    if (pid == 0) {
        runVforkChild(setup);
    }
    error = errno;
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    return pid;
}

sigset_t childSignalOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    return set;
}

// The program and its arguments one after the other in `names`, each ended by a NUL, with
// `argv` pointing at each and ended by a null pointer. The buffer keeps its room from one
// launch to the next and is not resized while the pointers are in use.
constexpr qsizetype kKeptNamesRoom = 4096;

void copyNames(QByteArrayView program, std::span<const QByteArrayView> arguments, QByteArray& names,
               QVarLengthArray<char*, 9>& argv) {
    argv.clear();
    qsizetype room = program.size() + 1;
    for (const QByteArrayView argument : arguments) {
        room += argument.size() + 1;
    }
    if (names.size() < room) {
        names.resize(room);
    }
    char* end = names.data();
    const auto append = [&](QByteArrayView name) {
        argv.append(end);
        if (!name.isEmpty()) {
            std::memcpy(end, name.data(), static_cast<size_t>(name.size()));
        }
        end += name.size();
        *end++ = '\0';
    };
    append(program);
    for (const QByteArrayView argument : arguments) {
        append(argument);
    }
    argv.append(nullptr);
}

bool containsNul(QByteArrayView name) {
    return !name.isEmpty() &&
           std::memchr(name.data(), '\0', static_cast<size_t>(name.size())) != nullptr;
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
    // A signal that is not blocked never reaches a signalfd.
    blockChildSignal();
    const sigset_t childSignal = childSignalOnly();
    childSignal_ = ::signalfd(-1, &childSignal, SFD_NONBLOCK | SFD_CLOEXEC);
    if (childSignal_ >= 0) {
        childSignalNotifier_ =
            std::make_unique<QSocketNotifier>(childSignal_, QSocketNotifier::Read);
        QObject::connect(childSignalNotifier_.get(), &QSocketNotifier::activated,
                         [this] { takeChildSignal(); });
    }
    pollTimer_ = std::make_unique<QTimer>();
    pollTimer_->setInterval(200);
    QObject::connect(pollTimer_.get(), &QTimer::timeout, [this] { pollChildren(); });
}

PosixProcessLauncher::~PosixProcessLauncher() {
    // Ended children are reaped on the way out; the ends are no longer reported.
    for (const auto& entry : children_) {
        int status = 0;
        waitpid(entry.first, &status, WNOHANG);
    }
    childSignalNotifier_.reset();
    if (childSignal_ >= 0) {
        ::close(childSignal_);
    }
    if (nullDevice_ >= 0) {
        ::close(nullDevice_);
    }
}

Status PosixProcessLauncher::launch(const LaunchRequest& request, ProcessEndHandler onEnd) {
    const QByteArrayView program = request.program;
    const std::span<const QByteArrayView> arguments = request.arguments;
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
    const Clock::time_point started = Clock::now();
    int startError = 0;
    QVarLengthArray<char*, 9> argv;
    copyNames(program, arguments, names_, argv);
    const unsigned handlersVersion = signalHandlersVersion();
    if (caughtSignalsVersion_ != handlersVersion) {
        caughtSignals_ = caughtSignals();
        caughtSignalsVersion_ = handlersVersion;
    }
    static char* const kNoEnvironment[] = {nullptr};
    ChildSetup setup =
        setupFor(argv.data(), request.environment ? request.environment->block() : kNoEnvironment,
                 nullDevice_, childOpenFileLimit_, &caughtSignals_);
    const pid_t pid = vforkChild(setup, startError);
    // The child has left the names behind; the room of long ones goes back.
    if (names_.capacity() > kKeptNamesRoom) {
        names_ = QByteArray();
    }
    if (pid > 0 && setup.execError != 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return Status::failure(systemErrorText(setup.execError));
    }
    if (pid < 0) {
        return Status::failure(systemErrorText(startError));
    }
    // Many launches in one run-loop callback must not pile up zombies until it returns: the
    // children started before this one that have ended are reaped now (the new one has hardly
    // begun). Their ends are told when the loop takes their SIGCHLD, which is still to read.
    reapRecent();
    children_.emplace(pid, Child{started, std::move(onEnd)});
    recent_.push_back(pid);
    if (childSignal_ < 0 && !pollTimer_->isActive()) {
        pollTimer_->start();
    }
    return Status::success();
}

void PosixProcessLauncher::takeChildSignal() {
    // Signals of one number do not queue: a SIGCHLD read may stand for several ends, and the
    // child it names may have been reaped at a launch already.
    signalfd_siginfo received[4];
    ssize_t size = 0;
    while ((size = ::read(childSignal_, received, sizeof received)) < 0 && errno == EINTR) {
    }
    for (ssize_t i = 0; i < size / static_cast<ssize_t>(sizeof *received); ++i) {
        const auto found = children_.find(static_cast<pid_t>(received[i].ssi_pid));
        if (found != children_.end()) {
            reap(found);
        }
    }
    reapAllEnded();
    recent_.clear();
    deliverEnded();
}

void PosixProcessLauncher::pollChildren() {
    reapEach();
    recent_.clear();
    if (children_.empty()) {
        pollTimer_->stop();
    }
    deliverEnded();
}

void PosixProcessLauncher::reapRecent() {
    while (!recent_.empty()) {
        const pid_t pid = recent_.front();
        recent_.pop_front();
        const auto found = children_.find(pid);
        if (found != children_.end() && !reap(found)) {
            // Still running: the children behind it are looked at first at the next launch,
            // so that one that runs long keeps none of them a zombie.
            recent_.push_back(pid);
            return;
        }
    }
}

void PosixProcessLauncher::reapAllEnded() {
    while (!children_.empty()) {
        // Which child has ended, without reaping it: it may be another component's.
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (info.si_pid == 0) {
            return;
        }
        const auto found = children_.find(info.si_pid);
        if (found == children_.end()) {
            // It waits for its owner and would be named again: each of ours is asked instead.
            reapEach();
            return;
        }
        if (!reap(found)) {
            return;
        }
    }
}

void PosixProcessLauncher::reapEach() {
    for (auto child = children_.begin(); child != children_.end();) {
        const auto next = std::next(child);
        reap(child);
        child = next;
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
    // A child that somebody else reaped (ECHILD) is forgotten: its end is unknown.
    if (reaped > 0 && child.onEnd) {
        ended_.emplace_back(std::move(child.onEnd), endOf(status, child.started, Clock::now()));
    }
    children_.erase(found);
    return true;
}

// The ends are told from the run loop, never in the middle of a launch.
void PosixProcessLauncher::deliverEnded() {
    std::vector<std::pair<ProcessEndHandler, ProcessEnd>> ended;
    ended.swap(ended_);
    // A handler may launch again.
    for (auto& [onEnd, end] : ended) {
        onEnd(end);
    }
    // The room stays for the next ends, unless a handler's launch has ended ones already.
    if (ended_.empty()) {
        ended.clear();
        ended_.swap(ended);
    }
}

void PosixProcessLauncher::releaseRunning() {
    reapEach();
    deliverEnded();
    Children running;
    running.swap(children_);
    recent_.clear();
    pollTimer_->stop();
    const Clock::time_point now = Clock::now();
    for (auto& [pid, child] : running) {
        if (child.onEnd) {
            child.onEnd(ProcessEnd{
                ProcessEnd::Kind::StillRunning, 0,
                std::chrono::duration_cast<std::chrono::milliseconds>(now - child.started)});
        }
    }
}

void blockChildSignal() {
    const sigset_t childSignal = childSignalOnly();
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
