/*
 * Passes systemctl the arguments that enable a user unit and start it at once, and returns the
 * launcher's status to the caller unchanged.
 */
#include "platform/ServiceManager.h"

#include "platform/ProcessLauncher.h"

namespace pellora::platform {

SystemdUserServiceManager::SystemdUserServiceManager(ProcessLauncher& launcher, QString systemctl)
    : launcher_(launcher), systemctl_(std::move(systemctl)) {}

Status SystemdUserServiceManager::enableAndStart(const QString& unit) {
    return launcher_.launch(
        systemctl_,
        {QStringLiteral("--user"), QStringLiteral("enable"), QStringLiteral("--now"), unit}, {});
}

}  // namespace pellora::platform
