/*
 * Learns whether the desktop has a tray host and then runs one waiting callback. The constructor,
 * a new watcher service and the watcher's signal all lead to ask(), whose answer arrives later on
 * the event loop. The first yes sets available_, which is never cleared, and later questions are
 * skipped.
 */
#include "platform/linux/bus/DBusTrayHost.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace pellora::platform {

DBusTrayHost::DBusTrayHost(const QDBusConnection& bus)
    : bus_(bus), watcher_(kWatcherService, bus, QDBusServiceWatcher::WatchForRegistration) {
    connect(&watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { ask(); });
    // A watcher whose host comes after it says so.
    bus_.connect(kWatcherService, kWatcherPath, kWatcherService,
                 QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(hostRegistered()));
    // Asked last, after both subscriptions, so a host registering in between is not missed.
    ask();
}

void DBusTrayHost::whenAvailable(std::function<void()> onAvailable) {
    onAvailable_ = std::move(onAvailable);
    if (available_) {
        available();
    }
}

void DBusTrayHost::hostRegistered() {
    ask();
}

void DBusTrayHost::ask() {
    if (available_) {
        return;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(
        kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    auto* answer = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
    connect(answer, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *call;
                // Several questions can be in flight; checking available_ again lets one yes
                // count. An error, as when no watcher runs, leaves the next signal to ask.
                if (!available_ && !reply.isError() && reply.value().variant().toBool()) {
                    available_ = true;
                    available();
                }
            });
}

void DBusTrayHost::available() {
    if (onAvailable_) {
        // Emptied before the call, so it runs once and may itself set another.
        std::exchange(onAvailable_, {})();
    }
}

}  // namespace pellora::platform
