/*
 * Holds bus notifications between the thread that receives them and the one that takes them.
 * receive() filters and queues, take() empties in batches, and mutex_ guards the queue, the drop
 * count and the own name.
 */
#include "platform/linux/bus/NotificationIntake.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>

#include <utility>

namespace pellora::platform {

NotificationIntake::NotificationIntake(qsizetype mostWaiting, std::function<void()> arrived)
    : mostWaiting_(mostWaiting), arrived_(std::move(arrived)) {}

void NotificationIntake::setOwnName(const QString& name) {
    const std::lock_guard lock(mutex_);
    ownName_ = name;
}

std::vector<NotificationIntake::Arrival> NotificationIntake::take(int count, long long& dropped) {
    std::vector<Arrival> taken;
    const std::lock_guard lock(mutex_);
    while (static_cast<int>(taken.size()) < count && !waiting_.empty()) {
        taken.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    // Overwrites the caller's value and restarts the count, so each drop is reported once.
    dropped = std::exchange(dropped_, 0);
    return taken;
}

bool NotificationIntake::empty() const {
    const std::lock_guard lock(mutex_);
    return waiting_.empty();
}

void NotificationIntake::receive(const QDBusMessage& message) {
    const QString sender = message.service();
    const QList<QVariant> arguments = message.arguments();
    if (sender.isEmpty() || arguments.size() != 3) {
        return;
    }
    bool wasEmpty = false;
    {
        const std::lock_guard lock(mutex_);
        if (sender == ownName_) {
            return;
        }
        // The newest is dropped, not the oldest: with mostWaiting 2 and two waiting, a third only
        // raises dropped_.
        if (static_cast<qsizetype>(waiting_.size()) >= mostWaiting_) {
            ++dropped_;
            return;
        }
        Notification notification;
        notification.name = arguments.at(0).toString();
        notification.object = arguments.at(1).toString();
        notification.userInfo = qdbus_cast<QMap<QString, QString>>(arguments.at(2));
        wasEmpty = waiting_.empty();
        waiting_.push_back(Arrival{sender, std::move(notification)});
    }
    // Called after the lock is released, so arrived_ may call take() or empty() without deadlock.
    // Taking 10 of 25 leaves 15 and brings no further call until the queue has been emptied, so
    // the taker must return for the rest.
    if (wasEmpty) {
        arrived_();
    }
}

}  // namespace pellora::platform
