#pragma once

// The user's service manager on Linux: systemd's user instance.

#include "platform/ServiceManager.h"

#include <QObject>
#include <QString>

#include <chrono>

namespace pellora::platform {

// systemd's user manager, reached through `systemctl --user enable --now UNIT`.
class SystemdUserServiceManager final : public QObject, public ServiceManager {
    Q_OBJECT

public:
    // Longer than systemctl takes with any live user manager; a hung one ends the request.
    static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

    explicit SystemdUserServiceManager(QString systemctl = QStringLiteral("/usr/bin/systemctl"),
                                       std::chrono::milliseconds timeout = kDefaultTimeout);

    void enableAndStart(const QString& unit, Completion completion) override;

private:
    QString systemctl_;
    std::chrono::milliseconds timeout_;
};

}  // namespace pellora::platform
