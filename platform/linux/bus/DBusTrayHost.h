#pragma once

// The desktop's tray on the session bus: a StatusNotifierWatcher (org.kde.StatusNotifierWatcher)
// with a host registered, where Qt's QSystemTrayIcon shows its StatusNotifierItem. Qt decides
// once, as its first tray icon is made, whether it shows them there, so the icon must be made
// only once the host is there.

#include "platform/TrayHost.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>

#include <functional>

namespace pellora::platform {

class DBusTrayHost final : public QObject, public TrayHost {
    Q_OBJECT

public:
    static inline const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
    static inline const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

    explicit DBusTrayHost(const QDBusConnection& bus);

    void whenAvailable(std::function<void()> onAvailable) override;

private Q_SLOTS:
    void hostRegistered();

private:
    // Asks the watcher whether a host is registered, without waiting for the answer.
    void ask();
    void available();

    QDBusConnection bus_;
    QDBusServiceWatcher watcher_;
    std::function<void()> onAvailable_;
    bool available_ = false;
};

}  // namespace pellora::platform
