#pragma once

// The user's service manager: starts per-user services by their unit name.

#include "platform/Status.h"

#include <QString>

namespace pellora::platform {

class ProcessLauncher;

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Asks the service manager to start `unit` now and at every later login. Returns as soon
    // as the request is on its way; whether the service came up is not waited for. A request
    // that cannot be made gives a failure with the system's own error text.
    virtual Status enableAndStart(const QString& unit) = 0;
};

// systemd's user manager, reached through `systemctl --user enable --now UNIT`.
class SystemdUserServiceManager final : public ServiceManager {
public:
    explicit SystemdUserServiceManager(ProcessLauncher& launcher,
                                       QString systemctl = QStringLiteral("/usr/bin/systemctl"));

    Status enableAndStart(const QString& unit) override;

private:
    ProcessLauncher& launcher_;
    QString systemctl_;
};

}  // namespace pellora::platform
