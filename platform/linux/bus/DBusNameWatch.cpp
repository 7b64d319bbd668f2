/*
 * Tells each handler whether a bus name is held by a process of this user, first as an answer and
 * then when that changes. watchName records a Watch and asks for the current owner; an owner from
 * that answer or from a later signal goes to checkOwner, which asks the bus for its Unix user, and
 * tell passes on a result that differs from the last. Answers arrive later from the event loop, so
 * they carry the watch's id and change count and are dropped if either no longer fits. Losing the
 * bus turns the watches to false.
 */
#include "platform/linux/bus/DBusNameWatch.h"

#include "platform/Log.h"
#include "platform/linux/bus/SessionBusAddress.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QUuid>

#include <algorithm>

#include <unistd.h>

namespace pellora::platform {

namespace {

const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
const QString kBusInterface = QStringLiteral("org.freedesktop.DBus");
// The D-Bus library itself reports the end of a connection on this path and interface, inside the
// process; the message does not come from the bus.
const QString kLocalPath = QStringLiteral("/org/freedesktop/DBus/Local");
const QString kLocalInterface = QStringLiteral("org.freedesktop.DBus.Local");

QDBusMessage busCall(const QString& method, const QString& argument) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kBusService, kBusPath, kBusInterface, method);
    call << argument;
    return call;
}

}  // namespace

std::unique_ptr<DBusNameWatch> DBusNameWatch::connectToSessionBus(Log& log) {
    const std::optional<QString> address = sessionBusAddress();
    if (!address) {
        log.write(QStringLiteral("No session bus: the service's name cannot be watched."));
        return nullptr;
    }
    // Qt returns the existing connection when a name is already in use; the UUID makes sure of a
    // new one, which the destructor can close without ending another user's.
    const QString name = QStringLiteral("name-watch-") + QUuid::createUuid().toString();
    const QDBusConnection bus = QDBusConnection::connectToBus(*address, name);
    if (!bus.isConnected()) {
        log.write(QStringLiteral("Cannot reach the session bus at %1 (%2); the service's name "
                                 "cannot be watched.")
                      .arg(*address, bus.lastError().message()));
        // Qt keeps a failed connection under its name too, until it is removed.
        QDBusConnection::disconnectFromBus(name);
        return nullptr;
    }
    auto watch = std::make_unique<DBusNameWatch>(bus, log);
    // Marks the connection as this object's to close. A watch made directly with the constructor
    // leaves the name empty, and its connection stays open.
    watch->ownedConnectionName_ = name;
    return watch;
}

DBusNameWatch::DBusNameWatch(const QDBusConnection& bus, Log& log) : bus_(bus), log_(log) {
    bus_.connect(QString(), kLocalPath, kLocalInterface, QStringLiteral("Disconnected"), this,
                 SLOT(busDisconnected()));
}

DBusNameWatch::~DBusNameWatch() {
    // Comes first, because the guarded callbacks from watchName reach into watches_.
    lifetime_.end();
    for (Watch& watch : watches_) {
        // Deleted here because the QObject destructor would delete these children only after the
        // connection below is closed.
        delete watch.watcher;
    }
    watches_.clear();
    if (!ownedConnectionName_.isEmpty()) {
        // Lets go of this object's own reference before the connection is closed by name.
        bus_ = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(ownedConnectionName_);
    }
}

