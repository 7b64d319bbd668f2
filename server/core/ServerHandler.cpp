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
    observers_.push_back(&observer);
    return platform::Subscription(
        lifetime_.guard([this, enrolled = &observer] { std::erase(observers_, enrolled); }));
}

namespace {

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

void ServerHandler::setServerStatus(ServerStatus value) {
    const bool startingAlready =
        value == ServerStatus::Starting && currentServerStatus_ == ServerStatus::Starting;
    if (value == ServerStatus::Starting && !startingAlready) {
        // The problems of an earlier start are over.
        listenerProblem_.reset();
        startFailure_.clear();
    }
    currentServerStatus_ = value;
    writeToLog(serverStatusLine(value), kNoLevel);
    // While it runs, what keeps the listener from all it should do; after a failed start, why.
    const bool running = value == ServerStatus::Starting || value == ServerStatus::Started;
    postMessage(serverStatusMessage(value),
                running && listenerProblem_ ? *listenerProblem_ : startFailure_);
    // Before the follow-up, whose own assignments come after this one.
    for (StatusObserver* const observer : observers_) {
        observer->serverStatusAssigned(value);
    }
    if (value == ServerStatus::Starting && !startingAlready) {
        bplStart();
    } else if (value == ServerStatus::Stopping) {
        bplStop();
    }
}

void ServerHandler::listenerFailedToStart(const QString& reason) {
    startFailure_ = reason;
    for (StatusObserver* const observer : observers_) {
        observer->listenerDidNotStart(reason);
    }
    setServerStatus(ServerStatus::Stopping);
}

void ServerHandler::setListenerProblem(const std::optional<QString>& reason) {
    // Still starting: the listener is not there yet, which the observers tell the user.
    const bool news = reason && reason != listenerProblem_;
    listenerProblem_ = reason;
    if (news && currentServerStatus_ == ServerStatus::Starting) {
        for (StatusObserver* const observer : observers_) {
            observer->listenerDidNotStart(*reason);
        }
    }
}

void ServerHandler::setCorvaneStatus(LinkStatus value) {
    currentCVStatus_ = value;
    writeToLog(linkStatusLine(value), kNoLevel);
    sendNotification(linkStatusMessage(value));
    for (StatusObserver* const observer : observers_) {
        observer->linkStatusAssigned(value);
    }
}

void ServerHandler::startServerHandler() {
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
    if (!reason.isEmpty()) {
        userInfo.insert(words::kReasonKey, reason);
    }
    nCenter_->post(
        platform::Notification{words::kNotificationName, words::kServerSender, userInfo});
}

void ServerHandler::receivedNotification(const platform::Notification& notification) {
    if (notification.name != words::kNotificationName) {
        return;
    }
    // A flood of one request (a script asking in a loop) is answered once per pass of the
    // loop, so that it cannot keep the service reloading and posting.
    if (answeredThisPass_ == notification.userInfo) {
        return;
    }
    answeredThisPass_.reset();
    const auto found = notification.userInfo.constFind(words::kMessageKey);
    const bool hasMessage = found != notification.userInfo.constEnd();
    const QString message = hasMessage ? *found : QString();
    writeToLog(QStringLiteral("Received command from PreferencePane: %1")
                   .arg(hasMessage ? message : QStringLiteral("(null)")),
               kNoLevel);
    if (hasMessage && message == words::kStartListener) {
        if (!listenerWanted()) {
            setServerStatus(ServerStatus::Starting);
        }
        return;
    }
    if (hasMessage && message == words::kStopListener) {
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
    if (runLoop_.hasCurrentMode()) {
        answeredThisPass_ = notification.userInfo;
        runLoop_.callLater(platform::Duration::zero(),
                           lifetime_.guard([this] { answeredThisPass_.reset(); }));
    }
}

void ServerHandler::getPreferences() {
    writeToLog(QStringLiteral("Reloading preferences..."), kNoLevel);
    const auto domain = domains_.persistentDomain(keys::kDomainName);
    appPrefs_ = domain ? *domain : settings::serviceDefaults();
    // A hand-written or older domain may hold the address in another spelling; the link and
    // the listener both use the one canonical text.
    std::optional<QString> refusedHost;
    if (const auto host = settings::readText(appPrefs_, keys::kBcvHost)) {
        const QString canonical = entry::canonicalHost(*host);
        if (entry::isNonUnicastAddress(canonical)) {
            // The gateway key goes to one Corvane, never to whatever listens on this computer
            // or to a group: the link and the listener read the address as absent.
            if (refusedHost_ != canonical) {
                writeToLog(QStringLiteral("BCV_Host %1 is not the address of one computer (it is "
                                          "this computer's wildcard, a multicast or a reserved "
                                          "address); the Corvane link stays down until it is "
                                          "changed.")
                               .arg(canonical),
                           kErrorLevel);
            }
            refusedHost = canonical;
            appPrefs_.remove(keys::kBcvHost);
        } else {
            appPrefs_.insert(keys::kBcvHost, canonical);
        }
    }
    refusedHost_ = refusedHost;

    std::optional<QString> key;
    if (credentials_ != nullptr) {
        key = credentials_->readSecret(keys::kCredentialService, keys::kCredentialAccount);
    }
    if (!key) {
        key = settings::readText(appPrefs_, keys::kBcvGatewayKey);
    }
    appPrefs_.insert(keys::kBcvGatewayKey, key.value_or(QString()));
}

void ServerHandler::bplStart() {
    if (keepalive_ != nullptr) {
        keepalive_->scheduleKeepalive();
    }
    if (listener_ != nullptr && listenerWanted()) {
        listener_->allocateListener();
    }
}

void ServerHandler::giveUp(GiveUpReason reason) {
    for (StatusObserver* const observer : observers_) {
        observer->listenerGaveUp(reason);
    }
    setServerStatus(ServerStatus::Stopping);
}

void ServerHandler::bplStop() {
    if (listener_ != nullptr) {
        listener_->releaseListener();
    }
    setServerStatus(ServerStatus::Stopped);
    if (keepalive_ != nullptr) {
        keepalive_->fireKeepalive();
    }
}

}  // namespace pellora::server
