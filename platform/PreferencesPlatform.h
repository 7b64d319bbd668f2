#pragma once

// What pellora-preferences takes from the system it runs on, for itself and for the panes it
// shows. Each system's layer (platform/linux/ here) defines how the parts are made; the
// program's main owns what it gets.

#include <QString>

#include <memory>

namespace pellora::platform {

class CredentialStore;
class DomainStore;
class Log;
class NotificationCenter;
class RunLoop;
class ServiceManager;

class PreferencesPlatform {
public:
    static std::unique_ptr<PreferencesPlatform> create();

    virtual ~PreferencesPlatform() = default;

    virtual std::unique_ptr<Log> makeLog(const QString& programName) = 0;
    // Nothing, after a log line, when there is no session to broadcast in.
    virtual std::unique_ptr<NotificationCenter> makeNotificationCenter(Log& log) = 0;
    // Needs the application object.
    virtual std::unique_ptr<RunLoop> makeRunLoop() = 0;
    // The user's settings domains.
    virtual std::unique_ptr<DomainStore> makeDomainStore(Log& log) = 0;
    // The user's credentials; `label` names the secrets this program writes.
    virtual std::unique_ptr<CredentialStore> makeCredentialStore(Log& log,
                                                                 const QString& label) = 0;
    // The user's service manager.
    virtual std::unique_ptr<ServiceManager> makeServiceManager() = 0;
};

}  // namespace pellora::platform
