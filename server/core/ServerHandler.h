#pragma once

// The service's controller: the server status and the link status, logging, the settings
// snapshot and the control channel. The command listener and the link supervisor plug in
// below it through two small interfaces.

#include "common/Settings.h"
#include "platform/Lifetime.h"
#include "platform/NotificationCenter.h"
#include "platform/Subscription.h"

#include <QByteArrayView>
#include <QMap>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace pellora::platform {
class CredentialStore;
class DomainStore;
class Log;
class RunLoop;
}  // namespace pellora::platform

namespace pellora::server {

// What starting and stopping the listener asks of the command listener.
class ListenerControl {
public:
    virtual ~ListenerControl() = default;
    // Reads the port, opens the listening socket and ends by assigning Started, or Stopping on
    // failure.
    virtual void allocateListener() = 0;
    // Closes the listening socket and every connection at once, without callbacks.
    virtual void releaseListener() = 0;
};

// What starting and stopping the listener asks of the link supervisor.
class KeepaliveControl {
public:
    virtual ~KeepaliveControl() = default;
    // A new 30 s keepalive timer whose first tick is 2.0 s from now; the retry counter to 0.
    virtual void scheduleKeepalive() = 0;
    // Runs the keepalive tick at once, if there is a timer.
    virtual void fireKeepalive() = 0;
};

// The listener's status. Any other value may be assigned too, and reads as offline.
enum class ServerStatus : int32_t {
    Offline = 0,
    Starting = 1,
    Started = 2,
    Stopping = 4,
    Stopped = 8,
};

// The status of the link to the Corvane. Lost (the connection went) reads as disconnected;
// any other value may be assigned too, and reads as unknown.
enum class LinkStatus : int32_t {
    Disconnected = 0,
    Connected = 2,
    Authorized = 4,
    Unauthorized = 8,
    Lost = 16,
};

// Why the link supervisor stops the listener on its own.
enum class GiveUpReason {
    CorvaneUnreachable,  // no connection could be made for about 30 minutes
    NotSignedIn,         // the gateway key went unanswered for about 30 minutes
};

// What the controller tells those who watch it (the desktop notices, the service manager's
// status line): every status it assigns, as it assigns it, and why the listener stopped or did
// not start when nobody asked for that. An observer only looks: it never calls back into the
// controller.
class StatusObserver {
public:
    virtual ~StatusObserver() = default;
    virtual void serverStatusAssigned(ServerStatus value) = 0;
    virtual void linkStatusAssigned(LinkStatus value) = 0;
    // Before the stop that follows; or while the listener waits at starting for a port that
    // another program holds, each time the reason changes.
    virtual void listenerDidNotStart(const QString& reason) = 0;
    virtual void listenerGaveUp(GiveUpReason reason) = 0;
};

class ServerHandler {
public:
    struct Platform {
        platform::RunLoop& runLoop;
        platform::Log& log;
        platform::DomainStore& domains;
        platform::CredentialStore* credentials;  // absent: every read finds no entry
        platform::NotificationCenter* nCenter;   // absent: posting does nothing
    };

    // Writes the banner, registers on the control channel and loads the settings.
    explicit ServerHandler(const Platform& platform);
    // Posts the service's last message, "BCVBPL_ServerDidExit". The controller lives as long
    // as the process, so this is the orderly end of the service.
    ~ServerHandler();
    ServerHandler(const ServerHandler&) = delete;
    ServerHandler& operator=(const ServerHandler&) = delete;

    // The command listener and the link supervisor are made with the controller and enrol
    // themselves as they are made; each enrolment ends when its subscription goes, so the
    // controller never reaches a part that has gone. Without one, starting and stopping
    // leave that part out.
    platform::Subscription enrolListener(ListenerControl& listener);
    platform::Subscription enrolKeepalive(KeepaliveControl& keepalive);
    // Observers of the statuses: each enrolment ends when its subscription goes.
    platform::Subscription enrolObserver(StatusObserver& observer);

    // Assigning Starting while the listener is starting already (waiting for its port) only
    // says so again: the listener is not started twice.
    void setServerStatus(ServerStatus value);
    void setCorvaneStatus(LinkStatus value);
    // Ends a start of the listener that could not be made, as a failed start does (stopping,
    // then stopped). `reason`, a plain English sentence, goes under "Reason" with every
    // listener status message from then until the next start, so that a window opened later
    // still learns why the listener is stopped; the observer learns it before the stop.
    void listenerFailedToStart(const QString& reason);
    const QString& startFailure() const { return startFailure_; }
    // Why the listener cannot do all it should while it runs (its port held by another
    // program): said with the starting and started messages until it is taken back.
    void setListenerProblem(const std::optional<QString>& reason);
    const std::optional<QString>& listenerProblem() const { return listenerProblem_; }
    // Runs once from the loop, 2.0 s after process start: starts the listener or stays idle.
    void startServerHandler();
    void sendNotification(const QString& message);
    void receivedNotification(const platform::Notification& notification);
    void getPreferences();
    void bplStart();
    void bplStop();
    // The link supervisor gives up on the Corvane: the listener stops.
    void giveUp(GiveUpReason reason);
    // The service's log writer. The level ("" or "error") is not written; "error" gives the
    // line the error priority of the journal and syslog.
    void writeToLog(const QString& text, const QString& level);
    // The same for a text held as UTF-8 bytes.
    void writeToLog(QByteArrayView text, const QString& level);

    ServerStatus currentServerStatus() const { return currentServerStatus_; }
    LinkStatus currentCVStatus() const { return currentCVStatus_; }
    bool listenerWanted() const {
        return currentServerStatus_ == ServerStatus::Starting ||
               currentServerStatus_ == ServerStatus::Started;
    }
    const SettingsSnapshot& appPrefs() const { return appPrefs_; }

private:
    // Posts `message`, with `reason` under "Reason" when there is one.
    void postMessage(const QString& message, const QString& reason);

    platform::RunLoop& runLoop_;
    platform::Log& log_;
    platform::DomainStore& domains_;
    platform::CredentialStore* credentials_;
    platform::NotificationCenter* nCenter_;
    ListenerControl* listener_ = nullptr;
    KeepaliveControl* keepalive_ = nullptr;
    std::vector<StatusObserver*> observers_;

    SettingsSnapshot appPrefs_;
    // A BCV_Host read as absent because it names no single computer, so that a reload that
    // finds it again does not log it again.
    std::optional<QString> refusedHost_;
    ServerStatus currentServerStatus_ = ServerStatus::Offline;
    // The status request answered last in this pass of the loop, while nothing else came after
    // it: an identical one has its answer already.
    std::optional<QMap<QString, QString>> answeredThisPass_;
    LinkStatus currentCVStatus_ = LinkStatus::Disconnected;
    QString startFailure_;  // why the last start failed; empty once a start begins
    std::optional<QString> listenerProblem_;  // while it runs, what it cannot do
    platform::Subscription paneMessages_;
    // Enrolments that outlive the controller find it gone.
    platform::LifetimeGuard lifetime_;
};

}  // namespace pellora::server
