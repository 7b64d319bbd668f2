#pragma once

// Which signals this process catches. A program started with vfork must not run one of this
// process's handlers before its exec, so the launcher resets those signals in the child; it
// learns them once, and again after every change noted here.

#include <signal.h>

namespace pellora::platform {

// To be called after installing or removing a signal handler.
void noteSignalHandlersChanged();

// Counts the noted changes.
unsigned signalHandlersVersion();

// The signals that have a handler now (neither the default nor ignored).
sigset_t caughtSignals();

}  // namespace pellora::platform
