#pragma once

// The stand-in notification server (fake-notification-server.py) on a private bus: records
// every call a program makes to org.freedesktop.Notifications and plays the user's clicks.

#include "tests/support/FakeBusService.h"

#include <QJsonObject>
#include <QString>

#include <vector>

namespace pellora::testing {

class FakeNotificationServer {
public:
    // Starts it on the bus at `address` and waits until it owns its name; see running().
    explicit FakeNotificationServer(const QString& address);

    bool running() const { return service_.running(); }
    // Every call so far, oldest first ("call" names it), the server's own reports left out.
    std::vector<QJsonObject> calls();
    // The calls named `call` ("Notify", "CloseNotification").
    std::vector<QJsonObject> calls(const QString& call);
    // Waits until `count` calls named `call` were made, at most `timeoutMs`.
    bool waitForCalls(const QString& call, std::size_t count, int timeoutMs);

    // ActionInvoked(id, key), as a click on the notice's action.
    void invoke(uint id, const QString& key);
    // NotificationClosed(id, 2), as the user closing the notice.
    void dismiss(uint id);
    // Leaves every later Notify unanswered, until answer().
    void hang();
    void answer();

private:
    void command(const QByteArray& line);
    void collect();

    FakeBusService service_;
    std::vector<QJsonObject> events_;
    int commands_ = 0;
};

}  // namespace pellora::testing
