#include "platform/posix/ChildStart.h"

#include "platform/posix/SignalHandlers.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellora::platform {

namespace {

// What the child needs between its start and the exec; it shares our memory, so it also hands
// back the error of a failed exec here.
struct ChildSetup {
    const char* path;
    char** argv;
    char* const* environment;
    int nullDevice;
    int output;                     // for standard output and error; -1: ours
    const rlimit* openFileLimit;    // none: this process's own
    const sigset_t* caughtSignals;  // none: no handler to reset
    volatile int execError;
};

// The child, in our memory until its exec: it calls only what is safe there.
[[noreturn]] void runChild(ChildSetup& setup) {
    // Our handlers must not run in the child; its dispositions are its own, so resetting them
    // leaves ours alone.
    if (setup.caughtSignals != nullptr) {
        for (int signal = 1; signal < NSIG; ++signal) {
            if (sigismember(setup.caughtSignals, signal) == 1) {
                struct sigaction reset {};
                reset.sa_handler = SIG_DFL;
                sigaction(signal, &reset, nullptr);
            }
        }
    }
    if (setup.nullDevice == STDIN_FILENO) {
        fcntl(STDIN_FILENO, F_SETFD, 0);
    } else {
        dup2(setup.nullDevice, STDIN_FILENO);
    }
    if (setup.output >= 0) {
        dup2(setup.output, STDOUT_FILENO);
        dup2(setup.output, STDERR_FILENO);
    }
    if (setup.openFileLimit != nullptr) {
        setrlimit(RLIMIT_NOFILE, setup.openFileLimit);
    }
    // The program starts with nothing blocked, whatever this process blocks (SIGCHLD).
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A session of its own: its process group takes a signal for all it started, and a stop
    // of this process from its terminal reaches this process alone.
    setsid();
    execve(setup.path, setup.argv, setup.environment);
    setup.execError = errno;
    _exit(127);
}

// Starts the child with vfork, which returns once it has exec'd or failed; returns its pid, or
// -1 and the error.
pid_t vforkChild(ChildSetup& setup, int& error) {
    // A handler of ours must not run in the child before it has reset them: while there are
    // any, every signal waits until the exec. Without one there is nothing to keep out, and
    // the child's start costs what a bare vfork costs.
    sigset_t previousMask;
    if (setup.caughtSignals != nullptr) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previousMask);
    }
    const pid_t pid = vfork();
    if (pid == 0) {
        runChild(setup);
    }
    error = errno;
    if (setup.caughtSignals != nullptr) {
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    }
    return pid;
}

bool isEmpty(const sigset_t& set) {
    return sigisemptyset(&set) == 1;
}

// The program and its arguments one after the other in `names`, each ended by a NUL, with
// `argv` pointing at each and ended by a null pointer. The buffer keeps its room from one
// launch to the next, up to this, and is not resized while the pointers are in use.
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

}  // namespace

ChildStarter::ChildStarter() {
    nullDevice_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    nullDeviceError_ = nullDevice_ < 0 ? errno : 0;
}

ChildStarter::~ChildStarter() {
    if (nullDevice_ >= 0) {
        ::close(nullDevice_);
    }
}

pid_t ChildStarter::start(QByteArrayView program, std::span<const QByteArrayView> arguments,
                          char* const* environment, int output, int& error) {
    copyNames(program, arguments, names_, argv_);
    const unsigned handlersVersion = signalHandlersVersion();
    if (caughtSignalsVersion_ != handlersVersion) {
        caughtSignals_ = caughtSignals();
        caughtSignalsVersion_ = handlersVersion;
    }
    ChildSetup setup{argv_[0],
                     argv_.data(),
                     environment,
                     nullDevice_,
                     output,
                     openFileLimit_ ? &*openFileLimit_ : nullptr,
                     isEmpty(caughtSignals_) ? nullptr : &caughtSignals_,
                     0};
    const pid_t pid = vforkChild(setup, error);
    // The child has left the names behind; the room of long ones goes back.
    if (names_.capacity() > kKeptNamesRoom) {
        names_ = QByteArray();
    }
    if (pid > 0 && setup.execError != 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = setup.execError;
        return -1;
    }
    return pid;
}

}  // namespace pellora::platform
