#include "platform/posix/SignalHandlers.h"

#include <atomic>

namespace pellora::platform {

namespace {

std::atomic<unsigned> handlersVersion{0};

void takeBrokenPipe(int) {}

}  // namespace

void noteSignalHandlersChanged() {
    handlersVersion.fetch_add(1, std::memory_order_relaxed);
}

unsigned signalHandlersVersion() {
    return handlersVersion.load(std::memory_order_relaxed);
}

sigset_t caughtSignals() {
    sigset_t caught;
    sigemptyset(&caught);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0) {
            continue;
        }
        const bool hasHandler =
            (current.sa_flags & SA_SIGINFO) != 0
                ? current.sa_sigaction != nullptr
                : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        if (hasHandler) {
            sigaddset(&caught, signal);
        }
    }
    return caught;
}

void surviveBrokenPipes() {
    struct sigaction action {};
    action.sa_handler = takeBrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGPIPE, &action, nullptr) == 0) {
        noteSignalHandlersChanged();
    }
}

}  // namespace pellora::platform
