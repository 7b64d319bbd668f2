#pragma once

// Desktop notices through the desktop's notification server, org.freedesktop.Notifications
// on the session bus. Every call is asynchronous: a server that is slow, hangs or is missing
// never holds up the caller.

#include "platform/DesktopNotifier.h"

#include <QDBusConnection>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

class QDBusPendingCallWatcher;

namespace pellora::platform {

class Log;

class DBusDesktopNotifier final : public QObject, public DesktopNotifier {
    Q_OBJECT

public:
    static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kObjectPath = QStringLiteral("/org/freedesktop/Notifications");
    static inline const QString kInterface = kService;
    // The time a notification server has to answer a notice before it counts as missing.
    static constexpr std::chrono::milliseconds kAnswerTimeout{10000};

    // `bus` gives the session bus connection to use at each call (the program's connection,
    // which may be made anew when the bus comes back); `appName` names the program on its
    // notices, and `desktopEntry` the desktop file (without ".desktop") they belong to.
    DBusDesktopNotifier(std::function<QDBusConnection()> bus, Log& log, QString appName,
                        QString desktopEntry);
    ~DBusDesktopNotifier() override;

    void show(const QString& kind, const DesktopNotice& notice) override;
    void withdraw(const QString& kind) override;
    void setActionHandler(ActionHandler handler) override;

private Q_SLOTS:
    void notificationClosed(uint id, uint reason);
    void actionInvoked(uint id, const QString& actionKey);

private:
    // What the server shows of one kind: its id there, and what waits for the answer to the
    // notice under way, of which there is at most one.
    struct Place {
        uint32_t id = 0;
        bool answerPending = false;
        std::optional<DesktopNotice> next;
        bool withdrawNext = false;
    };

    // The connection for this call; on a connection other than the last one, the server's
    // signals are observed there and what the last one showed is forgotten.
    QDBusConnection currentBus();
    void send(QDBusConnection& bus, const QString& kind, Place& place, const DesktopNotice& notice);
    void answered(const QString& kind, uint64_t connection, QDBusPendingCallWatcher& call);
    void close(QDBusConnection bus, uint32_t id);

    std::function<QDBusConnection()> bus_;
    Log& log_;
    QString appName_;
    QString desktopEntry_;
    ActionHandler actionHandler_;
    std::map<QString, Place> places_;
    QString connectionName_;  // the connection the signals are observed on
    uint64_t connectionNumber_ = 0;
    // One line for each time the server is found missing, not one for each notice.
    bool missingLogged_ = false;
};

}  // namespace pellora::platform
