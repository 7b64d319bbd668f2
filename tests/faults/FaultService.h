#pragma once

// The built service in a temporary home on a private session bus, as a fault test needs it:
// started under an optional wrapper (setpriv, prlimit), asked through pellora-ctl, and
// looked at from /proc.

#include "tests/commands/TestClient.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QVariantMap>

#include <functional>
#include <memory>

namespace pellora::testing {

using CtlResult = ProgramResult;

// Settings that keep the listener off at start, with the Corvane on loopback.
QVariantMap idleSettings();

class FaultService {
public:
    explicit FaultService(bool allowOtherUsers = false);

    // Starts the service (the built one, or `program`), under `wrapper` when given (a program that
    // execs the rest of its arguments), and waits for `readyCount` lines holding `readyLine` (by
    // default the idle start: its announcement and its answer to its own status request).
    bool start(const QStringList& wrapper = {},
               const QString& readyLine = QStringLiteral("Setting new CV status: disconnected."),
               int readyCount = 2, int timeoutMs = 30000, const QString& program = {});
    pid_t pid() const { return static_cast<pid_t>(server->pid()); }
    // pellora-ctl with `arguments` on this home and bus, under `wrapper` when given.
    CtlResult ctl(const QStringList& arguments, const QStringList& wrapper = {}) const;
    // Checks `condition` until it holds, at most `timeoutMs`, reading the service's log
    // meanwhile, so that the service never blocks on a full standard error pipe.
    bool waitUntil(const std::function<bool()>& condition, int timeoutMs) const;
    // The service's log so far, with what it has just written.
    QStringList messages() const;
    // Stops the service with SIGTERM and waits; true when it ended by itself with code 0.
    bool terminate();

    TestHome home;
    SessionBus bus;
    std::unique_ptr<ProgramRun> server;

private:
    void readLog(int waitMs) const;
};

// The status "pellora-ctl status" prints for an idle service.
inline const QString kIdleStatus =
    QStringLiteral("Listener: offline (stopped, Corvane link down)\nCorvane link: disconnected\n");

}  // namespace pellora::testing