Subscription DBusNameWatch::watchName(const QString& name, Handler handler) {
    const int id = nextId_++;
    auto* watcher = new QDBusServiceWatcher(name, bus_, QDBusServiceWatcher::WatchForOwnerChange);
    // The change count starts at 0 and the last told value empty, meaning that nothing has been
    // told yet.
    watches_.push_back(Watch{id, name, std::move(handler), watcher, 0, std::nullopt});
    // The watcher's match rule goes to the bus before the question, so no change between
    // the answer and the first signal is missed; a change seen before the answer wins.
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this, id](const QString&, const QString&, const QString& newOwner) {
                ownerChanged(id, newOwner);
            });
    // Without a bus there is nobody to ask, so the answer is false. Queueing it keeps the handler
    // from running before watchName has returned the Subscription.
    if (busLost_ || !bus_.isConnected()) {
        // Told from the loop, as every answer is.
        QMetaObject::invokeMethod(this, lifetime_.guard([this, id] { tell(id, false); }),
                                  Qt::QueuedConnection);
    } else {
        auto* pending = new QDBusPendingCallWatcher(
            bus_.asyncCall(busCall(QStringLiteral("GetNameOwner"), name)), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this,
                [this, id, pending](QDBusPendingCallWatcher*) {
                    pending->deleteLater();
                    const QDBusPendingReply<QString> reply = *pending;
                    Watch* watch = find(id);
                    // The question belongs to change count 0. If a signal has raised it to 1,
                    // checkOwner already has a newer owner in hand, and this answer is dropped.
                    if (watch == nullptr || watch->changes != 0) {
                        return;
                    }
                    // No owner is the bus's error NameHasNoOwner.
                    checkOwner(id, 0, reply.isError() ? QString() : reply.value());
                });
    }
    // Ending the subscription removes the Watch, so answers still on their way find no such id and
    // do nothing.
    return Subscription(lifetime_.guard([this, id] {
        const auto found = std::find_if(watches_.begin(), watches_.end(),
                                        [id](const Watch& watch) { return watch.id == id; });
        if (found != watches_.end()) {
            // Possibly from inside the watcher's own signal.
            found->watcher->deleteLater();
            watches_.erase(found);
        }
    }));
}

// Callbacks keep the id rather than a pointer, because entries come and go between a question and
// its answer; null means that the subscription has ended.
DBusNameWatch::Watch* DBusNameWatch::find(int id) {
    const auto found = std::find_if(watches_.begin(), watches_.end(),
                                    [id](const Watch& watch) { return watch.id == id; });
    return found == watches_.end() ? nullptr : &*found;
}

void DBusNameWatch::ownerChanged(int id, const QString& owner) {
    Watch* watch = find(id);
    if (watch == nullptr) {
        return;
    }
    // Raised before the check starts, which makes answers to earlier checks stale.
    ++watch->changes;
    checkOwner(id, watch->changes, owner);
}

void DBusNameWatch::checkOwner(int id, quint64 changes, const QString& owner) {
    // An empty owner means that nobody holds the name, so there is no user to ask about.
    if (owner.isEmpty()) {
        tell(id, false);
        return;
    }
    // Only a holder of this user counts: on a bus that admits others, anybody may take it.
    auto* pending = new QDBusPendingCallWatcher(
        bus_.asyncCall(busCall(QStringLiteral("GetConnectionUnixUser"), owner)), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, id, changes, owner, pending](QDBusPendingCallWatcher*) {
                pending->deleteLater();
                const QDBusPendingReply<uint> reply = *pending;
                Watch* watch = find(id);
                // If owner A appears (count 1) and leaves (count 2, told false), the late answer
                // about A still carries 1 and is dropped; otherwise it would report a name as held
                // that is free.
                if (watch == nullptr || watch->changes != changes) {
                    return;
                }
                // An error, as for a holder that has just left the bus, counts as not held and is
                // not logged. The comparison uses the effective user id.
                const bool ownUser =
                    !reply.isError() && reply.value() == static_cast<uint>(geteuid());
                if (!reply.isError() && !ownUser) {
                    log_.write(QStringLiteral("The name %1 is held by Unix user %2, not by this "
                                              "user: its holder is not taken for the service.")
                                   .arg(watch->name)
                                   .arg(reply.value()));
                }
                tell(id, ownUser);
            });
}

void DBusNameWatch::tell(int id, bool held) {
    Watch* watch = find(id);
    // An empty told equals neither true nor false, so the first result gets through even when it
    // is false. The results false, false, true reach the handler as false, true.
    if (watch == nullptr || watch->told == held) {
        return;
    }
    // Stored before the handler runs, so that a tell from inside it compares with the new value.
    watch->told = held;
    // The handler may end its own subscription: it runs on a copy.
    const Handler handler = watch->handler;
    handler(held);
}

void DBusNameWatch::busDisconnected() {
    busLost_ = true;
    log_.write(QStringLiteral("The session bus went away: no service name can be watched."));
    // The ids are collected first, because a handler may end or add subscriptions while the second
    // loop runs; tell skips those that have ended. For a watch added then, busLost_ makes
    // watchName queue the answer false.
    std::vector<int> ids;
    for (const Watch& watch : watches_) {
        ids.push_back(watch.id);
    }
    for (const int id : ids) {
        tell(id, false);
    }
}

}  // namespace pellora::platform
