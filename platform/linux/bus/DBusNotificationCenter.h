#pragma once

// The distributed notification center on the D-Bus session bus. Its contract is
// de.brisel.pellora.NotificationCenter.xml: one broadcast signal Notification(s name,
// s object, a{ss} userInfo) on kObjectPath.

#include "platform/Lifetime.h"
#include "platform/NameClaim.h"
#include "platform/NotificationCenter.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class NotificationCenterAdaptor;

namespace pellora::platform {

class Log;
class NotificationIntake;

class DBusNotificationCenter final : public QObject, public NotificationCenter {
    Q_OBJECT

public:
    static inline const QString kObjectPath =
        QStringLiteral("/de/brisel/pellora/NotificationCenter");
    static inline const QString kInterface = QStringLiteral("de.brisel.pellora.NotificationCenter");
    static inline const QString kSignal = QStringLiteral("Notification");

    // The center on the user's session bus, or nothing, with one log line, when no session
    // bus can be reached. Never autolaunches a bus. When that bus goes away later, the center
    // connects again to the same address, retrying with a growing pause, and keeps its
    // observers.
    static std::unique_ptr<DBusNotificationCenter> connectToSessionBus(Log& log);

    // The center on an open bus connection. Notifications reach observers on the thread that
    // creates the center.
    DBusNotificationCenter(const QDBusConnection& bus, Log& log);
    ~DBusNotificationCenter() override;

    // Delivers only notifications whose sender connection belongs to this process's Unix
    // user and is not this center's own connection. A sender that has left the bus before
    // its user could be asked counts as this user's only on a bus that no other user can
    // reach (see onlyOwnUserCanConnect); elsewhere its notification is dropped. They are
    // delivered a few per pass of the event loop (kDeliveriesPerPass), so that a flood on the
    // bus never holds up the rest of the thread's work; beyond kMostWaiting waiting, more are
    // dropped with a line in the log. They are taken from the bus on a thread of the center's
    // own (see NotificationIntake), so that a flood never piles up while this thread is busy.
    Subscription addObserver(const QString& senderObject, NotificationHandler handler) override;
    void post(const Notification& notification) override;

    // Waits, at most `timeout`, until the bus has handled everything this center sent so
    // far: earlier posts are on their way to every observer, and match rules of earlier
    // observers are in place. False when the bus does not answer.
    bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(1)) override;

    // Asks the bus for the well-known `name` on this center's connection, without queueing
    // for it; held, it is asked for again whenever the center connects to a bus anew.
    // Its owner, whatever ended it, loses the name when its connection goes.
    NameClaim claimName(const QString& name);
    // Whether some connection holds the well-known `name` now; nothing when the bus does not
    // tell.
    std::optional<bool> nameHasOwner(const QString& name);

    // The bus connection the center uses now; another one after it connected anew.
    QDBusConnection connection() const { return bus_; }

    // Pauses between attempts to reach a bus that went away: the first, and the longest.
    static constexpr std::chrono::milliseconds kFirstRetry{500};
    static constexpr std::chrono::milliseconds kLongestRetry{10000};
    // Notifications handed to observers per pass of the event loop: a burst on the bus takes
    // its turn with everything else the thread serves (sockets, signals, timers).
    static constexpr int kDeliveriesPerPass = 4;
    // Notifications that may wait for their turn; more are dropped, and counted in the log.
    static constexpr qsizetype kMostWaiting = 1024;
    // Lines about bus peers (their user, their drops) written per second; the rest are
    // counted in one line a second later.
    static constexpr int kPeerLinesPerSecond = 10;

Q_SIGNALS:
    // The center is on a new connection (connection() gives it), after the bus came back.
    void connectedAnew();

private Q_SLOTS:
    void busDisconnected();
    void reconnect();
    void deliverWaiting();

private:
    bool senderIsOwnUser(const QString& sender);
    void deliver(const Notification& notification);
    // Writes a line about a bus peer unless this second's share is used up.
    void writePeerLine(const QString& text);
    void endPeerLineWindow();
    void noteLostBus();
    // Exports the object and puts the match rules of every observer on the current bus.
    void attachToBus();
    bool addMatchRule(const QString& senderObject);
    NameClaim requestName(const QString& name);

    QDBusConnection bus_;
    Log& log_;
    QString ownedConnectionName_;  // set when the center opened the connection itself
    QString address_;              // where to connect again; only for an owned connection
    QTimer retryTimer_;
    std::chrono::milliseconds retry_ = kFirstRetry;
    NotificationCenterAdaptor* adaptor_;  // a child of this object
    bool exported_ = false;
    struct Observer {
        int id;
        QString senderObject;
        NotificationHandler handler;
    };
    std::vector<Observer> observers_;
    int nextObserverId_ = 1;
    // Unique bus names are never reused while the bus runs, so the answer stays valid.
    QHash<QString, bool> ownUserBySender_;
    bool lostBusLogged_ = false;
    QString heldName_;  // the well-known name this center holds, asked for again on a new bus
    // Set for a bus opened at an address that only this process's user can connect to.
    bool onlyOwnUserOnBus_ = false;
    // Notifications received and not yet delivered wait in the intake, which lives on its own
    // thread; the pass that delivers them runs on this one.
    QThread intakeThread_;
    std::unique_ptr<NotificationIntake> intake_;
    QTimer deliveryPass_;
    // The lines about bus peers in the current second, and those left out of it.
    QTimer peerLineWindow_;
    int peerLinesWritten_ = 0;
    long long peerLinesLeftOut_ = 0;
    // Subscriptions that outlive the center find it gone.
    LifetimeGuard lifetime_;
};

}  // namespace pellora::platform
