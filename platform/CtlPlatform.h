#pragma once

// What pellora-ctl takes from the system it runs on. Each system's layer (platform/linux/
// here) defines how the parts are made; the program's main owns what it gets.

#include <QString>

#include <memory>

namespace pellora::platform {

class Log;
class NotificationCenter;
class RunLoop;
class RunsClient;

// The session as the tool finds it: the notification center (null when there is no session
// bus, after a log line), and whether the service was running then.
struct ControlSession {
    std::unique_ptr<NotificationCenter> notifications;
    enum class Service { Running, NotRunning, Unknown } service = Service::Unknown;
};

class CtlPlatform {
public:
    static std::unique_ptr<CtlPlatform> create();

    virtual ~CtlPlatform() = default;

    // Joins the user's session, and looks whether the service holding the well-known
    // `serviceName` runs.
    virtual ControlSession joinSession(Log& log, const QString& serviceName) = 0;
    // Needs the application object.
    virtual std::unique_ptr<RunLoop> makeRunLoop() = 0;
    // The runs of the program that holds `serviceName`, over the session connection of
    // `center` (made above), which must outlive the client.
    virtual std::unique_ptr<RunsClient> makeRunsClient(NotificationCenter& center,
                                                       const QString& serviceName) = 0;
};

}  // namespace pellora::platform
