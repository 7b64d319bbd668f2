#pragma once

// The fake login manager (fake-login-manager.py) on a private bus: hands out delay locks,
// sends PrepareForSleep on request and reports what happens, one line per event.

#include "tests/support/FakeBusService.h"

#include <QStringList>

namespace pellora::testing {

class FakeLoginManager {
public:
    // Starts it on the bus at `address` and waits until it owns its name; see running().
    explicit FakeLoginManager(const QString& address);

    bool running() const { return service_.running(); }
    // PrepareForSleep(true) and (false).
    void sleep();
    void wake();

    bool waitForLines(const QString& text, int count, int timeoutMs);
    bool waitForLine(const QString& text, int timeoutMs) {
        return waitForLines(text, 1, timeoutMs);
    }
    int countLines(const QString& text);
    // CLOCK_MONOTONIC seconds of the `index`th line with `text`, or a negative value.
    double timeOf(const QString& text, int index = 0);

private:
    void collect();

    FakeBusService service_;
    QStringList lines_;
};

// CLOCK_MONOTONIC seconds, the clock of the fake login manager's reports.
double monotonicSeconds();

}  // namespace pellora::testing
