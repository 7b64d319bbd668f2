#pragma once

// Turns SIGTERM and SIGINT into a callback on the Qt event loop, so that a program can leave
// its run loop and end through its destructors instead of dying in the middle of its work.

#include "platform/TerminationWatch.h"

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace pellora::platform {

class TerminationSignals final : public QObject, public TerminationWatch {
    Q_OBJECT

public:
    // `onSignal` gets the signal's number. Only one instance may exist at a time; the
    // previous dispositions come back when it goes.
    explicit TerminationSignals(std::function<void(int)> onSignal);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // False when the signal handlers could not be installed; the signals then act as before.
    bool isActive() const override { return notifier_ != nullptr; }

private Q_SLOTS:
    void readSignals();

private:
    std::function<void(int)> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace pellora::platform
