#include "server/link/LinkSupervisor.h"

#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "platform/Log.h"

namespace pellora::server {

namespace {

const QString kAuthKind = QStringLiteral("auth");
const QString kPingKind = QStringLiteral("ping");
const QString kAuthAccepted = QStringLiteral("2|");
const QString kPingAnswer = QStringLiteral("99||");
const QString kPingRequest = QStringLiteral("99||") + QChar(u'\0');
const QString kErrorLevel = QStringLiteral("error");

}  // namespace

LinkSupervisor::LinkSupervisor(ServerHandler& handler, platform::RunLoop& runLoop,
                               platform::Ipv4Network& network)
    : handler_(handler),
      runLoop_(runLoop),
      network_(network),
      enrolment_(handler.enrolKeepalive(*this)) {}

LinkSupervisor::~LinkSupervisor() {
    hostLookup_.reset();
    if (bcvTimer_) {
        bcvTimer_->invalidate();
    }
    if (commTimeout_) {
        commTimeout_->invalidate();
    }
    // The client goes first, while everything its close notice reaches still exists.
    bcvServer_.reset();
}

void LinkSupervisor::log(const QString& text) {
    handler_.writeToLog(text, QString());
}

void LinkSupervisor::logError(const QString& text) {
    handler_.writeToLog(text, kErrorLevel);
}

void LinkSupervisor::scheduleKeepalive() {
    // A timer still running would tick beside the new one.
    if (bcvTimer_) {
        bcvTimer_->invalidate();
    }
    bcvTimer_ = runLoop_.scheduleTimer(
        link_constants::kKeepalivePeriod, [this](platform::Timer& timer) { bcvTimerTick(timer); },
        QVariant(), true);
    bcvTimer_->setNextFire(link_constants::kFirstTickDelay);
    authCounter_ = 0;
    unansweredAuthRequests_ = 0;
}

void LinkSupervisor::fireKeepalive() {
    runTickAgain();
}

void LinkSupervisor::closeLink() {
    if (bcvServer_ && bcvServer_->isConnected()) {
        log(QStringLiteral("Disconnect from Corvane."));
        bcvServer_->disconnect();
    }
}

bool LinkSupervisor::usesAnyOf(const QStringList& addresses) const {
    const std::optional<platform::Ipv4Endpoint> local =
        bcvServer_ ? bcvServer_->localAddress() : std::nullopt;
    return local && addresses.contains(local->address);
}

bool LinkSupervisor::attemptUnderWay() const {
    return hostLookup_ || (bcvServer_ && bcvServer_->isConnecting());
}

void LinkSupervisor::extraTick() {
    if (!handler_.listenerWanted()) {
        return;
    }
    inExtraTick_ = true;
    runTickAgain();
    inExtraTick_ = false;
}

void LinkSupervisor::runTickAgain() {
    // Held here, as the nested tick may replace or end the timer.
    const std::shared_ptr<platform::Timer> keepalive = bcvTimer_;
    if (keepalive) {
        keepalive->fire();
    }
}

void LinkSupervisor::bcvTimerTick(platform::Timer& timer) {
    if (!handler_.listenerWanted()) {
        if (bcvServer_ && bcvServer_->isConnected()) {
            log(QStringLiteral("Disconnect from Corvane."));
            bcvServer_->disconnect();
            runTickAgain();
        } else if (bcvServer_) {
            log(QStringLiteral("Deallocate Corvane connection..."));
            // A connect under way ends with the client, untold.
            bcvServer_.reset();
            runTickAgain();
        } else {
            hostLookup_.reset();
            log(QStringLiteral("Corvane keepalive-timer no longer needed, stopping..."));
            timer.invalidate();
        }
        return;
    }
    // The lookup or connect under way goes on with the tick when it ends.
    if (attemptUnderWay()) {
        return;
    }
    if (!bcvServer_) {
        allocate();
        return;
    }
    switch (handler_.currentCVStatus()) {
        case LinkStatus::Disconnected:
        case LinkStatus::Lost:
            connectToCorvane();
            break;
        case LinkStatus::Connected:
        case LinkStatus::Unauthorized:
            authenticate();
            break;
        case LinkStatus::Authorized:
            ping();
            break;
        default:
            logError(QStringLiteral("Error in BCV timer loop! Current CVServerStatus is %1")
                         .arg(static_cast<int32_t>(handler_.currentCVStatus())));
            break;
    }
}

void LinkSupervisor::allocate() {
    log(QStringLiteral("Allocate Corvane connection..."));
    const SettingsSnapshot& prefs = handler_.appPrefs();
    const std::optional<QString> host = settings::readText(prefs, keys::kBcvHost);
    const int32_t port = settings::readInt(prefs, keys::kBcvPort);
    if (!host || SocketClient::isDottedQuad(*host)) {
        if (makeClient(host, port)) {
            runTickAgain();
        }
        return;
    }
    // A name is looked up without holding the loop; the tick goes on with the answer.
    const bool extra = inExtraTick_;
    hostLookup_ =
        network_.lookUpHostName(*host, [this, port, extra](const std::optional<QString>& address) {
            hostLookedUp(address, port, extra);
        });
}

bool LinkSupervisor::makeClient(const std::optional<QString>& host, int32_t port) {
    bcvServer_ = SocketClient::clientWithHost(network_, runLoop_, host, port, this);
    if (bcvServer_) {
        bcvServer_->setConnectionTimeout(link_constants::kConnectionTimeout);
    }
    return static_cast<bool>(bcvServer_);
}

void LinkSupervisor::hostLookedUp(const std::optional<QString>& address, int32_t port, bool extra) {
    // The lookup has told its answer and touches nothing of itself after.
    hostLookup_.reset();
    endAttempt();
    // A name that does not resolve makes no client: the next tick tries again.
    if (!address || !handler_.listenerWanted() || bcvServer_ || !makeClient(address, port)) {
        return;
    }
    inExtraTick_ = extra;
    runTickAgain();
    inExtraTick_ = false;
}

void LinkSupervisor::connectToCorvane() {
    const SettingsSnapshot& prefs = handler_.appPrefs();
    log(QStringLiteral("Try to connect to Corvane at %1:%2")
            .arg(settings::readText(prefs, keys::kBcvHost).value_or(QStringLiteral("(null)")),
                 QString::number(settings::readInt(prefs, keys::kBcvPort))));
    if (bcvServer_->isConnected()) {
        bcvServer_->disconnect();
    }
    // The connect waits on the run loop, which serves everything else meanwhile.
    const bool extra = inExtraTick_;
    bcvServer_->connect([this, extra](ConnectResult result) { connectFinished(result, extra); });
}

void LinkSupervisor::connectFinished(ConnectResult result, bool extra) {
    if (result == ConnectResult::Connected) {
        log(QStringLiteral("Successfully connected to Corvane!"));
        handler_.setCorvaneStatus(LinkStatus::Connected);
        authCounter_ = 0;
        inExtraTick_ = extra;
        runTickAgain();
        inExtraTick_ = false;
        endAttempt();
        return;
    }
    logError(QStringLiteral("Could not connect to Corvane: error %1. Will try again...")
                 .arg(static_cast<int32_t>(result)));
    handler_.setCorvaneStatus(LinkStatus::Lost);
    if (!extra && ++authCounter_ >= link_constants::kFailedConnectionLimit) {
        log(QStringLiteral("Corvane not available for 30 minutes! Shutting down the Server!"));
        // Tears the link down, the client included, before it returns.
        handler_.giveUp(GiveUpReason::CorvaneUnreachable);
    }
    endAttempt();
}

void LinkSupervisor::endAttempt() {
    lastAttemptEnd_ = runLoop_.now();
    if (const std::function<void()> handler = attemptEnded_) {
        handler();
    }
}

void LinkSupervisor::authenticate() {
    startAuthTimer(kAuthKind, false);
    if (inExtraTick_) {
        uncountedAuthTimers_.push_back(commTimeout_);
    }
    log(QStringLiteral("Try to authenticate..."));
    const QString key =
        settings::readText(handler_.appPrefs(), keys::kBcvGatewayKey).value_or(QString());
    if (!bcvServer_->sendString(key + QChar(u'\0'))) {
        logError(
            QStringLiteral("Could not send authentication message! Assuming something's "
                           "wrong with the connection..."));
    }
}

void LinkSupervisor::ping() {
    if (!pingMessageSent_) {
        log(
            QStringLiteral("Connected to Corvane and already authenticated. Sending ping to keep "
                           "connection opened."));
        pingMessageSent_ = true;
    }
    startAuthTimer(kPingKind, true);
    if (!bcvServer_->sendString(kPingRequest)) {
        logError(QStringLiteral(
            "Could not send ping! Assuming something's wrong with the connection..."));
    }
}

void LinkSupervisor::startAuthTimer(const QString& kind, bool repeats) {
    awaitingAnswer_ = true;
    authCounter_ = 0;
    // A previous answer timer keeps its schedule and ends itself by the rules of its tick.
    commTimeout_ = runLoop_.scheduleTimer(
        link_constants::kAnswerTimeout, [this](platform::Timer& timer) { authTimeoutTick(timer); },
        QVariant(kind), repeats);
}

bool LinkSupervisor::countsTowardGiveUp(const platform::Timer& authTimer) {
    return std::erase_if(uncountedAuthTimers_,
                         [&authTimer](const std::shared_ptr<platform::Timer>& uncounted) {
                             return uncounted.get() == &authTimer;
                         }) == 0;
}

void LinkSupervisor::authTimeoutTick(platform::Timer& timer) {
    // A one-shot answer timer fires once: whether it counts is decided now or never.
    const bool counts = countsTowardGiveUp(timer);
    const LinkStatus link = handler_.currentCVStatus();
    // Unauthorized is a connected link whose key went unanswered: its requests go on as they
    // did while it was connected.
    if (!awaitingAnswer_ || (link != LinkStatus::Connected && link != LinkStatus::Authorized &&
                             link != LinkStatus::Unauthorized)) {
        authCounter_ = 0;
        timer.invalidate();
        return;
    }
    ++authCounter_;
    const QString kind = timer.userInfo().toString();
    if (kind == kAuthKind) {
        log(
            QStringLiteral("Remote host did not proper answer our authentication request. We "
                           "will try it again..."));
        if (counts) {
            ++unansweredAuthRequests_;
        }
        // Whoever looks at the link learns that the key is the likely fault; the Corvane sees
        // nothing of it, and the next tick asks again as before.
        if (link == LinkStatus::Connected) {
            handler_.setCorvaneStatus(LinkStatus::Unauthorized);
        }
        if (unansweredAuthRequests_ >= link_constants::kUnansweredAuthenticationLimit) {
            log(QStringLiteral("Could not authenticate for 30 minutes! Shutting down the Server!"));
            unansweredAuthRequests_ = 0;
            authCounter_ = 0;
            // Tears the link down, the client and this answer timer included: touch nothing
            // after.
            handler_.giveUp(GiveUpReason::NotSignedIn);
            return;
        }
    } else if (kind == kPingKind) {
        log(QStringLiteral(
            "Remote host did not proper answer our ping request. We will try it again..."));
        if (authCounter_ >= link_constants::kUnansweredPingLimit) {
            handler_.setCorvaneStatus(LinkStatus::Lost);
            authCounter_ = 0;
        }
    } else {
        log(QStringLiteral("Something went wrong here: auth timout with no request!"));
    }
}

void LinkSupervisor::didReceiveMessage(const std::optional<QString>& message, const QByteArray&,
                                       ClientConnection&) {
    const QString text = message.value_or(QString());
    if (!handler_.listenerWanted() || text.size() < link_constants::kShortestAnswer ||
        !awaitingAnswer_ || !commTimeout_ || !commTimeout_->userInfo().isValid()) {
        return;
    }
    // Held here, as running it may let a newer request replace it.
    const std::shared_ptr<platform::Timer> answerTimer = commTimeout_;
    const QString kind = answerTimer->userInfo().toString();
    if (text.startsWith(kAuthAccepted)) {
        if (kind == kAuthKind) {
            awaitingAnswer_ = false;
            answerTimer->fire();
            unansweredAuthRequests_ = 0;
            log(QStringLiteral("Corvane did accept authentication request."));
            handler_.setCorvaneStatus(LinkStatus::Authorized);
        }
        return;
    }
    if (text.startsWith(kPingAnswer) && kind == kPingKind) {
        awaitingAnswer_ = false;
        answerTimer->fire();
        if (handler_.currentCVStatus() != LinkStatus::Authorized) {
            handler_.setCorvaneStatus(LinkStatus::Authorized);
        }
    }
}

void LinkSupervisor::connectionDidClose(SocketClient&) {
    handler_.setCorvaneStatus(LinkStatus::Lost);
}

bool LinkSupervisor::cvIsConnected() const {
    return bcvServer_ && bcvServer_->isConnected();
}

}  // namespace pellora::server
