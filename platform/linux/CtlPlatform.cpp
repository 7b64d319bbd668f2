/*
 * Joins the session bus and asks it whether a service's name has an owner; the connection made for
 * that question is handed to the caller, and makeRunsClient reuses it.
 */
#include "platform/CtlPlatform.h"

#include "platform/linux/bus/DBusNotificationCenter.h"
#include "platform/linux/bus/DBusRunsClient.h"
#include "platform/posix/QtRunLoop.h"

namespace pellora::platform {

namespace {

class LinuxCtlPlatform final : public CtlPlatform {
public:
    ControlSession joinSession(Log& log, const QString& serviceName) override {
        ControlSession session;
        auto center = DBusNotificationCenter::connectToSessionBus(log);
        if (center != nullptr) {
            // Without a connection or an answer, `service` keeps its default; only an answer of
            // false gives NotRunning.
            if (const std::optional<bool> running = center->nameHasOwner(serviceName)) {
                session.service = *running ? ControlSession::Service::Running
                                           : ControlSession::Service::NotRunning;
            }
        }
        // Moved after the query, which still needs `center`; null when the bus could not be
        // reached.
        session.notifications = std::move(center);
        return session;
    }

    std::unique_ptr<RunLoop> makeRunLoop() override { return std::make_unique<QtRunLoop>(); }

    // The centers this platform makes are on the session bus, through their own connection.
    std::unique_ptr<RunsClient> makeRunsClient(NotificationCenter& center,
                                               const QString& serviceName) override {
        // The cast checks nothing at run time, so `center` must be a DBusNotificationCenter, as
        // joinSession's is.
        return std::make_unique<DBusRunsClient>(
            static_cast<DBusNotificationCenter&>(center).connection(), serviceName);
    }
};

}  // namespace

std::unique_ptr<CtlPlatform> CtlPlatform::create() {
    return std::make_unique<LinuxCtlPlatform>();
}

}  // namespace pellora::platform
