#pragma once

// The session's environment on Linux: the Environment property of systemd's user manager on
// the session bus (what `systemctl --user import-environment` and
// `dbus-update-activation-environment --systemd` fill in), with the variables the manager gave
// this service alone (INVOCATION_ID, JOURNAL_STREAM, ...).

#include "platform/SessionEnvironment.h"

#include <QByteArrayList>
#include <QDBusConnection>
#include <QString>

#include <chrono>
#include <memory>

namespace pellora::platform {

class Log;

// The manager tells no change of its environment (the property emits no change signal, and
// systemctl reaches the manager on a socket of its own), so the environment is read again when
// a program is started and the last reading is older than a moment: a change is seen by every
// program started more than that moment after the last one that was started before it.
class ManagerEnvironment final : public SessionEnvironment {
public:
    static constexpr std::chrono::milliseconds kFreshFor{1000};
    // The longest a reading may hold up a start.
    static constexpr std::chrono::milliseconds kReadTimeout{250};

    // The manager on the session bus at `busAddress` (empty: there is none); `own` is this
    // process's environment as it started. Reads the manager's environment once now; without
    // a manager (a service started by hand), logs one line and gives `own` for good.
    ManagerEnvironment(const QString& busAddress, Log& log,
                       std::shared_ptr<const ProcessEnvironment> own,
                       std::chrono::milliseconds freshFor = kFreshFor);
    ~ManagerEnvironment() override;
    ManagerEnvironment(const ManagerEnvironment&) = delete;
    ManagerEnvironment& operator=(const ManagerEnvironment&) = delete;

    std::shared_ptr<const ProcessEnvironment> current() override;

    // The manager's entries and, after them, those of this service's own that the manager does
    // not name.
    static QByteArrayList combine(const QByteArrayList& manager, const QByteArrayList& own);

private:
    enum class Reading { Read, NoManager, Failed };
    Reading read(QByteArrayList& entries, QString& problem);
    void adopt(const QByteArrayList& managerEntries);

    Log& log_;
    std::shared_ptr<const ProcessEnvironment> own_;
    QByteArrayList serviceOnly_;  // what the manager gave this service alone
    std::chrono::milliseconds freshFor_;
    QString connectionName_;
    QDBusConnection bus_;
    bool following_ = false;
    bool failureLogged_ = false;
    std::chrono::steady_clock::time_point readAt_{};
    QByteArrayList managerEntries_;
    std::shared_ptr<const ProcessEnvironment> current_;
};

}  // namespace pellora::platform
