#pragma once

// Turns SIGTERM and SIGINT into a callback on the Qt event loop, so that a program can leave
// its run loop and end through its destructors instead of dying in the middle of its work.
// The signals are read from a signalfd: no handler is installed, so this process catches no
// signal and a program it starts has none of its handlers to shed.

#include "platform/TerminationWatch.h"

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace pellora::platform {

class TerminationSignals final : public QObject, public TerminationWatch {
    Q_OBJECT

public:
    // `onSignal` gets the signal's number. Only one instance may exist at a time. The signals
    // must be blocked in every thread of the process for the watch to read them (see
    // blockTerminationSignals); it blocks them in its own thread, and unblocks them there again
    // when it goes if they were not blocked before.
    explicit TerminationSignals(std::function<void(int)> onSignal);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // False when the signals could not be watched; they then act as before.
    bool isActive() const override { return notifier_ != nullptr; }

private Q_SLOTS:
    void readSignals();

private:
    std::function<void(int)> onSignal_;
    int descriptor_ = -1;
    bool blockedHere_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts afterwards;
// called first thing in main, before any library starts a thread, so that the signals wait
// for the watch. Programs the process starts get them unblocked again.
void blockTerminationSignals();

}  // namespace pellora::platform
