#include "platform/posix/SignalHandlers.h"

#include <pthread.h>

#include <atomic>

namespace pellora::platform {

namespace {

std::atomic<unsigned> handlersVersion{0};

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
    // Its default action, not ignored as a service manager may have left it (systemd does):
    // an ignored signal would stay ignored in every started program.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGPIPE, &standard, nullptr);
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
}

}  // namespace pellora::platform
