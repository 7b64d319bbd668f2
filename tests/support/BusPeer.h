#pragma once

// A connection of the test process to a private bus, with a notification center on it that
// records what it receives, and helpers shared by the tests of this folder.

#include "platform/linux/bus/DBusNotificationCenter.h"
#include "tests/support/Fakes.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace pellora::testing {

class BusPeer {
public:
    explicit BusPeer(const QString& address);
    ~BusPeer();
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    bool connected() const { return bus_.isConnected(); }
    QDBusConnection& bus() { return bus_; }
    platform::DBusNotificationCenter& center() { return *center_; }

    // Records the "Message" word of every notification of `senderObject` that reaches it.
    void record(const QString& senderObject);
    void post(const QString& senderObject, const QString& word);

    QStringList received;
    RecordingLog log;

private:
    QString name_;
    QDBusConnection bus_;
    std::unique_ptr<platform::DBusNotificationCenter> center_;
    std::vector<platform::Subscription> recordings_;
};

// Runs the Qt event loop until `condition` holds, at most `timeoutMs`.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000);

// Sets an environment variable for the life of the object; nothing means "unset".
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<QByteArray>& value);
    ~ScopedEnvironment();

private:
    const char* name_;
    std::optional<QByteArray> saved_;
};

// How many of `lines` contain `text`.
int countContaining(const QStringList& lines, const QString& text);

}  // namespace pellora::testing
