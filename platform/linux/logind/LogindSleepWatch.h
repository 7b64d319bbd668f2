#pragma once

// The sleep watch on the login manager (systemd-logind or elogind) on the system bus: its
// PrepareForSleep signal, and a delay lock that holds the sleep back until the program has
// handled the signal.

#include "platform/SleepWatch.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <memory>

namespace pellora::platform {

class Log;

class LogindSleepWatch final : public QObject, public SleepWatch {
    Q_OBJECT

public:
    static inline const QString kService = QStringLiteral("org.freedesktop.login1");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/login1");
    static inline const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");

    // The watch on the system bus with its first delay lock taken; `who` and `why` name the
    // lock in the login manager's list. Nothing, with one log line, when there is no system
    // bus or no login manager on it.
    static std::unique_ptr<LogindSleepWatch> connectToSystemBus(Log& log, const QString& who,
                                                                const QString& why);
    // The same on the bus at `address`.
    static std::unique_ptr<LogindSleepWatch> connectToBus(const QString& address, Log& log,
                                                          const QString& who, const QString& why);
    ~LogindSleepWatch() override;
    LogindSleepWatch(const LogindSleepWatch&) = delete;
    LogindSleepWatch& operator=(const LogindSleepWatch&) = delete;

    void watch(std::function<void()> willSleep, std::function<void()> didWake) override;

    // True while a delay lock is held.
    bool holdsLock() const { return lock_.isValid(); }

private Q_SLOTS:
    void prepareForSleep(bool start);

private:
    static std::unique_ptr<LogindSleepWatch> attach(const QString& connectionName, Log& log,
                                                    const QString& who, const QString& why);
    LogindSleepWatch(const QString& connectionName, Log& log, QString who, QString why);
    QDBusMessage inhibitCall() const;
    // Asks for a new delay lock without waiting for the answer.
    void takeLockLater();

    QString connectionName_;
    QDBusConnection bus_;
    Log& log_;
    QString who_;
    QString why_;
    QDBusUnixFileDescriptor lock_;
    std::function<void()> willSleep_;
    std::function<void()> didWake_;
};

}  // namespace pellora::platform
