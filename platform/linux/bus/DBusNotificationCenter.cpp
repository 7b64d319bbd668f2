#include "platform/linux/bus/DBusNotificationCenter.h"

#include "platform/Log.h"
#include "platform/linux/bus/NotificationIntake.h"
#include "platform/linux/bus/SessionBusAddress.h"
#include "platform/linux/bus/notificationcenter_adaptor.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QUuid>

#include <algorithm>

#include <unistd.h>

namespace pellora::platform {

namespace {

const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
const QString kBusInterface = QStringLiteral("org.freedesktop.DBus");
const QString kSignature = QStringLiteral("ssa{ss}");
// libdbus tells the local side that the bus went away with this signal.
const QString kLocalPath = QStringLiteral("/org/freedesktop/DBus/Local");
const QString kLocalInterface = QStringLiteral("org.freedesktop.DBus.Local");
const QString kDisconnected = QStringLiteral("Disconnected");

QString newConnectionName() {
    return QStringLiteral("notification-center-") + QUuid::createUuid().toString();
}
constexpr std::chrono::milliseconds kUserLookupTimeout{1000};
constexpr std::chrono::milliseconds kFlushOnCloseTimeout{1000};
// The bus's answer for a unique name that has left.
const QString kNameHasNoOwner = QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");
// Bounds the memory a stream of short-lived foreign senders can take.
constexpr qsizetype kMaxRememberedSenders = 1024;

}  // namespace

std::unique_ptr<DBusNotificationCenter> DBusNotificationCenter::connectToSessionBus(Log& log) {
    const std::optional<QString> address = sessionBusAddress();
    if (!address) {
        log.write(
            QStringLiteral("No session bus: DBUS_SESSION_BUS_ADDRESS is not set and there is no "
                           "$XDG_RUNTIME_DIR/bus; running without the notification center."));
        return nullptr;
    }
    const QString name = newConnectionName();
    const QDBusConnection bus = QDBusConnection::connectToBus(*address, name);
    if (!bus.isConnected()) {
        log.write(QStringLiteral("Cannot reach the session bus at %1 (%2); running without the "
                                 "notification center.")
                      .arg(*address, bus.lastError().message()));
        QDBusConnection::disconnectFromBus(name);
        return nullptr;
    }
    auto center = std::make_unique<DBusNotificationCenter>(bus, log);
    center->ownedConnectionName_ = name;
    center->address_ = *address;
    center->onlyOwnUserOnBus_ = onlyOwnUserCanConnect(*address);
    return center;
}

DBusNotificationCenter::DBusNotificationCenter(const QDBusConnection& bus, Log& log)
    : bus_(bus), log_(log), adaptor_(new NotificationCenterAdaptor(this)) {
    qDBusRegisterMetaType<QMap<QString, QString>>();
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &DBusNotificationCenter::reconnect);
    // A zero timer runs once per pass of the event loop, after its socket events.
    deliveryPass_.setSingleShot(true);
    deliveryPass_.setInterval(0);
    connect(&deliveryPass_, &QTimer::timeout, this, &DBusNotificationCenter::deliverWaiting);
    intake_ = std::make_unique<NotificationIntake>(kMostWaiting, [this] {
        // On the intake's thread: the pass starts on this object's.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!deliveryPass_.isActive()) {
                    deliveryPass_.start();
                }
            },
            Qt::QueuedConnection);
    });
    intake_->setOwnName(bus_.baseService());
    intake_->moveToThread(&intakeThread_);
    intakeThread_.setObjectName(QStringLiteral("notification intake"));
    intakeThread_.start();
    peerLineWindow_.setSingleShot(true);
    peerLineWindow_.setInterval(1000);
    connect(&peerLineWindow_, &QTimer::timeout, this, &DBusNotificationCenter::endPeerLineWindow);
    attachToBus();
}

DBusNotificationCenter::~DBusNotificationCenter() {
    lifetime_.end();
    if (exported_) {
        bus_.unregisterObject(kObjectPath);
    }
    if (!ownedConnectionName_.isEmpty()) {
        // A program that posts as it ends (a settings window saving on close) must not lose
        // that post: it leaves the bus only once the bus has taken everything sent.
        if (bus_.isConnected()) {
            flush(kFlushOnCloseTimeout);
        }
        bus_ = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(ownedConnectionName_);
    }
    // Nothing calls back into this object once the intake's thread has ended.
    intakeThread_.quit();
    intakeThread_.wait();
    intake_.reset();
}

void DBusNotificationCenter::attachToBus() {
    exported_ = bus_.registerObject(kObjectPath, this, QDBusConnection::ExportAdaptors);
    if (!exported_) {
        log_.write(QStringLiteral("Notification center: cannot export %1 on the bus (%2); "
                                  "nothing will be posted.")
                       .arg(kObjectPath, bus_.lastError().message()));
    }
    bus_.connect(QString(), kLocalPath, kLocalInterface, kDisconnected, this,
                 SLOT(busDisconnected()));
    if (!heldName_.isEmpty() && requestName(heldName_) != NameClaim::Held) {
        log_.write(QStringLiteral("Notification center: the name %1 is no longer this "
                                  "program's on the new bus.")
                       .arg(heldName_));
    }
    QStringList matched;
    for (const Observer& observer : observers_) {
        if (!matched.contains(observer.senderObject)) {
            matched.append(observer.senderObject);
            addMatchRule(observer.senderObject);
        }
    }
}

