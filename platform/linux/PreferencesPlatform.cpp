/*
 * Picks the Linux implementations that serve the preferences program: create() returns the factory
 * as its interface, and the factory's methods hand their results to the caller as unique_ptr. The
 * factory has no fields, so no method depends on an earlier call. What the products share is what
 * the caller passes in, such as the Log.
 */
#include "platform/PreferencesPlatform.h"

#include "platform/linux/DBusNotificationCenter.h"
#include "platform/linux/JsonDomainStore.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/linux/SecretServiceStore.h"
#include "platform/linux/SystemLog.h"
#include "platform/linux/SystemdUserServiceManager.h"

namespace pellora::platform {

namespace {

class LinuxPreferencesPlatform final : public PreferencesPlatform {
public:
    std::unique_ptr<Log> makeLog(const QString& programName) override {
        return std::make_unique<SystemLog>(programName);
    }

    std::unique_ptr<NotificationCenter> makeNotificationCenter(Log& log) override {
        return DBusNotificationCenter::connectToSessionBus(log);
    }

    std::unique_ptr<RunLoop> makeRunLoop() override { return std::make_unique<QtRunLoop>(); }

    // The store works in the directory that userConfigDirectory() names; the tray and server
    // platforms in this program ask for theirs the same way.
    std::unique_ptr<DomainStore> makeDomainStore(Log& log) override {
        return std::make_unique<JsonDomainStore>(JsonDomainStore::userConfigDirectory(), log);
    }

    std::unique_ptr<CredentialStore> makeCredentialStore(Log& log, const QString& label) override {
        return std::make_unique<SecretServiceStore>(log, label);
    }

    std::unique_ptr<ServiceManager> makeServiceManager() override {
        return std::make_unique<SystemdUserServiceManager>();
    }
};

}  // namespace

std::unique_ptr<PreferencesPlatform> PreferencesPlatform::create() {
    return std::make_unique<LinuxPreferencesPlatform>();
}

}  // namespace pellora::platform
