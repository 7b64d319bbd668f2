/*
 * Publishes the service's runs on the session bus and answers other programs' calls about them. A
 * call from the adaptor enters through one of the slots, which queues it in waiting_ together with
 * its message; the zero timer pass_ then drives handleWaiting, which checks the sender with admit
 * and lets handle ask the provider and send the reply. Run reports take the other direction, from
 * runStarted and runEnded through tellFollowers to the connections in followers_. attachToBus ties
 * all of this to one bus connection and starts over when the notification center reports a new
 * one.
 */
#include "platform/linux/bus/DBusRunsExport.h"

#include "platform/Log.h"
#include "platform/linux/bus/DBusNotificationCenter.h"
#include "platform/linux/bus/RunDictionary.h"
#include "platform/linux/bus/runs_adaptor.h"

#include <QDBusServiceWatcher>

#include <algorithm>
#include <map>
#include <optional>

#include <unistd.h>

namespace pellora::platform {

namespace {

const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
const QString kBusInterface = QStringLiteral("org.freedesktop.DBus");
const QString kAccessDenied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
const QString kLimitsExceeded = QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded");
// How long one user lookup in admit may hold up the event loop, since that call blocks.
constexpr int kUserLookupTimeoutMs = 1000;
// Bounds the memory a stream of short-lived senders can take.
constexpr qsizetype kMostRememberedSenders = 1024;

}  // namespace

struct DBusRunsExport::PassAnswers {
    // Unset means not asked for yet in this pass; a set but empty list is a real answer and is
    // shared like any other.
    std::optional<QList<QVariantMap>> running;
    // Keyed by the count after ListRecent has capped it, so requests for 500 and for 9000 share
    // the entry 500, while 10 and 20 get one each.
    std::map<quint64, QList<QVariantMap>> recent;
};

DBusRunsExport::DBusRunsExport(DBusNotificationCenter& center, RunsProvider& provider, Log& log)
    : center_(center), provider_(provider), log_(log), bus_(center.connection()) {
    registerRunTypes();
    // Owned by this object as its child. It must exist before attachToBus runs, because
    // ExportAdaptors exports the adaptors found on the object.
    new RunsAdaptor(this);
    // A zero timer runs once per pass of the event loop, after its socket events.
    pass_.setSingleShot(true);
    pass_.setInterval(0);
    connect(&pass_, &QTimer::timeout, this, &DBusRunsExport::handleWaiting);
    connect(&center_, &DBusNotificationCenter::connectedAnew, this, &DBusRunsExport::attachToBus);
    attachToBus();
}

DBusRunsExport::~DBusRunsExport() {
    // Comes first, so that a handleWaiting further up the stack can tell through its token that
    // the object is gone.
    lifetime_.end();
    followerWatch_.reset();
    if (exported_) {
        bus_.unregisterObject(kRunsObjectPath);
    }
}

void DBusRunsExport::attachToBus() {
    // The object is taken off the old connection before bus_ is replaced, because afterwards that
    // connection can no longer be reached through bus_.
    if (exported_) {
        bus_.unregisterObject(kRunsObjectPath);
        exported_ = false;
    }
    bus_ = center_.connection();
    // A new bus hands out unique names afresh: what was known of the old ones is void, and
    // calls waiting on the old connection cannot be answered any more.
    ownUserBySender_.clear();
    // Nobody is carried over: a program that still wants the signals has to call Follow again.
    followers_.clear();
    waiting_.clear();
    // A watcher is bound to the connection it was made with, so a new one takes its place; it
    // starts with no names and gains one per follower.
    followerWatch_ = std::make_unique<QDBusServiceWatcher>(
        QString(), bus_, QDBusServiceWatcher::WatchForUnregistration);
    connect(followerWatch_.get(), &QDBusServiceWatcher::serviceUnregistered, this,
            &DBusRunsExport::followerLeft);
    exported_ = bus_.registerObject(kRunsObjectPath, this, QDBusConnection::ExportAdaptors);
    if (!exported_) {
        log_.write(QStringLiteral("Runs interface: cannot export %1 on the session bus (%2); "
                                  "other programs cannot see the runs.")
                       .arg(kRunsObjectPath, bus_.lastError().message()));
    }
}

// The returned list is never sent: wait marks the reply as delayed, and the real one goes out from
// handle. The message is stored with the call because message() is valid only while the slot runs.
QList<QVariantMap> DBusRunsExport::ListRunning() {
    wait({Request::ListRunning, message(), 0, {}});
    return {};
}

QList<QVariantMap> DBusRunsExport::ListRecent(uint most) {
    // Capping here keeps the later cast to int in range and lets larger requests share one
    // listing: 9000 becomes 500, 20 stays 20.
    wait({Request::ListRecent, message(), std::min(most, kMostRecent), {}});
    return {};
}

void DBusRunsExport::Stop(qulonglong id) {
    wait({Request::Stop, message(), id, {}});
}

// The 0 is a placeholder like the empty lists above; handle replies with the run's id or with an
// error.
qulonglong DBusRunsExport::Run(const QString& command) {
    wait({Request::Run, message(), 0, command});
    return 0;
}

void DBusRunsExport::Follow() {
    wait({Request::Follow, message(), 0, {}});
}

void DBusRunsExport::Unfollow() {
    wait({Request::Unfollow, message(), 0, {}});
}

// Queues a call and arms pass_, so that a queue with calls in it has a pass coming. With 255 calls
// waiting one more is taken; with 256 it is refused and answered right here.
void DBusRunsExport::wait(Call call) {
    // Must come before either way out, or Qt would send the slot's placeholder result as a second
    // reply next to the refusal.
    setDelayedReply(true);
    if (waiting_.size() >= static_cast<size_t>(kMostWaitingCalls)) {
        // Only the first refusal since the last pass is logged here; handleWaiting logs the total
        // and resets the count, so a flood does not fill the log with a line per call.
        if (refusedForLoad_++ == 0) {
            log_.write(QStringLiteral("Runs interface: %1 calls are waiting already; further "
                                      "calls are refused until they are answered.")
                           .arg(kMostWaitingCalls));
        }
        bus_.send(call.message.createErrorReply(
            kLimitsExceeded, QStringLiteral("The service has too many calls waiting; try again "
                                            "in a moment.")));
        return;
    }
    waiting_.push_back(std::move(call));
    if (!pass_.isActive()) {
        pass_.start();
    }
}

// Handles at most kCallsPerPass calls and then gives the event loop a turn: 20 waiting calls take
// three passes, of 8, 8 and 4. A call turned away by admit uses up a turn too.
void DBusRunsExport::handleWaiting() {
    if (refusedForLoad_ > 0) {
        log_.write(QStringLiteral("Runs interface: %1 calls were refused while too many waited.")
                       .arg(refusedForLoad_));
        refusedForLoad_ = 0;
    }
    // Lives for this pass only, so the next pass asks the provider afresh.
    PassAnswers answers;
    const LifetimeToken lifetime = lifetime_.token();
    for (int handled = 0; handled < kCallsPerPass && !waiting_.empty(); ++handled) {
        // Moved out of the queue before it is handled, so the call stays whole even if waiting_
        // changes meanwhile, as when attachToBus clears it.
        const Call call = std::move(waiting_.front());
        waiting_.pop_front();
        if (admit(call.message)) {
            handle(call, answers);
            // Handling a call may end this object's lifetime; waiting_ and pass_ are gone then,
            // and the loop must not look at them.
            if (lifetime.ended()) {
                return;
            }
        }
    }
    if (!waiting_.empty()) {
        pass_.start();
    }
}

// Sends one reply or error for the call, whose sender admit has already accepted.
void DBusRunsExport::handle(const Call& call, PassAnswers& answers) {
    switch (call.request) {
        case Request::ListRunning:
            if (!answers.running) {
                answers.running = dictionariesOf(provider_.runningRuns());
            }
            bus_.send(call.message.createReply(QVariant::fromValue(*answers.running)));
            return;
        case Request::ListRecent: {
            auto answer = answers.recent.find(call.number);
            if (answer == answers.recent.end()) {
                answer = answers.recent
                             .emplace(call.number, dictionariesOf(provider_.recentRuns(
                                                       static_cast<int>(call.number))))
                             .first;
            }
            bus_.send(call.message.createReply(QVariant::fromValue(answer->second)));
            return;
        }
        case Request::Stop: {
            const Status stopped = provider_.stopRun(call.number);
            bus_.send(stopped.ok()
                          ? call.message.createReply()
                          : call.message.createErrorReply(kRunsNoSuchRun, stopped.error()));
            return;
        }
        case Request::Run: {
            // The provider gets the caller's unique bus name as the origin of the command. An id
            // of 0 stands for a refusal, so it cannot serve as the id of a real run.
            const RunRequestOutcome outcome = provider_.runCommand(
                call.command, QStringLiteral("bus peer %1").arg(call.message.service()));
            bus_.send(outcome.id != 0
                          ? call.message.createReply(QVariant::fromValue<qulonglong>(outcome.id))
                          : call.message.createErrorReply(kRunsRefused, outcome.refusal));
            return;
        }
        case Request::Follow: {
            const QString follower = call.message.service();
            // A repeated Follow is simply confirmed, even when the list is full, so a connection
            // is listed once and gets each signal once.
            if (!followers_.contains(follower)) {
                if (followers_.size() >= kMostFollowers) {
                    bus_.send(call.message.createErrorReply(
                        kLimitsExceeded, QStringLiteral("%1 programs follow the runs already.")
                                             .arg(kMostFollowers)));
                    return;
                }
                followers_.append(follower);
                // Without the watch, a program that quits without calling Unfollow would keep its
                // place among the kMostFollowers.
                followerWatch_->addWatchedService(follower);
            }
            bus_.send(call.message.createReply());
            return;
        }
        case Request::Unfollow:
            // A connection that was not following gets the same confirmation.
            followers_.removeAll(call.message.service());
            followerWatch_->removeWatchedService(call.message.service());
            bus_.send(call.message.createReply());
            return;
    }
}

// Decides by Unix user, asking the bus at a sender's first call and remembering the answer under
// its unique name. Refusals are remembered too, so a foreign connection is not logged again at
// each call.
bool DBusRunsExport::admit(const QDBusMessage& message) {
    const QString sender = message.service();
    auto known = ownUserBySender_.constFind(sender);
    if (known == ownUserBySender_.constEnd()) {
        // Forgetting everything costs only a fresh lookup for each sender that calls again, and
        // spares keeping track of which entry is oldest.
        if (ownUserBySender_.size() >= kMostRememberedSenders) {
            ownUserBySender_.clear();
        }
        QDBusMessage lookup = QDBusMessage::createMethodCall(
            kBusService, kBusPath, kBusInterface, QStringLiteral("GetConnectionUnixUser"));
        lookup << sender;
        // Blocks without running the event loop, so no other call slips in meanwhile.
        const QDBusMessage reply = bus_.call(lookup, QDBus::Block, kUserLookupTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
            // A sender that has left needs no answer; one that is there is told, and asked
            // about again at its next call.
            bus_.send(message.createErrorReply(
                kAccessDenied,
                QStringLiteral("The service cannot tell which user this connection belongs to "
                               "(%1).")
                    .arg(reply.errorMessage())));
            return false;
        }
        const uint uid = reply.arguments().at(0).toUInt();
        const bool ownUser = uid == static_cast<uint>(geteuid());
        if (!ownUser) {
            log_.write(QStringLiteral("Runs interface: bus peer %1 belongs to Unix user %2; its "
                                      "calls are refused.")
                           .arg(sender)
                           .arg(uid));
        }
        known = ownUserBySender_.insert(sender, ownUser);
    }
    if (!*known) {
        bus_.send(message.createErrorReply(
            kAccessDenied, QStringLiteral("Only the service's own user may reach its runs.")));
        return false;
    }
    return true;
}

void DBusRunsExport::followerLeft(const QString& name) {
    followers_.removeAll(name);
    followerWatch_->removeWatchedService(name);
}

void DBusRunsExport::runStarted(const RunReport& run) {
    tellFollowers(QStringLiteral("RunStarted"), run);
}

void DBusRunsExport::runEnded(const RunReport& run) {
    tellFollowers(QStringLiteral("RunEnded"), run);
}

void DBusRunsExport::tellFollowers(const QString& signal, const RunReport& run) {
    if (followers_.isEmpty() || !exported_) {
        return;
    }
    // Built once, after the check for followers, so a run nobody follows costs no conversion.
    const QVariant dictionary = dictionaryOf(run);
    for (const QString& follower : std::as_const(followers_)) {
        QDBusMessage message =
            QDBusMessage::createTargetedSignal(follower, kRunsObjectPath, kRunsInterface, signal);
        message << dictionary;
        bus_.send(message);
    }
}

}  // namespace pellora::platform
