#pragma once

// The watch of well-known names on the D-Bus session bus: the bus's own record of who holds
// a name, which it clears the moment the holder's connection goes, however it ended.

#include "platform/Lifetime.h"
#include "platform/NameWatch.h"

#include <QDBusConnection>
#include <QObject>

#include <memory>
#include <optional>
#include <vector>

class QDBusServiceWatcher;

namespace pellora::platform {

class Log;

class DBusNameWatch final : public QObject, public NameWatch {
    Q_OBJECT

public:
    // The watch on a connection of its own to the user's session bus, or nothing, with one
    // log line, when there is none.
    static std::unique_ptr<DBusNameWatch> connectToSessionBus(Log& log);

    // The watch on an open connection. Answers arrive on the thread that creates it.
    DBusNameWatch(const QDBusConnection& bus, Log& log);
    ~DBusNameWatch() override;

    Subscription watchName(const QString& name, Handler handler) override;

private Q_SLOTS:
    void busDisconnected();

private:
    struct Watch {
        int id;
        QString name;
        Handler handler;
        QDBusServiceWatcher* watcher;
        // Counts the owner changes seen, so that an answer about an older owner is dropped.
        quint64 changes = 0;
        std::optional<bool> told;
    };

    Watch* find(int id);
    void ownerChanged(int id, const QString& owner);
    // Asks the bus whose `owner` is; tells the watch's handler once the answer is in.
    void checkOwner(int id, quint64 changes, const QString& owner);
    void tell(int id, bool held);

    QDBusConnection bus_;
    Log& log_;
    QString ownedConnectionName_;  // set when the watch opened the connection itself
    std::vector<Watch> watches_;
    int nextId_ = 1;
    bool busLost_ = false;
    // Answers and subscriptions that outlive the watch find it gone.
    LifetimeGuard lifetime_;
};

}  // namespace pellora::platform
