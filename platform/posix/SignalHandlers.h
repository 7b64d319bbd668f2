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

// A write to a pipe or socket whose reader has gone (whoever reads standard error, a peer)
// fails with EPIPE instead of ending the process. SIGPIPE is blocked in the calling thread and
// every thread it starts later, with its default action, rather than ignored: an ignored signal
// stays ignored in every program started from here, and the pipelines of scripts rely on SIGPIPE,
// while a started program gets an empty mask and no pending signal. Nor is it caught: a handler
// would make the launcher mask every signal around each start.
void surviveBrokenPipes();

}  // namespace pellora::platform
