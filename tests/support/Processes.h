#pragma once

// What the kernel knows of a process's children and threads, for tests that must see that none
// is left behind, and waiting for a condition while the Qt event loop runs.

#include <QString>
#include <QtGlobal>

#include <sys/types.h>

#include <functional>
#include <vector>

namespace pellora::testing {

// The children of `pid` still known to the kernel, zombies included, in the order it lists them.
std::vector<pid_t> childrenOf(qint64 pid);
std::vector<pid_t> ownChildren();
int childCount(qint64 pid);
int ownChildCount();
// The state letter of each child of this process ('Z' for a zombie), in the same order.
QString ownChildStates();
// Waits until this process's child `pid` has ended, without reaping it; false when it is no
// child of this process.
bool waitForEnd(pid_t pid);

// Checks `done` until it holds, at most `timeoutMs`, running the Qt event loop of this thread
// (when there is an application object) between the checks.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

}  // namespace pellora::testing
