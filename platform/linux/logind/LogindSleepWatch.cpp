/*
 * Holds back the computer's sleep with a delay lock of the login manager until the program's own
 * handler has run. Both factories open a private bus connection and pass its name to attach(),
 * which returns a watch only once the signal is subscribed and the first lock is held. From then
 * on prepareForSleep() drives the work: before sleep it runs one handler and drops the lock, after
 * waking it asks for a new lock without blocking and runs the other. Signals and late replies are
 * delivered by Qt, so the watch's thread has to run an event loop.
 */
#include "platform/linux/logind/LogindSleepWatch.h"

#include "platform/Log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QUuid>

namespace pellora::platform {

namespace {

// The login manager answers at once; a bus that does not must not hold up the start.
constexpr std::chrono::milliseconds kInhibitTimeout{1000};

// Qt keeps connections in a process-wide table by name. A fresh name gives each watch a connection
// of its own, so that disconnecting it cuts off no other user of the bus.
QString newConnectionName() {
    return QStringLiteral("sleep-watch-") + QUuid::createUuid().toString();
}

}  // namespace

std::unique_ptr<LogindSleepWatch> LogindSleepWatch::connectToSystemBus(Log& log, const QString& who,
                                                                       const QString& why) {
    const QString name = newConnectionName();
    QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
    return attach(name, log, who, why);
}

std::unique_ptr<LogindSleepWatch> LogindSleepWatch::connectToBus(const QString& address, Log& log,
                                                                 const QString& who,
                                                                 const QString& why) {
    const QString name = newConnectionName();
    QDBusConnection::connectToBus(address, name);
    return attach(name, log, who, why);
}

// Expects the connection `name` to have been requested already, whether or not that succeeded.
// Once `watch` exists, its destructor removes the connection on each early return; before that, it
// has to be done by hand.
std::unique_ptr<LogindSleepWatch> LogindSleepWatch::attach(const QString& name, Log& log,
                                                           const QString& who, const QString& why) {
    const QDBusConnection bus(name);
    if (!bus.isConnected()) {
        log.write(QStringLiteral("No system bus (%1); running without the login manager's "
                                 "sleep signal.")
                      .arg(bus.lastError().message()));
        QDBusConnection::disconnectFromBus(name);
        return nullptr;
    }
    std::unique_ptr<LogindSleepWatch> watch(new LogindSleepWatch(name, log, who, why));
    // Subscribed before the lock is taken, so that no signal falls between the two.
    if (!watch->bus_.connect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"),
                             watch.get(), SLOT(prepareForSleep(bool)))) {
        log.write(QStringLiteral("Cannot follow the login manager's sleep signal (%1); running "
                                 "without it.")
                      .arg(watch->bus_.lastError().message()));
        return nullptr;
    }
    const QDBusMessage reply = watch->bus_.call(watch->inhibitCall(), QDBus::Block,
                                                static_cast<int>(kInhibitTimeout.count()));
    // The order matters: at(0) needs an argument to be there. A single argument of another type
    // converts to an invalid descriptor and is refused as well.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
        !reply.arguments().at(0).value<QDBusUnixFileDescriptor>().isValid()) {
        log.write(QStringLiteral("No login manager on the system bus (%1); running without its "
                                 "sleep signal.")
                      .arg(reply.type() == QDBusMessage::ErrorMessage
                               ? reply.errorMessage()
                               : QStringLiteral("no lock in its answer")));
        return nullptr;
    }
    watch->lock_ = reply.arguments().at(0).value<QDBusUnixFileDescriptor>();
    return watch;
}

LogindSleepWatch::LogindSleepWatch(const QString& connectionName, Log& log, QString who,
                                   QString why)
    : connectionName_(connectionName),
      bus_(QDBusConnection(connectionName)),
      log_(log),
      who_(std::move(who)),
      why_(std::move(why)) {}

LogindSleepWatch::~LogindSleepWatch() {
    // Qt closes a connection only when no QDBusConnection object refers to it any more, so the
    // member lets go before the name is removed.
    bus_ = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(connectionName_);
}

QDBusMessage LogindSleepWatch::inhibitCall() const {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    // A "delay" lock only postpones the sleep, up to the login manager's own time limit; a "block"
    // lock would forbid it.
    call << QStringLiteral("sleep") << who_ << why_ << QStringLiteral("delay");
    return call;
}

void LogindSleepWatch::watch(std::function<void()> willSleep, std::function<void()> didWake) {
    willSleep_ = std::move(willSleep);
    didWake_ = std::move(didWake);
}

void LogindSleepWatch::prepareForSleep(bool start) {
    if (start) {
        // Copied: the handler may replace itself.
        if (const auto handler = willSleep_) {
            handler();
        }
        // Closing our end of the lock lets the sleep go on.
        lock_ = QDBusUnixFileDescriptor();
        return;
    }
    // The lock was given up on the way into sleep, so a new one is needed for the next. One still
    // held is kept. The request goes out before the handler runs, so a slow handler does not put
    // it off.
    if (!lock_.isValid()) {
        takeLockLater();
    }
    if (const auto handler = didWake_) {
        handler();
    }
}

void LogindSleepWatch::takeLockLater() {
    // The watcher is a child of this object: when the watch is destroyed first, the watcher goes
    // with it and the lambda never touches a dead `this`. Until the answer comes, holdsLock() is
    // false.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(inhibitCall()), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
                if (reply.isError() || !reply.value().isValid()) {
                    log_.write(QStringLiteral("Cannot take a delay lock of the login manager "
                                              "(%1); the next sleep is not held back.")
                                   .arg(reply.error().message()));
                    // lock_ stays invalid, so the next wake signal tries again.
                    return;
                }
                lock_ = reply.value();
            });
}

}  // namespace pellora::platform
