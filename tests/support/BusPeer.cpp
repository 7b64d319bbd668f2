/*
 * Gives tests a bus connection of their own, plus helpers for waiting, environment variables and
 * counting log lines.
 */
#include "tests/support/BusPeer.h"

#include <QTest>
#include <QUuid>

namespace pellora::testing {

// The random name matters: connectToBus hands back the existing connection when a name is already
// in use.
BusPeer::BusPeer(const QString& address)
    : name_(QStringLiteral("peer-") + QUuid::createUuid().toString()),
      bus_(QDBusConnection::connectToBus(address, name_)),
      center_(std::make_unique<platform::DBusNotificationCenter>(bus_, log)) {}

BusPeer::~BusPeer() {
    // The center goes first, while its connection still works; then this handle is let go before
    // the named connection is closed.
    center_.reset();
    bus_ = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(name_);
}

void BusPeer::record(const QString& senderObject) {
    recordings_.push_back(
        center_->addObserver(senderObject, [this](const platform::Notification& note) {
            received.append(note.userInfo.value(QStringLiteral("Message")));
        }));
}

void BusPeer::post(const QString& senderObject, const QString& word) {
    center_->post(
        {QStringLiteral("de.brisel.pellora"), senderObject, {{QStringLiteral("Message"), word}}});
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    return QTest::qWaitFor(condition, timeoutMs);
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::optional<QByteArray>& value)
    : name_(name) {
    // An unset variable leaves saved_ empty, so the destructor can tell it from one set to an
    // empty value.
    if (qEnvironmentVariableIsSet(name)) {
        saved_ = qgetenv(name);
    }
    if (value) {
        qputenv(name, *value);
    } else {
        qunsetenv(name);
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    if (saved_) {
        qputenv(name_, *saved_);
    } else {
        qunsetenv(name_);
    }
}

int countContaining(const QStringList& lines, const QString& text) {
    int count = 0;
    for (const QString& line : lines) {
        // Counts a line once, however often the text occurs in it.
        count += line.contains(text) ? 1 : 0;
    }
    return count;
}

}  // namespace pellora::testing
