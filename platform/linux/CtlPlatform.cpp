#include "platform/CtlPlatform.h"

#include "platform/linux/bus/DBusNotificationCenter.h"
#include "platform/posix/QtRunLoop.h"

namespace pellora::platform {

namespace {

class LinuxCtlPlatform final : public CtlPlatform {
public:
    std::unique_ptr<NotificationCenter> makeNotificationCenter(Log& log) override {
        return DBusNotificationCenter::connectToSessionBus(log);
    }

    std::unique_ptr<RunLoop> makeRunLoop() override { return std::make_unique<QtRunLoop>(); }
};

}  // namespace

std::unique_ptr<CtlPlatform> CtlPlatform::create() {
    return std::make_unique<LinuxCtlPlatform>();
}

}  // namespace pellora::platform
