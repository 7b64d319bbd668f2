#pragma once

// What pellora-tray takes from the system it runs on. Each system's layer (platform/linux/
// here) defines how the parts are made; the program's main owns what it gets.

#include <QString>

#include <memory>

namespace pellora::platform {

class Authority;
class DomainStore;
class Log;
class NameWatch;
class NotificationCenter;
class RunLoop;
class RunsClient;
class TrayHost;

class TrayPlatform {
public:
    static std::unique_ptr<TrayPlatform> create();

    virtual ~TrayPlatform() = default;

    virtual std::unique_ptr<Log> makeLog(const QString& programName) = 0;
    // Needs the application object.
    virtual std::unique_ptr<RunLoop> makeRunLoop() = 0;
    // The user's settings domains.
    virtual std::unique_ptr<DomainStore> makeDomainStore(Log& log) = 0;
    // The administrator lock's authority.
    virtual std::unique_ptr<Authority> makeAuthority() = 0;
    // Nothing, after a log line, when there is no session to broadcast in.
    virtual std::unique_ptr<NotificationCenter> makeNotificationCenter(Log& log) = 0;
    // Who holds names on the session, seen over the session connection of `center` (made
    // above), which must outlive the watch.
    virtual std::unique_ptr<NameWatch> makeNameWatch(NotificationCenter& center, Log& log) = 0;
    // The runs of the program that holds `serviceName`, over the session connection of
    // `center`, which must outlive the client.
    virtual std::unique_ptr<RunsClient> makeRunsClient(NotificationCenter& center,
                                                       const QString& serviceName) = 0;
    // The desktop's tray, seen over the session connection of `center`, which must outlive it.
    virtual std::unique_ptr<TrayHost> watchTrayHost(NotificationCenter& center) = 0;
};

}  // namespace pellora::platform
