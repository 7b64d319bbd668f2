/*
 * Turns the controller's two statuses into one line of text for the service manager. An assignment
 * reaches this observer with one new value; the other half is read from the controller, and
 * describe() joins them. startupDone() sends the same text with the ready message, taking both
 * halves from the controller.
 */
#include "server/core/ServiceReport.h"

#include "platform/ServiceNotifier.h"

namespace pellora::server {

namespace {

QString listenerWord(ServerStatus status) {
    switch (status) {
        case ServerStatus::Starting:
            return QStringLiteral("starting");
        case ServerStatus::Started:
            return QStringLiteral("started");
        case ServerStatus::Stopping:
            return QStringLiteral("stopping");
        case ServerStatus::Stopped:
            return QStringLiteral("stopped");
        default:
            return QStringLiteral("offline");
    }
}

// Lost reads as "disconnected"; a value outside the enumerators, such as 3, reads as "unknown".
QString linkWord(LinkStatus status) {
    switch (status) {
        case LinkStatus::Disconnected:
        case LinkStatus::Lost:
            return QStringLiteral("disconnected");
        case LinkStatus::Connected:
            return QStringLiteral("connected");
        case LinkStatus::Authorized:
            return QStringLiteral("authorized");
        case LinkStatus::Unauthorized:
            return QStringLiteral("unauthorized");
        default:
            return QStringLiteral("unknown");
    }
}

}  // namespace

// Enrols last, once both references are set, because the controller may call back from then on.
ServiceReport::ServiceReport(ServerHandler& handler, platform::ServiceNotifier& notifier)
    : handler_(handler), notifier_(notifier), enrolment_(handler.enrolObserver(*this)) {}

void ServiceReport::startupDone() {
    notifier_.ready(describe(handler_.currentServerStatus(), handler_.currentCVStatus()));
}

void ServiceReport::stopping() {
    notifier_.stopping();
}

void ServiceReport::serverStatusAssigned(ServerStatus value) {
    notifier_.status(describe(value, handler_.currentCVStatus()));
}

void ServiceReport::linkStatusAssigned(LinkStatus value) {
    notifier_.status(describe(handler_.currentServerStatus(), value));
}

QString ServiceReport::describe(ServerStatus server, LinkStatus link) {
    // Both words go into one arg() call, which fills the two places in a single pass. Started with
    // Lost gives "Listener: started; Corvane link: disconnected".
    return QStringLiteral("Listener: %1; Corvane link: %2")
        .arg(listenerWord(server), linkWord(link));
}

}  // namespace pellora::server