bool DBusNotificationCenter::addMatchRule(const QString& senderObject) {
    // The match rule on arg1 lets the bus itself filter by sender object.
    if (!bus_.connect(QString(), kObjectPath, kInterface, kSignal,
                      QStringList{QString(), senderObject}, kSignature, intake_.get(),
                      SLOT(receive(QDBusMessage)))) {
        log_.write(QStringLiteral("Notification center: cannot observe notifications of %1 (%2).")
                       .arg(senderObject, bus_.lastError().message()));
        return false;
    }
    return true;
}

Subscription DBusNotificationCenter::addObserver(const QString& senderObject,
                                                 NotificationHandler handler) {
    bool alreadyMatched = false;
    for (const Observer& existing : observers_) {
        alreadyMatched = alreadyMatched || existing.senderObject == senderObject;
    }
    const int id = nextObserverId_++;
    observers_.push_back(Observer{id, senderObject, std::move(handler)});
    if (!alreadyMatched && bus_.isConnected()) {
        addMatchRule(senderObject);
    }
    // The match rule stays: the bus only filters, and a notification without an observer
    // is dropped here.
    return Subscription(lifetime_.guard([this, id] {
        std::erase_if(observers_, [id](const Observer& observer) { return observer.id == id; });
    }));
}

NameClaim DBusNotificationCenter::claimName(const QString& name) {
    const NameClaim claim = requestName(name);
    if (claim == NameClaim::Held) {
        heldName_ = name;
    }
    return claim;
}

std::optional<bool> DBusNotificationCenter::nameHasOwner(const QString& name) {
    QDBusConnectionInterface* const bus = bus_.interface();
    if (bus == nullptr) {
        return std::nullopt;
    }
    const QDBusReply<bool> reply = bus->isServiceRegistered(name);
    if (!reply.isValid()) {
        return std::nullopt;
    }
    return reply.value();
}

NameClaim DBusNotificationCenter::requestName(const QString& name) {
    QDBusConnectionInterface* const bus = bus_.interface();
    if (bus == nullptr) {
        return NameClaim::Unavailable;
    }
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus->registerService(name, QDBusConnectionInterface::DontQueueService,
                             QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) {
        log_.write(QStringLiteral("Notification center: cannot ask for the name %1 (%2).")
                       .arg(name, reply.error().message()));
        return NameClaim::Unavailable;
    }
    if (reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        return NameClaim::Held;
    }
    const QDBusReply<uint> owner = bus->serviceUid(name);
    if (owner.isValid() && owner.value() != static_cast<uint>(geteuid())) {
        log_.write(QStringLiteral("Notification center: the name %1 is held by Unix user %2.")
                       .arg(name)
                       .arg(owner.value()));
        return NameClaim::HeldByAnotherUser;
    }
    return NameClaim::HeldByAnotherInstance;
}

void DBusNotificationCenter::busDisconnected() {
    noteLostBus();
    if (address_.isEmpty() || retryTimer_.isActive()) {
        return;
    }
    retry_ = kFirstRetry;
    retryTimer_.start(retry_);
}

void DBusNotificationCenter::reconnect() {
    const QString name = newConnectionName();
    const QDBusConnection bus = QDBusConnection::connectToBus(address_, name);
    if (!bus.isConnected()) {
        QDBusConnection::disconnectFromBus(name);
        retry_ = std::min(retry_ * 2, kLongestRetry);
        retryTimer_.start(retry_);
        return;
    }
    const QString previous = ownedConnectionName_;
    bus_ = bus;
    ownedConnectionName_ = name;
    QDBusConnection::disconnectFromBus(previous);
    // A new bus hands out unique names afresh: what was known of the old ones is void.
    ownUserBySender_.clear();
    intake_->setOwnName(bus_.baseService());
    lostBusLogged_ = false;
    attachToBus();
    log_.write(QStringLiteral("Notification center: connected to the session bus at %1 again.")
                   .arg(address_));
    emit connectedAnew();
}

void DBusNotificationCenter::post(const Notification& notification) {
    if (!exported_) {
        return;
    }
    if (!bus_.isConnected()) {
        noteLostBus();
        return;
    }
    // Sent from this thread, not relayed through the adaptor's signal, so that a flush that
    // follows (a program's last post before it leaves) finds it already on its way.
    QDBusMessage signal = QDBusMessage::createSignal(kObjectPath, kInterface, kSignal);
    signal << notification.name << notification.object
           << QVariant::fromValue(notification.userInfo);
    bus_.send(signal);
}

