#pragma once

// Keeps the service manager told how the service is doing: a status line with the listener's
// and the link's status whenever either is assigned, ready once the start-up decision is made,
// and stopping when the service ends.

#include "platform/Subscription.h"
#include "server/core/ServerHandler.h"

#include <QString>

namespace pellora::platform {
class ServiceNotifier;
}  // namespace pellora::platform

namespace pellora::server {

class ServiceReport final : public StatusObserver {
public:
    ServiceReport(ServerHandler& handler, platform::ServiceNotifier& notifier);

    // The settings are read and the listener started or left off: the service is ready.
    void startupDone();
    void stopping();

    void serverStatusAssigned(ServerStatus value) override;
    void linkStatusAssigned(LinkStatus value) override;
    // The status line that follows says it.
    void listenerDidNotStart(const QString&) override {}
    void listenerGaveUp(GiveUpReason) override {}

    // The status line, e.g. "Listener: started; Corvane link: authorized".
    static QString describe(ServerStatus server, LinkStatus link);

private:
    ServerHandler& handler_;
    platform::ServiceNotifier& notifier_;
    platform::Subscription enrolment_;
};

}  // namespace pellora::server
