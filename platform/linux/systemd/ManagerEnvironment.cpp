/*
 * Supplies the environment that scripts start with: what the systemd manager on the session bus
 * reports, plus the entries only this service has. The constructor reads once and settles which of
 * its own entries count as the service's alone. Each later request reads again when the last
 * attempt is older than the freshness limit, and builds a new environment only if the manager's
 * list changed. When a read fails, the environment in use stays, so a caller gets one in any case.
 */
#include "platform/linux/systemd/ManagerEnvironment.h"

#include "platform/Log.h"
#include "platform/ProcessEnvironment.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSet>
#include <QUuid>

namespace pellora::platform {

namespace {

const QString kManager = QStringLiteral("org.freedesktop.systemd1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");

// Cuts at the first "=", so "A=b=c" gives "A"; an entry without one is all name. The result is a
// view into the entry and must not outlive it.
QByteArrayView nameOf(const QByteArray& entry) {
    const qsizetype equals = entry.indexOf('=');
    return QByteArrayView(entry).first(equals < 0 ? entry.size() : equals);
}

QSet<QByteArray> namesOf(const QByteArrayList& entries) {
    QSet<QByteArray> names;
    for (const QByteArray& entry : entries) {
        names.insert(nameOf(entry).toByteArray());
    }
    return names;
}

}  // namespace

// Starting with the service's own environment means that each way out of the constructor leaves a
// usable one. The random suffix gives each object a connection of its own, so closing it cannot
// cut off another user of the same bus.
ManagerEnvironment::ManagerEnvironment(const QString& busAddress, Log& log,
                                       std::shared_ptr<const ProcessEnvironment> own,
                                       std::chrono::milliseconds freshFor)
    : log_(log),
      own_(std::move(own)),
      freshFor_(freshFor),
      connectionName_(QStringLiteral("pellora-session-environment-") +
                      QUuid::createUuid().toString(QUuid::Id128)),
      bus_(QDBusConnection::connectToBus(busAddress, connectionName_)),
      current_(own_) {
    if (busAddress.isEmpty() || !bus_.isConnected()) {
        log_.write(
            QStringLiteral("Session environment: no session bus; scripts get the "
                           "service's own environment."));
        return;
    }
    QByteArrayList entries;
    QString problem;
    switch (read(entries, problem)) {
        case Reading::Read:
            // Own entries whose names the manager also has are dropped for good, as the manager
            // decides on them from now on. With own A=1 and B=2 and a manager holding A=3, only
            // B=2 stays; if the manager later unsets A, scripts lose A and do not get the old A=1
            // back.
            serviceOnly_ = own_->entries();
            {
                const QSet<QByteArray> managerNames = namesOf(entries);
                serviceOnly_.removeIf([&managerNames](const QByteArray& entry) {
                    return managerNames.contains(nameOf(entry).toByteArray());
                });
            }
            following_ = true;
            adopt(entries);
            break;
        // Returns to no later read: following_ is not set here, so current() keeps answering with
        // the service's own environment.
        case Reading::NoManager:
            log_.write(QStringLiteral("Session environment: no service manager on the session "
                                      "bus (%1); scripts get the service's own environment.")
                           .arg(problem));
            break;
        case Reading::Failed:
            // A manager that is there but slow now may answer later.
            log_.write(QStringLiteral("Session environment: the service manager did not tell "
                                      "its environment (%1); scripts get the service's own "
                                      "until it does.")
                           .arg(problem));
            // Marks this outage as reported, so that current() does not log it a second time.
            failureLogged_ = true;
            following_ = true;
            // There are no manager names to compare with yet, so every own entry is kept. A later
            // successful read still overrides those with the same name when the lists are
            // combined.
            serviceOnly_ = own_->entries();
            break;
    }
}

ManagerEnvironment::~ManagerEnvironment() {
    // Qt keeps named connections in a table of its own, where this one would stay open without the
    // call.
    QDBusConnection::disconnectFromBus(connectionName_);
}

// May block for up to the read timeout when the last attempt is too old.
std::shared_ptr<const ProcessEnvironment> ManagerEnvironment::current() {
    if (!following_ || std::chrono::steady_clock::now() - readAt_ < freshFor_) {
        return current_;
    }
    QByteArrayList entries;
    QString problem;
    // Any answer but a full read counts as a failure here, even a manager that has left the bus;
    // following goes on, so its return is noticed.
    if (read(entries, problem) == Reading::Read) {
        failureLogged_ = false;
        // The comparison includes the order of entries. An equal list keeps the same shared
        // object, and a changed one replaces the pointer, so an environment handed out earlier
        // stays as it was.
        if (entries != managerEntries_) {
            adopt(entries);
        }
    } else if (!failureLogged_) {
        log_.write(QStringLiteral("Session environment: the service manager did not tell its "
                                  "environment (%1); scripts get the one it told last.")
                       .arg(problem));
        failureLogged_ = true;
    }
    return current_;
}

// Fills the entries only on success and the problem only on failure.
ManagerEnvironment::Reading ManagerEnvironment::read(QByteArrayList& entries, QString& problem) {
    // Not again within the moment, whatever the answer: a manager that does not answer holds
    // up one start, not every one.
    readAt_ = std::chrono::steady_clock::now();
    QDBusMessage get = QDBusMessage::createMethodCall(
        kManager, kManagerPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << kManagerInterface << QStringLiteral("Environment");
    // Never starts a manager that is not there.
    get.setAutoStartService(false);
    const QDBusMessage reply = bus_.call(get, QDBus::Block, static_cast<int>(kReadTimeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        problem = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
        const QString error = reply.errorName();
        // These two names mean that nobody owns the manager's bus name. Everything else, a timeout
        // or an empty reply included, is Failed, which lets the constructor keep trying.
        return error == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
                       error == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner")
                   ? Reading::NoManager
                   : Reading::Failed;
    }
    const QStringList texts =
        reply.arguments().front().value<QDBusVariant>().variant().toStringList();
    entries.clear();
    entries.reserve(texts.size());
    for (const QString& text : texts) {
        // An entry holds "=" and no NUL byte, as exec takes it.
        QByteArray entry = text.toUtf8();
        // Greater than 0 rejects both "x", where the index is -1, and "=x", where the name would
        // be empty.
        if (entry.indexOf('=') > 0 && !entry.contains('\0')) {
            entries.append(std::move(entry));
        }
    }
    return Reading::Read;
}

// Relies on serviceOnly_ being set already, so the constructor fills that first.
void ManagerEnvironment::adopt(const QByteArrayList& managerEntries) {
    managerEntries_ = managerEntries;
    current_ = ProcessEnvironment::fromEntries(combine(managerEntries, serviceOnly_));
}

// The manager wins on equal names: manager A=1 with own A=2 and B=3 gives A=1, B=3.
QByteArrayList ManagerEnvironment::combine(const QByteArrayList& manager,
                                           const QByteArrayList& own) {
    QByteArrayList combined = manager;
    const QSet<QByteArray> managerNames = namesOf(manager);
    for (const QByteArray& entry : own) {
        if (!managerNames.contains(nameOf(entry).toByteArray())) {
            combined.append(entry);
        }
    }
    return combined;
}

}  // namespace pellora::platform
