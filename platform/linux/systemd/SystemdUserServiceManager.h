#pragma once

// The user's service manager on Linux: systemd's user instance.

#include "platform/ServiceManager.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

namespace pellora::platform {

// systemd's user manager, reached through `systemctl --user`: `enable --now UNIT` to start a
// unit, `show UNIT` for its state.
class SystemdUserServiceManager final : public QObject, public ServiceManager {
    Q_OBJECT

public:
    // Longer than systemctl takes with any live user manager; a hung one ends the request.
    static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

    explicit SystemdUserServiceManager(QString systemctl = QStringLiteral("/usr/bin/systemctl"),
                                       std::chrono::milliseconds timeout = kDefaultTimeout);

    void enableAndStart(const QString& unit, Completion completion) override;
    void readState(const QString& unit, StateAnswer answer) override;
    void resetFailed(const QString& unit, Completion completion) override;

    // The state in the output of `systemctl show --property=...`, one NAME=value a line.
    static UnitState parseState(const QByteArray& shown);

private:
    // Runs systemctl with `arguments`; `done` runs once: success and its standard output, or
    // a failure with systemctl's own words, its exit code, or the missing answer.
    void runSystemctl(const QStringList& arguments,
                      std::function<void(const Status&, const QByteArray& output)> done);

    QString systemctl_;
    std::chrono::milliseconds timeout_;
};

}  // namespace pellora::platform
