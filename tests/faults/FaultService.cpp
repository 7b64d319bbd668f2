#include "tests/faults/FaultService.h"

#include <QDeadlineTimer>
#include <QProcess>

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
        server =
            std::make_unique<ProgramRun>(wrapper.first(), wrapper.mid(1) + QStringList{serverPath},
                                         home.environment(bus.address()));
    }
    return server->started() && server->waitForLines(readyLine, readyCount, timeoutMs);
}

CtlResult FaultService::ctl(const QStringList& arguments, const QStringList& wrapper) const {
    QProcess ctl;
    ctl.setProcessEnvironment(home.environment(bus.address()));
    const QString ctlPath = QStringLiteral(PELLORA_CTL_PATH);
    if (wrapper.isEmpty()) {
        ctl.start(ctlPath, arguments);
    } else {
        ctl.start(wrapper.first(), wrapper.mid(1) + QStringList{ctlPath} + arguments);
    }
    if (!ctl.waitForStarted(5000)) {
        return {};
    }
    if (!ctl.waitForFinished(15000)) {
        ctl.kill();
        ctl.waitForFinished(3000);
        return {};
    }
    return {ctl.exitStatus() == QProcess::NormalExit ? ctl.exitCode() : -1,
            QString::fromUtf8(ctl.readAllStandardOutput()),
            QString::fromUtf8(ctl.readAllStandardError())};
}

bool FaultService::waitUntil(const std::function<bool()>& condition, int timeoutMs) const {
    QDeadlineTimer deadline(timeoutMs);
    readLog(0);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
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
