#pragma once

// What pellora-ctl takes from the system it runs on. Each system's layer (platform/linux/
// here) defines how the parts are made; the program's main owns what it gets.

#include <QString>

#include <memory>

namespace pellora::platform {

class DomainStore;
class Log;
class NotificationCenter;
class RunLoop;
class RunsClient;

class CtlPlatform {
public:
    static std::unique_ptr<CtlPlatform> create();

    virtual ~CtlPlatform() = default;

    // The user's settings domains, as the service reads them.
    virtual std::unique_ptr<DomainStore> makeDomainStore(Log& log) = 0;
    // Nothing, after a log line, when there is no session to broadcast in.
    virtual std::unique_ptr<NotificationCenter> makeNotificationCenter(Log& log) = 0;
    // Needs the application object.
    virtual std::unique_ptr<RunLoop> makeRunLoop() = 0;
    // The runs of the program that holds `serviceName`, over the session connection of
    // `center` (made above), which must outlive the client.
    virtual std::unique_ptr<RunsClient> makeRunsClient(NotificationCenter& center,
                                                       const QString& serviceName) = 0;
};

}  // namespace pellora::platform
