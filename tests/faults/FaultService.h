#pragma once

// The built service in a temporary home on a private session bus, as a fault test needs it:
// started under an optional wrapper (setpriv, prlimit), asked through pellora-ctl, and
// looked at from /proc.

#include "tests/support/ProgramRun.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QVariantMap>

#include <memory>

namespace pellora::testing {

struct CtlResult {
    int exitCode = -1;
    QString output;
    QString errors;
};

// Settings that keep the listener off at start, with the Corvane on loopback.
QVariantMap idleSettings();
// A free TCP port on 127.0.0.1 at the time of the call.
int freePort();

class FaultService {
public:
    explicit FaultService(bool allowOtherUsers = false);

    // Starts the service, under `wrapper` when given (a program that execs the rest of its
    // arguments), and waits for `readyCount` lines holding `readyLine` (by default the idle
    // start: its announcement and its answer to its own status request).
    bool start(const QStringList& wrapper = {},
               const QString& readyLine = QStringLiteral("Setting new CV status: disconnected."),
               int readyCount = 2, int timeoutMs = 15000);
    pid_t pid() const { return static_cast<pid_t>(server->pid()); }
    // pellora-ctl with `arguments` on this home and bus, under `wrapper` when given.
    CtlResult ctl(const QStringList& arguments, const QStringList& wrapper = {}) const;
    // Stops the service with SIGTERM and waits; true when it ended by itself with code 0.
    bool terminate();

    TestHome home;
    SessionBus bus;
    std::unique_ptr<ProgramRun> server;
};

// The status "pellora-ctl status" prints for an idle service.
inline const QString kIdleStatus =
    QStringLiteral("Listener: offline (stopped, Corvane link down)\nCorvane link: disconnected\n");

}  // namespace pellora::testing
