#include "tests/faults/FaultService.h"

#include <QProcess>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellora::testing {

QVariantMap idleSettings() {
    return {{QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("BCV_Port"), 7003},
            {QStringLiteral("BPL_Port"), 0},
            {QStringLiteral("BPL_RunAtStart"), false}};
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

FaultService::FaultService(bool allowOtherUsers) : bus(allowOtherUsers) {}

bool FaultService::start(const QStringList& wrapper, const QString& readyLine, int readyCount,
                         int timeoutMs) {
    const QString serverPath = QStringLiteral(PELLORA_SERVER_PATH);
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
