#pragma once

// What pellora-ctl takes from the system it runs on. Each system's layer (platform/linux/
// here) defines how the parts are made; the program's main owns what it gets.

#include <memory>

namespace pellora::platform {

class Log;
class NotificationCenter;
class RunLoop;

class CtlPlatform {
public:
    static std::unique_ptr<CtlPlatform> create();

    virtual ~CtlPlatform() = default;

    // Nothing, after a log line, when there is no session to broadcast in.
    virtual std::unique_ptr<NotificationCenter> makeNotificationCenter(Log& log) = 0;
    // Needs the application object.
    virtual std::unique_ptr<RunLoop> makeRunLoop() = 0;
};

}  // namespace pellora::platform
