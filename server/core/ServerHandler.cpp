/*
 * Drives the listener through its statuses and ties together the log, the settings snapshot and
 * the pane's messages. A pane command or the start-up decision becomes a setServerStatus() call,
 * which stores, logs and posts the status, tells the observer and only then runs bplStart() or
 * bplStop(). Those call the enrolled parts, and further statuses are assigned from inside the
 * outer call. The link status takes the same path without a follow-up. The constructor loads the
 * settings, which startServerHandler() relies on when it decides whether to start.
 */
#include "server/core/ServerHandler.h"

#include "common/ControlWords.h"
#include "common/EntryReading.h"
#include "common/SettingsKeys.h"
#include "platform/CredentialStore.h"
#include "platform/DomainStore.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

namespace pellora::server {

using namespace std::chrono_literals;

namespace {

const QString kNoLevel;
const QString kErrorLevel = QStringLiteral("error");

// The default covers Offline and values outside the enumerators: 3, for example, is logged as
// offline.
QString serverStatusLine(ServerStatus value) {
    switch (value) {
        case ServerStatus::Starting:
            return QStringLiteral("Setting new server status: starting.");
        case ServerStatus::Started:
            return QStringLiteral("Setting new server status: started.");
        case ServerStatus::Stopping:
            return QStringLiteral("Setting new server status: stopping.");
        case ServerStatus::Stopped:
            return QStringLiteral("Setting new server status: stopped.");
        default:
            return QStringLiteral("Setting new server status: offline.");
    }
}

// Returns a reference, so a new case has to name a lasting constant; a QStringLiteral here would
// leave the caller with a dangling reference.
const QString& serverStatusMessage(ServerStatus value) {
    switch (value) {
        case ServerStatus::Starting:
            return words::kListenerIsStarting;
        case ServerStatus::Started:
            return words::kListenerDidStart;
        case ServerStatus::Stopping:
            return words::kListenerIsStopping;
        case ServerStatus::Stopped:
            return words::kListenerDidStop;
        default:
            return words::kBothStopped;
    }
}

QString linkStatusLine(LinkStatus value) {
    switch (value) {
        case LinkStatus::Disconnected:
        case LinkStatus::Lost:
            return QStringLiteral("Setting new CV status: disconnected.");
        case LinkStatus::Connected:
            return QStringLiteral("Setting new CV status: connected.");
        case LinkStatus::Authorized:
            return QStringLiteral("Setting new CV status: authenticated.");
        case LinkStatus::Unauthorized:
            return QStringLiteral("Setting new CV status: unauthenticated.");
        default:
            return QStringLiteral("Setting new CV status: unknown.");
    }
}

// Lost shares the message of Disconnected, so the pane cannot tell the two apart; an observer
// still gets the value itself.
const QString& linkStatusMessage(LinkStatus value) {
    switch (value) {
        case LinkStatus::Disconnected:
        case LinkStatus::Lost:
            return words::kCorvaneDisconnected;
        case LinkStatus::Connected:
            return words::kCorvaneConnected;
        case LinkStatus::Authorized:
            return words::kCorvaneAuthorized;
        case LinkStatus::Unauthorized:
            return words::kCorvaneUnauthorized;
        default:
            return words::kCorvaneUnknown;
    }
}

}  // namespace

ServerHandler::ServerHandler(const Platform& platform)
    : runLoop_(platform.runLoop),
      log_(platform.log),
      domains_(platform.domains),
      credentials_(platform.credentials),
      nCenter_(platform.nCenter) {
    writeToLog(QStringLiteral("Starting Brisel Pellora server..."), kNoLevel);
    writeToLog(QStringLiteral("Made by Brisel, 2009."), kNoLevel);
    writeToLog(QStringLiteral("Version %1").arg(QStringLiteral("1.4")), kNoLevel);
    writeToLog(QStringLiteral("Initializing interprocess communication..."), kNoLevel);
    if (nCenter_ != nullptr) {
        // The subscription is kept in a member because the callback uses this: it must not outlast
        // the controller.
        paneMessages_ = nCenter_->addObserver(
            words::kPaneSender,
            [this](const platform::Notification& note) { receivedNotification(note); });
    }
    getPreferences();
}

ServerHandler::~ServerHandler() {
    // After the listener and the link have gone. No status is assigned: an observer must not
    // take the end of the process for a stop of the listener, which the pane would remember
    // as "do not start at the next login".
    writeToLog(QStringLiteral("Brisel Pellora server is ending."), kNoLevel);
    sendNotification(words::kServerDidExit);
}

// A later enrolment replaces the earlier one. The guard compares pointers before clearing: if A
// enrols, then B, the end of A's subscription finds B in place and leaves it there.
platform::Subscription ServerHandler::enrolListener(ListenerControl& listener) {
    listener_ = &listener;
    return platform::Subscription(lifetime_.guard([this, enrolled = &listener] {
        if (listener_ == enrolled) {
            listener_ = nullptr;
        }
    }));
}

platform::Subscription ServerHandler::enrolKeepalive(KeepaliveControl& keepalive) {
    keepalive_ = &keepalive;
    return platform::Subscription(lifetime_.guard([this, enrolled = &keepalive] {
        if (keepalive_ == enrolled) {
            keepalive_ = nullptr;
        }
    }));
}

platform::Subscription ServerHandler::enrolObserver(StatusObserver& observer) {
    observer_ = &observer;
    return platform::Subscription(lifetime_.guard([this, enrolled = &observer] {
        if (observer_ == enrolled) {
            observer_ = nullptr;
        }
    }));
}

namespace {

// Only the exact text of kErrorLevel raises the priority; any other level, kNoLevel included, is
// logged as a notice.
platform::LogPriority priorityOfLevel(const QString& level) {
    return level == kErrorLevel ? platform::LogPriority::Error : platform::LogPriority::Notice;
}

}  // namespace

void ServerHandler::writeToLog(const QString& text, const QString& level) {
    log_.writeEntry(text, priorityOfLevel(level), {});
}

void ServerHandler::writeToLog(QByteArrayView text, const QString& level) {
    log_.writeUtf8(text, priorityOfLevel(level), {});
}

// The order matters because the follow-up assigns statuses itself. Stopping, for example, is
// stored, logged, posted and shown to the observer; then bplStop() assigns Stopped through a
// nested call, so the pane hears "stopping" before "stopped". Nothing may be added after the
// follow-up that still takes `value` for the current status.
void ServerHandler::setServerStatus(ServerStatus value) {
    currentServerStatus_ = value;
    // Cleared before the post, so that the starting message carries no reason from an earlier
    // failure. The other statuses leave it, which is how Stopping and Stopped both carry the
    // reason of a failed start.
    if (value == ServerStatus::Starting) {
        startFailure_.clear();
    }
    writeToLog(serverStatusLine(value), kNoLevel);
    postMessage(serverStatusMessage(value), startFailure_);
    // Before the follow-up, whose own assignments come after this one.
    if (observer_ != nullptr) {
        observer_->serverStatusAssigned(value);
    }
    if (value == ServerStatus::Starting) {
        bplStart();
    } else if (value == ServerStatus::Stopping) {
        bplStop();
    }
}

void ServerHandler::listenerFailedToStart(const QString& reason) {
    // Stored before the status is assigned, since setServerStatus() reads it for the messages it
    // posts.
    startFailure_ = reason;
    if (observer_ != nullptr) {
        observer_->listenerDidNotStart(reason);
    }
    setServerStatus(ServerStatus::Stopping);
}

void ServerHandler::setCorvaneStatus(LinkStatus value) {
    // Stored first, so that an observer that asks for currentCVStatus() during the call gets the
    // new value.
    currentCVStatus_ = value;
    writeToLog(linkStatusLine(value), kNoLevel);
    sendNotification(linkStatusMessage(value));
    if (observer_ != nullptr) {
        observer_->linkStatusAssigned(value);
    }
}

void ServerHandler::startServerHandler() {
    // Blocks in steps of one second until the loop has a mode; no status is assigned before that.
    while (!runLoop_.hasCurrentMode()) {
        writeToLog(QStringLiteral("Waiting for RunLoop to come up..."), kNoLevel);
        runLoop_.sleep(1s);
    }
    if (settings::readBool(appPrefs_, keys::kBplRunAtStart)) {
        setServerStatus(ServerStatus::Starting);
        return;
    }
    setServerStatus(ServerStatus::Offline);
    setCorvaneStatus(LinkStatus::Disconnected);
    // Handled by a direct call, as if the pane had asked, so it works without a notification
    // centre too. It reloads the settings and says both statuses once more.
    receivedNotification(platform::Notification{
        words::kNotificationName,
        words::kPaneSender,
        {{words::kMessageKey, words::kGetListenerStatus}},
    });
}

void ServerHandler::sendNotification(const QString& message) {
    postMessage(message, QString());
}

void ServerHandler::postMessage(const QString& message, const QString& reason) {
    if (nCenter_ == nullptr) {
        return;
    }
    QMap<QString, QString> userInfo{{words::kMessageKey, message}};
    // The key is left out rather than sent empty, so a receiver can take its presence as the sign
    // of a failure.
    if (!reason.isEmpty()) {
        userInfo.insert(words::kReasonKey, reason);
    }
    nCenter_->post(
        platform::Notification{words::kNotificationName, words::kServerSender, userInfo});
}

// Start and stop return before the settings are read again, so they act on the snapshot already
// held. An update only reloads it. Any other message, or none at all, reloads it and assigns both
// current statuses again, which is how a status request gets its answer.
void ServerHandler::receivedNotification(const platform::Notification& notification) {
    if (notification.name != words::kNotificationName) {
        return;
    }
    const auto found = notification.userInfo.constFind(words::kMessageKey);
    const bool hasMessage = found != notification.userInfo.constEnd();
    const QString message = hasMessage ? *found : QString();
    writeToLog(QStringLiteral("Received command from PreferencePane: %1")
                   .arg(hasMessage ? message : QStringLiteral("(null)")),
               kNoLevel);
    if (hasMessage && message == words::kStartListener) {
        // A start is ignored while the status is Starting or Started; from Stopping, Stopped or
        // Offline it goes ahead.
        if (!listenerWanted()) {
            setServerStatus(ServerStatus::Starting);
        }
        return;
    }
    if (hasMessage && message == words::kStopListener) {
        // Offline is not excluded: a stop then still runs through Stopping to Stopped, and the
        // pane gets both messages.
        if (currentServerStatus_ != ServerStatus::Stopping &&
            currentServerStatus_ != ServerStatus::Stopped) {
            setServerStatus(ServerStatus::Stopping);
        }
        return;
    }
    const bool isUpdate = hasMessage && message == words::kUpdatePreferences;
    getPreferences();
    if (isUpdate) {
        return;
    }
    setServerStatus(currentServerStatus_);
    setCorvaneStatus(currentCVStatus_);
}

// Builds the snapshot anew, so values from the previous one do not linger. A running listener is
// not restarted here.
void ServerHandler::getPreferences() {
    writeToLog(QStringLiteral("Reloading preferences..."), kNoLevel);
    const auto domain = domains_.persistentDomain(keys::kDomainName);
    appPrefs_ = domain ? *domain : settings::serviceDefaults();
    // A hand-written or older domain may hold the address in another spelling; the link and
    // the listener both use the one canonical text.
    if (const auto host = settings::readText(appPrefs_, keys::kBcvHost)) {
        appPrefs_.insert(keys::kBcvHost, entry::canonicalHost(*host));
    }

    std::optional<QString> key;
    if (credentials_ != nullptr) {
        key = credentials_->readSecret(keys::kCredentialService, keys::kCredentialAccount);
    }
    // Tests for a missing entry, not an empty one: a secret that is present wins over the domain's
    // key even when it is empty.
    if (!key) {
        key = settings::readText(appPrefs_, keys::kBcvGatewayKey);
    }
    // Written in both cases, so the snapshot has this key even when neither source does, and a
    // stored secret replaces the domain's value.
    appPrefs_.insert(keys::kBcvGatewayKey, key.value_or(QString()));
}

void ServerHandler::bplStart() {
    if (keepalive_ != nullptr) {
        keepalive_->scheduleKeepalive();
    }
    // The status is checked again because bplStart() can also be called directly, when no start is
    // under way.
    if (listener_ != nullptr && listenerWanted()) {
        listener_->allocateListener();
    }
}

// Leaves startFailure_ alone: the reason reaches the observer, not the messages posted for the
// stop that follows.
void ServerHandler::giveUp(GiveUpReason reason) {
    if (observer_ != nullptr) {
        observer_->listenerGaveUp(reason);
    }
    setServerStatus(ServerStatus::Stopping);
}

void ServerHandler::bplStop() {
    if (listener_ != nullptr) {
        listener_->releaseListener();
    }
    // Assigned after the release, so "stopped" is not announced while connections are open, and
    // before the keepalive tick, so that the tick already finds Stopped as the current status.
    setServerStatus(ServerStatus::Stopped);
    if (keepalive_ != nullptr) {
        keepalive_->fireKeepalive();
    }
}

}  // namespace pellora::server