bool DBusNotificationCenter::flush(std::chrono::milliseconds timeout) {
    if (!bus_.isConnected()) {
        noteLostBus();
        return false;
    }
    // The bus handles one connection's messages in order, so its answer to a ping comes
    // after everything sent before.
    const QDBusMessage reply =
        bus_.call(QDBusMessage::createMethodCall(kBusService, kBusPath,
                                                 QStringLiteral("org.freedesktop.DBus.Peer"),
                                                 QStringLiteral("Ping")),
                  QDBus::Block, static_cast<int>(timeout.count()));
    return reply.type() == QDBusMessage::ReplyMessage;
}

void DBusNotificationCenter::deliverWaiting() {
    long long dropped = 0;
    const std::vector<NotificationIntake::Arrival> arrivals =
        intake_->take(kDeliveriesPerPass, dropped);
    if (dropped > 0) {
        writePeerLine(QStringLiteral("Notification center: %1 notifications dropped, as %2 were "
                                     "waiting already.")
                          .arg(dropped)
                          .arg(kMostWaiting));
    }
    const LifetimeToken lifetime = lifetime_.token();
    for (const NotificationIntake::Arrival& next : arrivals) {
        if (senderIsOwnUser(next.sender)) {
            deliver(next.notification);
            if (lifetime.ended()) {
                return;
            }
        }
    }
    // Once more, for the rest.
    if (!intake_->empty()) {
        deliveryPass_.start();
    }
}

void DBusNotificationCenter::deliver(const Notification& notification) {
    // A handler may add or end observations, or destroy the center: deliver to the observers
    // of now that are still there, each by a copy of its handler.
    const LifetimeToken lifetime = lifetime_.token();
    std::vector<int> ids;
    for (const Observer& observer : observers_) {
        if (observer.senderObject == notification.object) {
            ids.push_back(observer.id);
        }
    }
    for (const int id : ids) {
        if (lifetime.ended()) {
            return;
        }
        const auto found =
            std::find_if(observers_.begin(), observers_.end(),
                         [id](const Observer& observer) { return observer.id == id; });
        if (found != observers_.end()) {
            const NotificationHandler handler = found->handler;
            handler(notification);
        }
    }
}

void DBusNotificationCenter::writePeerLine(const QString& text) {
    if (!peerLineWindow_.isActive()) {
        peerLinesWritten_ = 0;
        peerLineWindow_.start();
    }
    if (peerLinesWritten_ < kPeerLinesPerSecond) {
        ++peerLinesWritten_;
        log_.write(text);
        return;
    }
    ++peerLinesLeftOut_;
}

void DBusNotificationCenter::endPeerLineWindow() {
    if (peerLinesLeftOut_ > 0) {
        log_.write(QStringLiteral("Left out of the log: %1 more lines about bus peers in the "
                                  "last second.")
                       .arg(peerLinesLeftOut_));
        peerLinesLeftOut_ = 0;
    }
}

bool DBusNotificationCenter::senderIsOwnUser(const QString& sender) {
    const auto known = ownUserBySender_.constFind(sender);
    if (known != ownUserBySender_.constEnd()) {
        return *known;
    }
    if (ownUserBySender_.size() >= kMaxRememberedSenders) {
        ownUserBySender_.clear();
    }
    QDBusMessage lookup = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusInterface,
                                                         QStringLiteral("GetConnectionUnixUser"));
    lookup << sender;
    // Blocks without running the event loop, so no other delivery slips in meanwhile.
    const QDBusMessage reply =
        bus_.call(lookup, QDBus::Block, static_cast<int>(kUserLookupTimeout.count()));
    if (reply.type() == QDBusMessage::ErrorMessage && reply.errorName() == kNameHasNoOwner &&
        onlyOwnUserOnBus_) {
        // The poster has left already (a one-shot sender, a window that posts as it closes),
        // and only this user can reach this bus: it was one of this user's programs.
        ownUserBySender_.insert(sender, true);
        return true;
    }
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        // Not remembered: the next notification of this peer asks again.
        writePeerLine(QStringLiteral("Notification center: cannot tell the Unix user of bus peer "
                                     "%1 (%2); its notification is dropped.")
                          .arg(sender, reply.errorMessage()));
        return false;
    }
    const uint uid = reply.arguments().at(0).toUInt();
    const bool ownUser = uid == static_cast<uint>(geteuid());
    if (!ownUser) {
        writePeerLine(QStringLiteral("Notification center: bus peer %1 belongs to Unix user %2; "
                                     "its notifications are dropped.")
                          .arg(sender)
                          .arg(uid));
    }
    ownUserBySender_.insert(sender, ownUser);
    return ownUser;
}

void DBusNotificationCenter::noteLostBus() {
    if (lostBusLogged_) {
        return;
    }
    lostBusLogged_ = true;
    log_.write(QStringLiteral(
        "Notification center: the session bus connection is gone; notifications are neither "
        "sent nor received until it is back."));
}

}  // namespace pellora::platform
