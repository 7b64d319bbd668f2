#pragma once

// The user's service manager: starts per-user services by their unit name.

#include "platform/Status.h"

#include <QObject>
#include <QString>

#include <functional>

namespace pellora::platform {

class ServiceManager {
public:
    using Completion = std::function<void(const Status&)>;

    virtual ~ServiceManager() = default;

    // Asks the service manager to start `unit` now and at every later login. Returns at once;
    // `completion` runs once, later, on this thread's event loop: success when the service
    // manager took the request, or a failure with the reason it gave, in its own words.
    // Whether the service then answers is not waited for.
    virtual void enableAndStart(const QString& unit, Completion completion) = 0;
};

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
