#pragma once

// The user's service manager on Linux: systemd's user instance.

#include "platform/ServiceManager.h"

#include <QObject>
#include <QString>

namespace pellora::platform {

// systemd's user manager, reached through `systemctl --user enable --now UNIT`.
class SystemdUserServiceManager final : public QObject, public ServiceManager {
    Q_OBJECT

public:
    // Longer than systemctl takes with any live user manager; a hung one ends the request.
    static constexpr int kDefaultTimeoutMs = 30000;

    explicit SystemdUserServiceManager(QString systemctl = QStringLiteral("/usr/bin/systemctl"),
                                       int timeoutMs = kDefaultTimeoutMs);

    void enableAndStart(const QString& unit, Completion completion) override;

private:
    QString systemctl_;
    int timeoutMs_;
};

}  // namespace pellora::platform
