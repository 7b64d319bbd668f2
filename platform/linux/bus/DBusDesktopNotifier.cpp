/*
 * Keeps one desktop notice for each kind and replaces it in place by sending the server's id of
 * the last one with the next. While an answer is under way, show and withdraw only leave the
 * latest wish in the kind's Place, and answered carries it out once the id is known. Calls and
 * answers first pass through currentBus, which detects a new connection, forgets the old places
 * and raises a number that marks late answers as stale. Signals from the server clear the ids of
 * closed notices and bring chosen actions to the handler.
 */
#include "platform/linux/bus/DBusDesktopNotifier.h"

#include "platform/Log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace pellora::platform {

namespace {

// The server's own time for how long a notice stays.
constexpr int32_t kServerDefaultExpiry = -1;

}  // namespace

DBusDesktopNotifier::DBusDesktopNotifier(std::function<QDBusConnection()> bus, Log& log,
                                         QString appName, QString desktopEntry)
    : bus_(std::move(bus)),
      log_(log),
      appName_(std::move(appName)),
      desktopEntry_(std::move(desktopEntry)) {}

DBusDesktopNotifier::~DBusDesktopNotifier() = default;

void DBusDesktopNotifier::setActionHandler(ActionHandler handler) {
    actionHandler_ = std::move(handler);
}

QDBusConnection DBusDesktopNotifier::currentBus() {
    QDBusConnection bus = bus_();
    // Connections are told apart by name, so one made anew counts as new only under another name.
    // The first one also raises the number, from 0 to 1.
    if (bus.name() != connectionName_) {
        if (!connectionName_.isEmpty()) {
            // A notice shown over the connection before cannot be replaced from this one.
            places_.clear();
        }
        connectionName_ = bus.name();
        ++connectionNumber_;
        bus.connect(kService, kObjectPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(notificationClosed(uint, uint)));
        bus.connect(kService, kObjectPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(actionInvoked(uint, QString)));
    }
    return bus;
}

void DBusDesktopNotifier::show(const QString& kind, const DesktopNotice& notice) {
    QDBusConnection bus = currentBus();
    // A kind seen for the first time gets a Place with id 0, which asks the server for a new
    // notice instead of a replacement.
    Place& place = places_[kind];
    if (place.answerPending) {
        // The notice under way is replaced by this one as soon as the server names it.
        place.next = notice;
        // The latest call wins: a show cancels a waiting withdrawal, and withdraw drops a waiting
        // notice. Of three quick shows A, B and C, A is sent, B is overwritten, and C follows A's
        // answer.
        place.withdrawNext = false;
        return;
    }
    send(bus, kind, place, notice);
}

void DBusDesktopNotifier::send(QDBusConnection& bus, const QString& kind, Place& place,
                               const DesktopNotice& notice) {
    // The notice is dropped, but answerPending stays false, so the next show is tried afresh.
    if (!bus.isConnected()) {
        return;
    }
    QStringList actions;
    // The protocol takes one flat list of alternating keys and labels: two actions become four
    // strings.
    for (const auto& [key, label] : notice.actions) {
        actions << key << label;
    }
    // The urgency hint is a byte in the protocol; a plain int would travel as another D-Bus type.
    QVariantMap hints{
        {QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(notice.urgency))}};
    if (!desktopEntry_.isEmpty()) {
        hints.insert(QStringLiteral("desktop-entry"), desktopEntry_);
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kObjectPath, kInterface, QStringLiteral("Notify"));
    call << appName_ << place.id << notice.iconName << notice.summary << notice.body << actions
         << hints << kServerDefaultExpiry;
    auto* watcher = new QDBusPendingCallWatcher(
        bus.asyncCall(call, static_cast<int>(kAnswerTimeout.count())), this);
    place.answerPending = true;
    // The connection number is copied at sending time, for answered to compare. With this object
    // as the watcher's parent and the context, no answer arrives after its destruction.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, kind, connection = connectionNumber_](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                answered(kind, connection, *finished);
            });
}

void DBusDesktopNotifier::answered(const QString& kind, uint64_t connection,
                                   QDBusPendingCallWatcher& call) {
    // Called before the comparison, because it may find a new connection itself. An answer to a
    // call from connection 1 that arrives when the number is 2 is dropped: its Place was cleared,
    // and its id must not enter a new one.
    QDBusConnection bus = currentBus();
    if (connection != connectionNumber_) {
        return;
    }
    Place& place = places_[kind];
    place.answerPending = false;
    const QDBusPendingReply<uint> reply = call;
    if (reply.isError()) {
        // After an error, a timeout included, there is no id to replace, so the next notice is
        // sent as a new one.
        place.id = 0;
        if (!missingLogged_) {
            missingLogged_ = true;
            log_.write(QStringLiteral("No desktop notification server answers on the session bus "
                                      "(%1); desktop notices are not shown.")
                           .arg(reply.error().message()));
        }
    } else {
        place.id = reply.value();
        missingLogged_ = false;
    }
    // At most one of the two wishes is set, since show and withdraw each clear the other's. After
    // an error the id is 0 and close sends nothing.
    if (place.withdrawNext) {
        place.withdrawNext = false;
        close(bus, place.id);
        place.id = 0;
    } else if (place.next) {
        // Emptied before sending; left in place, the same notice would go out again after each
        // answer.
        const DesktopNotice next = *std::exchange(place.next, std::nullopt);
        send(bus, kind, place, next);
    }
}

void DBusDesktopNotifier::withdraw(const QString& kind) {
    // Fetched before the lookup, since a change of connection clears places_ and would leave an
    // earlier iterator dangling.
    const QDBusConnection bus = currentBus();
    const auto found = places_.find(kind);
    if (found == places_.end()) {
        return;
    }
    Place& place = found->second;
    if (place.answerPending) {
        place.next.reset();
        place.withdrawNext = true;
        return;
    }
    close(bus, place.id);
    place.id = 0;
}

void DBusDesktopNotifier::close(QDBusConnection bus, uint32_t id) {
    // Id 0 means that no notice is known on the server, so a second withdraw in a row sends
    // nothing.
    if (id == 0) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kObjectPath, kInterface,
                                                       QStringLiteral("CloseNotification"));
    call << id;
    // Nothing waits for the answer: a notice already gone is gone.
    bus.send(call);
}

void DBusDesktopNotifier::notificationClosed(uint id, uint) {
    // Closed on the desktop (dismissed, or its time was up): the next notice of its kind is a
    // new one.
    for (auto& [kind, place] : places_) {
        // Places without a notice hold id 0, so a signal with id 0 must not match them; an id that
        // fits no place is ignored.
        if (place.id == id && id != 0) {
            place.id = 0;
        }
    }
}

void DBusDesktopNotifier::actionInvoked(uint id, const QString& actionKey) {
    for (const auto& [kind, place] : places_) {
        if (place.id == id && id != 0 && actionHandler_) {
            // The handler may show or withdraw notices: it gets its own copies.
            const ActionHandler handler = actionHandler_;
            const QString chosenKind = kind;
            handler(chosenKind, actionKey);
            // The loop must not go on: the handler may have cleared places_ through show or
            // withdraw.
            return;
        }
    }
}

}  // namespace pellora::platform
