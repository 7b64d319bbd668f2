#pragma once

// A session-wide broadcast of small notifications between processes of the same user.

#include "platform/Subscription.h"

#include <QMap>
#include <QString>

#include <chrono>
#include <functional>

namespace pellora::platform {

struct Notification {
    QString name;
    QString object;  // the poster's identity string
    QMap<QString, QString> userInfo;
};

using NotificationHandler = std::function<void(const Notification&)>;

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;

    // Every later notification posted by another process of this user with `senderObject`,
    // whatever its name, reaches `handler` on this thread's run loop, in posting order, until
    // the subscription goes. A subscription may outlive the center.
    virtual Subscription addObserver(const QString& senderObject, NotificationHandler handler) = 0;
    // Returns at once. The poster never receives its own notifications.
    virtual void post(const Notification& notification) = 0;
    // Waits, at most `timeout`, until everything posted so far is on its way to every
    // observer and every earlier observation is in place. False when that cannot be told.
    virtual bool flush(std::chrono::milliseconds timeout) = 0;
};

}  // namespace pellora::platform
