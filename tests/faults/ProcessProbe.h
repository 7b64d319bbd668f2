#pragma once

// What a running process holds, read from /proc: descriptors, children and resident
// memory. Used to show that a fault leaves nothing behind.

#include <QList>

#include <sys/types.h>

namespace pellora::testing {

// Open descriptors of the process, or -1 when it cannot be read.
int openDescriptors(pid_t pid);
// Processes whose parent is `pid`.
QList<pid_t> childrenOf(pid_t pid);
// Resident set size in KiB, or -1.
long long residentKb(pid_t pid);

// Polls `condition` every 50 ms for at most `timeoutMs`.
template <typename Condition>
bool eventually(Condition condition, int timeoutMs);

}  // namespace pellora::testing

#include <QDeadlineTimer>
#include <QThread>

namespace pellora::testing {

template <typename Condition>
bool eventually(Condition condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(50);
    }
    return true;
}

}  // namespace pellora::testing
