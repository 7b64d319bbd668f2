#include "platform/ServiceManager.h"

#include <QProcess>
#include <QTimer>

#include <memory>

namespace pellora::platform {

SystemdUserServiceManager::SystemdUserServiceManager(QString systemctl, int timeoutMs)
    : systemctl_(std::move(systemctl)), timeoutMs_(timeoutMs) {}

void SystemdUserServiceManager::enableAndStart(const QString& unit, Completion completion) {
    auto* process = new QProcess(this);
    auto* deadline = new QTimer(process);
    // Whichever comes first, the end of systemctl or an error, answers; later ones do not.
    auto pending = std::make_shared<Completion>(std::move(completion));
    const auto finish = [process, pending](const Status& status) {
        if (*pending) {
            const Completion completion = std::move(*pending);
            *pending = nullptr;
            completion(status);
        }
        process->deleteLater();
    };
    connect(process, &QProcess::finished, this,
            [process, finish](int exitCode, QProcess::ExitStatus exitStatus) {
                if (exitStatus == QProcess::NormalExit && exitCode == 0) {
                    finish(Status::success());
                    return;
                }
                const QString said = QString::fromLocal8Bit(process->readAllStandardError())
                                         .trimmed()
                                         .replace(QLatin1Char('\n'), QLatin1Char(' '));
                finish(Status::failure(
                    !said.isEmpty() ? said
                    : exitStatus == QProcess::NormalExit
                        ? QStringLiteral("systemctl ended with exit code %1.").arg(exitCode)
                        : QStringLiteral("systemctl ended abnormally.")));
            });
    connect(process, &QProcess::errorOccurred, this, [process, finish](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            finish(Status::failure(process->errorString()));
        }
    });
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [process, finish, timeoutMs = timeoutMs_] {
        finish(Status::failure(
            QStringLiteral("systemctl did not finish within %1 s.").arg(timeoutMs / 1000.0)));
        process->kill();
    });
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(systemctl_, {QStringLiteral("--user"), QStringLiteral("enable"),
                                QStringLiteral("--now"), unit});
    deadline->start(timeoutMs_);
}

}  // namespace pellora::platform
