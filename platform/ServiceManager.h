#pragma once

// The user's service manager: starts per-user services by their unit name, and tells how a
// unit is doing.

#include "platform/Status.h"

#include <QString>

#include <functional>

namespace pellora::platform {

// What the service manager says of a unit, in its own words.
struct UnitState {
    QString activeState;  // "active", "activating", "deactivating", "inactive" or "failed"
    QString subState;     // e.g. "running", "auto-restart", "dead", "failed"
    // Why the service last ended: "success", "exit-code", "signal", "core-dump", "timeout",
    // "start-limit-hit" (it failed at its start too often and is no longer restarted), ...
    QString result;
    QString statusText;     // the service's own last status line
    unsigned restarts = 0;  // restarts of the service manager's own since the last start

    // The service has ended in a failure and stays so until it is started again.
    bool failed() const { return activeState == QStringLiteral("failed"); }
};

class ServiceManager {
public:
    using Completion = std::function<void(const Status&)>;
    // Success and the unit's state, or a failure with the reason the service manager gave
    // (and an empty state).
    using StateAnswer = std::function<void(const Status& status, const UnitState& state)>;

    virtual ~ServiceManager() = default;

    // Asks the service manager to start `unit` now and at every later login. Returns at once;
    // `completion` runs once, later, on this thread's event loop: success when the service
    // manager took the request, or a failure with the reason it gave, in its own words.
    // Whether the service then answers is not waited for.
    virtual void enableAndStart(const QString& unit, Completion completion) = 0;

    // Asks the service manager how `unit` is doing, e.g. when its service has gone. Returns
    // at once; `answer` runs once, later, on this thread's event loop.
    virtual void readState(const QString& unit, StateAnswer answer) = 0;

    // Asks the service manager to forget that `unit` failed, so that a start the user asks for
    // is not refused for the failures that came before. Returns at once; `completion` runs
    // once, later, on this thread's event loop.
    virtual void resetFailed(const QString& unit, Completion completion) = 0;
};

}  // namespace pellora::platform
