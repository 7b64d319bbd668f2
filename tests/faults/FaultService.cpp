/*
 * Runs the service and its control program in one home and on one bus, and follows the service's
 * log. start() makes the server object that waitUntil(), messages() and readLog() rely on, so it
 * has to come first; ctl() needs only the home and the bus. Both programs get the same
 * environment, so they meet on the same bus.
 */
#include "tests/faults/FaultService.h"

#include <QDeadlineTimer>

#include <signal.h>

#include <unistd.h>
#include <algorithm>

namespace pellora::testing {

QVariantMap idleSettings() {
    return {{QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("BCV_Port"), 7003},
            {QStringLiteral("BPL_Port"), 0},
            {QStringLiteral("BPL_RunAtStart"), false}};
}

FaultService::FaultService(bool allowOtherUsers) : bus(allowOtherUsers) {}

bool FaultService::start(const QStringList& wrapper, const QString& readyLine, int readyCount,
                         int timeoutMs, const QString& program) {
    const QString serverPath = program.isEmpty() ? QStringLiteral(PELLORA_SERVER_PATH) : program;
    if (wrapper.isEmpty()) {
        server = std::make_unique<ProgramRun>(serverPath, QStringList(),
                                              home.environment(bus.address()));
    } else {
        // The wrapper's first entry becomes the program and the service its last argument:
        // {"nice", "-n", "5"} runs nice with -n, 5 and the server's path.
        server =
            std::make_unique<ProgramRun>(wrapper.first(), wrapper.mid(1) + QStringList{serverPath},
                                         home.environment(bus.address()));
    }
    return server->started() && server->waitForLines(readyLine, readyCount, timeoutMs);
}

CtlResult FaultService::ctl(const QStringList& arguments, const QStringList& wrapper) const {
    const QString ctlPath = QStringLiteral(PELLORA_CTL_PATH);
    if (wrapper.isEmpty()) {
        return runProgram(ctlPath, arguments, home.environment(bus.address()));
    }
    return runProgram(wrapper.first(), wrapper.mid(1) + QStringList{ctlPath} + arguments,
                      home.environment(bus.address()));
}

bool FaultService::waitUntil(const std::function<bool()>& condition, int timeoutMs) const {
    QDeadlineTimer deadline(timeoutMs);
    readLog(0);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        // The condition is tested again after this read and before the deadline, so a line that
        // arrives in the last wait still counts.
        readLog(50);
    }
    return true;
}

QStringList FaultService::messages() const {
    readLog(0);
    return server->messages();
}

void FaultService::readLog(int waitMs) const {
    // Waits up to `waitMs` for output (a little at least, as only a wait reads the pipe); a
    // line that is never written just ends the wait.
    server->waitForLine(QStringLiteral("\x01"), std::max(waitMs, 20));
}

bool FaultService::terminate() {
    // kill() with pid 0 would signal the test's own process group, so a run that never started
    // must not get that far.
    if (!server || !server->started()) {
        return false;
    }
    ::kill(pid(), SIGTERM);
    if (!server->waitForExit(10000)) {
        return false;
    }
    return server->stop() == 0;
}

}  // namespace pellora::testing
