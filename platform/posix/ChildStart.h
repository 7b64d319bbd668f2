#pragma once

// Starting: one program with vfork and exec, with standard input the null device, the open-file
// limit programs are to have, none of this process's signal handlers and nothing blocked. The
// exec's outcome is known when vfork returns, so a program that cannot be started fails here.

#include <QByteArray>
#include <QByteArrayView>
#include <QVarLengthArray>

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <span>

namespace pellora::platform {

class ChildStarter {
public:
    ChildStarter();
    ~ChildStarter();
    ChildStarter(const ChildStarter&) = delete;
    ChildStarter& operator=(const ChildStarter&) = delete;

    // Started programs get this descriptor limit instead of this process's own.
    void setOpenFileLimit(const rlimit& limit) { openFileLimit_ = limit; }

    // Why the null device could not be opened, or 0; nothing can be started then.
    int nullDeviceError() const { return nullDeviceError_; }

    // Starts `program` with `arguments` after its own name and `environment` (ended by a null
    // pointer); the names hold no NUL byte. Returns the child's pid, or -1 and the system's
    // error in `error`, the exec's included (that child is reaped here).
    pid_t start(QByteArrayView program, std::span<const QByteArrayView> arguments,
                char* const* environment, int& error);

private:
    int nullDevice_ = -1;
    int nullDeviceError_ = 0;
    std::optional<rlimit> openFileLimit_;
    // The names of the program being started and its arguments, and argv pointing into them.
    QByteArray names_;
    QVarLengthArray<char*, 9> argv_;
    sigset_t caughtSignals_{};
    std::optional<unsigned> caughtSignalsVersion_;
};

}  // namespace pellora::platform
