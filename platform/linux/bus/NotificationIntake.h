#pragma once

// Where the notification center's notifications arrive first: an object on a thread of its
// own that never blocks. Qt D-Bus reads and parses every message on its connection's thread
// and queues it for the receiver's thread; received by a thread that is busy (a service
// serving commands) or waiting for an answer, a flood would pile up in that queue without
// bound. Here each is taken at once into a queue of at most `mostWaiting`, and the rest are
// counted and dropped.

#include "platform/NotificationCenter.h"

#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

class QDBusMessage;

namespace pellora::platform {

class NotificationIntake final : public QObject {
    Q_OBJECT

public:
    struct Arrival {
        QString sender;
        Notification notification;
    };

    // `arrived` is called on the intake's thread when a notification comes to an empty queue.
    NotificationIntake(qsizetype mostWaiting, std::function<void()> arrived);

    // The unique name of the center's own connection, whose notifications are left out.
    void setOwnName(const QString& name);
    // Up to `count` notifications, oldest first; `dropped` gets those dropped since the
    // last take.
    std::vector<Arrival> take(int count, long long& dropped);
    bool empty() const;

public Q_SLOTS:
    void receive(const QDBusMessage& message);

private:
    const qsizetype mostWaiting_;
    const std::function<void()> arrived_;
    mutable std::mutex mutex_;
    std::deque<Arrival> waiting_;
    long long dropped_ = 0;
    QString ownName_;
};

}  // namespace pellora::platform
