/*
 * Receives SIGTERM and SIGINT as data: both are blocked, a signalfd collects them, and a socket
 * notifier calls readSignals on the event loop, which hands each number to the callback. The
 * destructor takes this down in reverse order.
 */
#include "platform/posix/TerminationSignals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace pellora::platform {

namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)) {
    const sigset_t watched = terminationSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &watched, &previous);
    // True when SIGTERM was not blocked before, so that the mask is undone only by the one who set
    // it.
    blockedHere_ = sigismember(&previous, SIGTERM) == 0;
    descriptor_ = ::signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
    if (descriptor_ < 0) {
        // With no descriptor nobody would read the signals, and left blocked they would stay
        // pending for ever.
        if (blockedHere_) {
            pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
            blockedHere_ = false;
        }
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(descriptor_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TerminationSignals::readSignals);
}

TerminationSignals::~TerminationSignals() {
    // The notifier goes before the descriptor is closed, so that Qt never watches a closed number.
    notifier_.reset();
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
    if (blockedHere_) {
        const sigset_t watched = terminationSignals();
        pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
    }
}

void TerminationSignals::readSignals() {
    signalfd_siginfo received[4];
    ssize_t size = 0;
    while ((size = ::read(descriptor_, received, sizeof received)) < 0 && errno == EINTR) {
    }
    // The division is signed on purpose: a failed read leaves -1, which divided by the record size
    // gives 0 and no turn of the loop.
    for (ssize_t i = 0; i < size / static_cast<ssize_t>(sizeof *received); ++i) {
        onSignal_(static_cast<int>(received[i].ssi_signo));
    }
}

void blockTerminationSignals() {
    const sigset_t watched = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &watched, nullptr);
}

}  // namespace pellora::platform
