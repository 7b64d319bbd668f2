/*
 * Supplies the tray program with its Linux implementations through a factory that keeps no state
 * of its own. The notification center has to be made before the name watch, the runs client and
 * the tray host, because those three take it and work on its session bus connection. The authority
 * uses the system bus instead.
 */
#include "platform/TrayPlatform.h"

#include "platform/linux/bus/DBusNameWatch.h"
#include "platform/linux/bus/DBusNotificationCenter.h"
#include "platform/linux/bus/DBusRunsClient.h"
#include "platform/linux/bus/DBusTrayHost.h"
#include "platform/linux/journal/SystemLog.h"
#include "platform/linux/polkit/PolkitAuthority.h"
#include "platform/posix/JsonDomainStore.h"
#include "platform/posix/QtRunLoop.h"

#include <QDBusConnection>

namespace pellora::platform {

namespace {

class LinuxTrayPlatform final : public TrayPlatform {
public:
    std::unique_ptr<Log> makeLog(const QString& programName) override {
        return std::make_unique<SystemLog>(programName);
    }

    std::unique_ptr<RunLoop> makeRunLoop() override { return std::make_unique<QtRunLoop>(); }

    std::unique_ptr<DomainStore> makeDomainStore(Log& log) override {
        return std::make_unique<JsonDomainStore>(JsonDomainStore::userConfigDirectory(), log);
    }

    std::unique_ptr<Authority> makeAuthority() override {
        // Qt keeps one shared system bus connection for the process and opens it at the first use.
        return std::make_unique<PolkitAuthority>(QDBusConnection::systemBus());
    }

    // The result can be null: the server platform tests the same call for that. The three methods
    // below take a reference, so the caller has to test before using them.
    std::unique_ptr<NotificationCenter> makeNotificationCenter(Log& log) override {
        return DBusNotificationCenter::connectToSessionBus(log);
    }

    // The centers this platform makes are on the session bus, through its own connection.
    std::unique_ptr<NameWatch> makeNameWatch(NotificationCenter& center, Log& log) override {
        // static_cast checks nothing at run time: here and in the two methods below, a center of
        // another class would be undefined behavior.
        return std::make_unique<DBusNameWatch>(
            static_cast<DBusNotificationCenter&>(center).connection(), log);
    }

    std::unique_ptr<RunsClient> makeRunsClient(NotificationCenter& center,
                                               const QString& serviceName) override {
        return std::make_unique<DBusRunsClient>(
            static_cast<DBusNotificationCenter&>(center).connection(), serviceName);
    }

    std::unique_ptr<TrayHost> watchTrayHost(NotificationCenter& center) override {
        return std::make_unique<DBusTrayHost>(
            static_cast<DBusNotificationCenter&>(center).connection());
    }
};

}  // namespace

std::unique_ptr<TrayPlatform> TrayPlatform::create() {
    return std::make_unique<LinuxTrayPlatform>();
}

}  // namespace pellora::platform
