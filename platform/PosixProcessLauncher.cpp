/*
 * Starts programs with vfork and execve and collects them when they end. launch prepares
 * everything the child needs beforehand, because the child borrows this process's memory until it
 * execs or exits, and a failed exec comes back through that same memory. Ended children are
 * collected by reapFinished, called after a successful launch and when SIGCHLD writes a byte to a
 * pipe watched by the event loop. The pipe's write end is a process-wide global, so a second
 * launcher would replace the first one's.
 */
#include "platform/PosixProcessLauncher.h"

#include "platform/SystemError.h"

#include <QFile>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

extern char** environ;

namespace pellora::platform {

namespace {

// The write end of the self-pipe; a signal handler can reach nothing but a global.
int childSignalPipe = -1;

void onChildSignal(int) {
    // The signal can interrupt code that is about to read errno, and write may change it.
    const int savedErrno = errno;
    const char byte = 0;
    // A full pipe already holds a wake-up; losing this byte loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(childSignalPipe, &byte, 1);
    errno = savedErrno;
}

// What the child needs between vfork and exec; it shares our memory, so it also hands back
// the error of a failed exec here.
struct ChildSetup {
    const char* path;
    char** argv;
    int nullDevice;
    const rlimit* openFileLimit;
    sigset_t previousMask;
    volatile int execError;
};

[[noreturn]] void runChild(ChildSetup& setup) {
    // Handlers go back to the default before the mask is restored below; otherwise a pending
    // signal could run one in the parent's memory. Ignored signals stay ignored.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
            current.sa_handler != SIG_DFL) {
            current.sa_handler = SIG_DFL;
            current.sa_flags = 0;
            sigaction(signal, &current, nullptr);
        }
    }
    // dup2 onto the same descriptor does nothing and would leave close-on-exec set, so the program
    // would start without standard input. In the other case the copy made by dup2 has the flag
    // clear.
    if (setup.nullDevice == STDIN_FILENO) {
        fcntl(STDIN_FILENO, F_SETFD, 0);
    } else {
        dup2(setup.nullDevice, STDIN_FILENO);
    }
    if (setup.openFileLimit != nullptr) {
        setrlimit(RLIMIT_NOFILE, setup.openFileLimit);
    }
    sigprocmask(SIG_SETMASK, &setup.previousMask, nullptr);
    execve(setup.path, setup.argv, environ);
    // Reached only when execve fails; the parent, suspended until now, reads this once vfork
    // returns.
    setup.execError = errno;
    // Unlike exit, this runs no exit handlers and flushes no stdio buffers, which belong to the
    // parent.
    _exit(127);
}

bool containsNul(const QString& text) {
    return text.contains(QChar(u'\0'));
}

}  // namespace

PosixProcessLauncher::PosixProcessLauncher() {
    nullDevice_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int pipeEnds[2];
    // Both ends are non-blocking: the handler must not wait on a full pipe, and the drain loop
    // must stop at an empty one. Without a pipe, ended children wait for the next successful
    // launch or a direct reapFinished.
    if (::pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC) != 0) {
        return;
    }
    childSignalPipe = pipeEnds[1];
    const int readEnd = pipeEnds[0];
    childSignal_ = std::make_unique<QSocketNotifier>(readEnd, QSocketNotifier::Read);
    QObject::connect(childSignal_.get(), &QSocketNotifier::activated, [this, readEnd] {
        char drain[64];
        // Drained before reaping: a child that ends in between writes a new byte and wakes the
        // loop again.
        while (::read(readEnd, drain, sizeof drain) > 0) {
        }
        reapFinished();
    });
    struct sigaction action {};
    action.sa_handler = onChildSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, nullptr);
}

PosixProcessLauncher::~PosixProcessLauncher() {
    if (childSignal_) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        // The handler goes first, so that no signal writes to a closed descriptor.
        sigaction(SIGCHLD, &action, nullptr);
        const int readEnd = static_cast<int>(childSignal_->socket());
        childSignal_.reset();
        ::close(readEnd);
        ::close(childSignalPipe);
        childSignalPipe = -1;
    }
    if (nullDevice_ >= 0) {
        ::close(nullDevice_);
    }
}

Status PosixProcessLauncher::launch(const QString& program, const QStringList& arguments) {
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
    // These buffers back the pointers in argv and must outlive the vfork. All allocation happens
    // here, not in the child. For "/bin/ls" with "-l", argv is "/bin/ls", "-l", null.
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
    ChildSetup setup{encoded.front().constData(),
                     argv.data(),
                     nullDevice_,
                     childOpenFileLimit_ ? &*childOpenFileLimit_ : nullptr,
                     {},
                     0};

    // No signal handler may run in the child while it shares our memory.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &setup.previousMask);
    const pid_t pid = vfork();
    if (pid == 0) {
        // Must not return: the child runs on the parent's stack and would unwind frames the parent
        // still needs.
        runChild(setup);
    }
    // Kept before later calls can change errno.
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &setup.previousMask, nullptr);
    if (pid < 0) {
        return Status::failure(systemErrorText(forkError));
    }
    if (setup.execError != 0) {
        int status = 0;
        // The child has already left through _exit; it is collected here by its own number, again
        // if a signal interrupts the wait.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return Status::failure(systemErrorText(setup.execError));
    }
    reapFinished();
    return Status::success();
}

int PosixProcessLauncher::reapFinished() {
    int reaped = 0;
    int status = 0;
    // Signals can merge, so one wake-up may stand for several children. The loop ends at 0
    // (children still running) or -1 (none left).
    while (waitpid(-1, &status, WNOHANG) > 0) {
        ++reaped;
    }
    return reaped;
}

std::optional<rlimit> raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::nullopt;
    }
    // Returned even if the raise fails. With soft limit 1024 and hard limit 4096 the process gets
    // 4096 and the caller 1024/4096, fit for setChildOpenFileLimit.
    const rlimit previous = limit;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return previous;
}

}  // namespace pellora::platform
