/*
 * Picks the Linux implementation behind each host interface and hands them out through three
 * factories. The log comes from its own factory because the other two take a log by reference, so
 * a caller has to make it first.
 */
#include "platform/HostParts.h"

#include "platform/linux/bus/DBusNameWatch.h"
#include "platform/linux/bus/DBusNotificationCenter.h"
#include "platform/linux/bus/DBusRunsClient.h"
#include "platform/linux/journal/SystemLog.h"
#include "platform/linux/libsecret/SecretServiceStore.h"
#include "platform/linux/polkit/PolkitAuthority.h"
#include "platform/linux/systemd/SystemdUserServiceManager.h"
#include "platform/posix/JsonDomainStore.h"
#include "platform/posix/PosixHostAddresses.h"
#include "platform/posix/QtRunLoop.h"

#include <QDBusConnection>

namespace pellora::platform {

std::unique_ptr<Log> makeHostLog(const QString& programName) {
    return std::make_unique<SystemLog>(programName);
}

std::unique_ptr<NotificationCenter> connectHostNotifications(Log& log) {
    return DBusNotificationCenter::connectToSessionBus(log);
}

// Fills the parts one by one and shares the one log among those that report through it.
HostParts makeHostParts(Log& log, const QString& serviceName) {
    HostParts parts;
    parts.runLoop = std::make_unique<QtRunLoop>();
    parts.domains = std::make_unique<JsonDomainStore>(JsonDomainStore::userConfigDirectory(), log);
    parts.credentials =
        std::make_unique<SecretServiceStore>(log, QStringLiteral("Pellora gateway key"));
    parts.services = std::make_unique<SystemdUserServiceManager>();
    // The authority gets the system bus, where polkit listens, while the name watch and the runs
    // client use the session bus. No timeout is passed, so the class's default of five minutes
    // holds.
    parts.authority = std::make_unique<PolkitAuthority>(QDBusConnection::systemBus());
    parts.names = DBusNameWatch::connectToSessionBus(log);
    parts.addresses = std::make_unique<PosixHostAddresses>();
    parts.runs = DBusRunsClient::connectToSessionBus(log, serviceName);
    return parts;
}

}  // namespace pellora::platform
