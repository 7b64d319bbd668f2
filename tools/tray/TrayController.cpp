/*
 * Keeps a small model of the service from three sources: status words on the notification channel,
 * whether the service's bus name is held, and reports of ended runs. The handlers update the
 * fields and emit changed(); state(), the texts and the run lines are worked out from those fields
 * when asked. A start or stop passes from toggleListener() through polkit's answer in authorized()
 * to a posted word, and then counts as pending until a finishing word, the loss of the name or a
 * timeout ends it. begin() has to be called after construction, since nothing is observed before
 * it.
 */
#include "tools/tray/TrayController.h"

#include "common/ControlWords.h"
#include "common/RunRecord.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLocale>

namespace pellora::tray {

// Stores references only, so the objects in `parts` must outlive the controller.
TrayController::TrayController(const Parts& parts, QString settingsProgram,
                               std::function<bool(const QString&)> startProgram)
    : runLoop_(parts.runLoop),
      log_(parts.log),
      domains_(parts.domains),
      authority_(parts.authority),
      notifications_(parts.notifications),
      names_(parts.names),
      runs_(parts.runs),
      settingsProgram_(std::move(settingsProgram)),
      startProgram_(std::move(startProgram)) {}

TrayController::~TrayController() {
    // The guarded callbacks capture `this` and answers may still be outstanding, so their lifetime
    // ends before the fields they use go away.
    lifetime_.end();
    // The timer's callback holds a bare `this` without the guard, so a pending timer has to be
    // invalidated here.
    if (requestTimer_) {
        requestTimer_->invalidate();
    }
}

void TrayController::begin() {
    // The observer is in place before the status is asked for below, so that the answer cannot
    // come unheard.
    serverMessages_ = notifications_.addObserver(
        words::kServerSender,
        [this](const platform::Notification& notification) { receivedNotification(notification); });
    serviceName_ =
        names_.watchName(words::kServiceBusName,
                         lifetime_.guard([this](bool running) { serviceOwnerChanged(running); }));
    // Until this is answered, listener_ and link_ are Unknown, and so is state() as long as the
    // name is held.
    post(words::kGetListenerStatus);
    endedRuns_ = runs_.follow({}, [this](const platform::RunReport& run) { runEnded(run); });
    askForRecentRuns();
}

void TrayController::askForRecentRuns() {
    runs_.listRecent(kShownRuns,
                     lifetime_.guard([this](const std::optional<platform::RunReports>& runs,
                                            const platform::RunsProblem&) {
                         if (!runs) {
                             return;  // the service is not there yet; asked again when it comes
                         }
                         // The answer is taken as oldest first and reversed. Assigning replaces
                         // what runEnded() added while the answer was awaited, so a run found in
                         // both is shown once.
                         recentRuns_.assign(runs->rbegin(), runs->rend());
                         // Cut after the reversal, so that the oldest go: of seven runs, the last
                         // two are dropped.
                         if (recentRuns_.size() > static_cast<size_t>(kShownRuns)) {
                             recentRuns_.resize(kShownRuns);
                         }
                         emit changed();
                     }));
}

// The list is never longer than kShownRuns before the insertion, so dropping one entry restores
// the limit: a sixth run pushes out the oldest of five.
void TrayController::runEnded(const platform::RunReport& run) {
    recentRuns_.insert(recentRuns_.begin(), run);
    if (recentRuns_.size() > static_cast<size_t>(kShownRuns)) {
        recentRuns_.pop_back();
    }
    emit changed();
}

QStringList TrayController::recentRuns() const {
    QStringList lines;
    for (const platform::RunReport& run : recentRuns_) {
        QString how;
        // The recorded end is tested before `signalled` and the code, so a run the service stopped
        // reads as "stopped" even if a signal ended its process.
        if (run.end == QLatin1String(runrecord::kEndStopped)) {
            how = tr("stopped");
        } else if (run.end == QLatin1String(runrecord::kEndTimedOut)) {
            how = tr("stopped at its time limit");
        } else if (run.end == QLatin1String(runrecord::kEndStillRunning)) {
            how = tr("ran on when the service stopped");
        } else if (run.end == QLatin1String(runrecord::kEndNotStarted)) {
            how = tr("could not start");
        } else if (run.signalled) {
            how = tr("ended by signal %1").arg(run.code);
        } else {
            // Reached when no special end and no signal applies: code 0 gives "succeeded", code 3
            // "failed with status 3".
            how = run.code == 0 ? tr("succeeded") : tr("failed with status %1").arg(run.code);
        }
        // One arg() call with three texts fills the places in a single pass, so a script named
        // "a%2.scpt" keeps its "%2". With three chained calls the time would land in the name.
        lines.append(
            tr("%1 at %2: %3")
                .arg(QFileInfo(run.script).fileName(),
                     QLocale().toString(QDateTime::fromMSecsSinceEpoch(run.startedMs).time(),
                                        QLocale::ShortFormat),
                     how));
    }
    return lines;
}

// Sent under kPaneSender, whereas begin() observes kServerSender.
void TrayController::post(const QString& word) {
    notifications_.post(
        {words::kNotificationName, words::kPaneSender, {{words::kMessageKey, word}}});
}

void TrayController::serviceOwnerChanged(bool running) {
    // serviceRunning_ starts out true, so a first report that the service runs is no return, and
    // the questions begin() has already asked are not repeated.
    const bool cameBack = running && !serviceRunning_;
    serviceRunning_ = running;
    if (!running) {
        // Whatever ended it, nothing it said last holds any more.
        listener_ = Listener::Unknown;
        link_ = Link::Unknown;
        // A request dies with the service: its timer goes, and the message about a missing answer
        // is not shown as well.
        requestAnswered();
    } else if (cameBack) {
        post(words::kGetListenerStatus);
        askForRecentRuns();
    }
    emit changed();
}

// Listener words leave link_ alone and link words leave listener_ alone; only kBothStopped,
// kServerDidExit and unrecognised words set both. The words for starting and stopping do not end a
// pending request, so a start that hangs halfway is still reported by the timer.
void TrayController::receivedNotification(const platform::Notification& notification) {
    if (notification.name != words::kNotificationName) {
        return;
    }
    const QString word = notification.userInfo.value(words::kMessageKey);
    if (word == words::kListenerIsStarting) {
        listener_ = Listener::Starting;
    } else if (word == words::kListenerDidStart) {
        listener_ = Listener::Started;
        requestAnswered();
    } else if (word == words::kListenerIsStopping) {
        listener_ = Listener::Stopping;
    } else if (word == words::kListenerDidStop) {
        listener_ = Listener::Stopped;
        requestAnswered();
    } else if (word == words::kBothStopped) {
        listener_ = Listener::Stopped;
        link_ = Link::Disconnected;
        requestAnswered();
    } else if (word == words::kCorvaneConnecting) {
        link_ = Link::Connecting;
    } else if (word == words::kCorvaneConnected) {
        link_ = Link::Connected;
    } else if (word == words::kCorvaneAuthorized) {
        link_ = Link::Authorized;
    } else if (word == words::kCorvaneUnauthorized) {
        link_ = Link::Unauthorized;
    } else if (word == words::kCorvaneDisconnected) {
        link_ = Link::Disconnected;
    } else if (word == words::kServerDidExit) {
        // serviceRunning_ stays as it is here; it follows the name watch alone.
        listener_ = Listener::Unknown;
        link_ = Link::Unknown;
        requestAnswered();
    } else {
        // After an unrecognised word the old status is no longer relied on, but a pending request
        // goes on waiting.
        listener_ = Listener::Unknown;
        link_ = Link::Unknown;
    }
    emit changed();
}

// The service comes first, then the listener; the link counts only once the listener is Started. A
// stopped listener with a disconnected link is therefore Stopped, not Trouble.
TrayState TrayController::state() const {
    if (!serviceRunning_) {
        return TrayState::ServiceNotRunning;
    }
    switch (listener_) {
        case Listener::Unknown:
            return TrayState::Unknown;
        case Listener::Starting:
        case Listener::Stopping:
            return TrayState::Busy;
        case Listener::Stopped:
            return TrayState::Stopped;
        case Listener::Started:
            break;
    }
    switch (link_) {
        case Link::Authorized:
            return TrayState::Working;
        case Link::Disconnected:
        case Link::Unauthorized:
            return TrayState::Trouble;
        // Covers Unknown, Connecting and Connected: a listener that has just started shows Busy
        // until the link is settled.
        default:
            return TrayState::Busy;
    }
}

QString TrayController::listenerText() const {
    if (!serviceRunning_) {
        return tr("The Pellora service is not running");
    }
    switch (listener_) {
        case Listener::Starting:
            return tr("Listener: starting");
        case Listener::Started:
            return tr("Listener: running, commands are accepted");
        case Listener::Stopping:
            return tr("Listener: stopping");
        case Listener::Stopped:
            return tr("Listener: stopped, commands are not accepted");
        default:
            return tr("Listener: not known yet");
    }
}

QString TrayController::linkText() const {
    if (!serviceRunning_) {
        return tr("Corvane link: down");
    }
    switch (link_) {
        case Link::Connecting:
            return tr("Corvane link: connecting");
        case Link::Connected:
            return tr("Corvane link: connected, not signed in yet");
        case Link::Authorized:
            return tr("Corvane link: signed in");
        case Link::Unauthorized:
            return tr("Corvane link: the Corvane does not accept the gateway key");
        case Link::Disconnected:
            return tr("Corvane link: not connected");
        default:
            return tr("Corvane link: not known yet");
    }
}

QString TrayController::listenerActionText() const {
    // Stopping keeps the "Stop" text, so that the entry does not flip to "Start" before the stop
    // is finished. Starting and Unknown show "Start", but disabled.
    return listener_ == Listener::Started || listener_ == Listener::Stopping
               ? tr("S&top listener")
               : tr("&Start listener");
}

// Enabled only in the two settled states and with neither a polkit question nor a request open,
// which keeps it to one request at a time.
bool TrayController::listenerActionEnabled() const {
    return serviceRunning_ && !authorizing_ && !requestTimer_ &&
           (listener_ == Listener::Started || listener_ == Listener::Stopped);
}

void TrayController::toggleListener() {
    // Tested again because the state may have changed since the menu was last refreshed.
    if (!listenerActionEnabled()) {
        return;
    }
    // The direction is fixed now and passed along, since listener_ may change while the person
    // authenticates.
    const bool start = listener_ == Listener::Stopped;
    // Set before the call: if the answer came within it, setting this afterwards would leave the
    // action disabled for good.
    authorizing_ = true;
    emit changed();
    authority_.checkAuthorization(
        kUnlockAction, true,
        lifetime_.guard([this, start](const auto& result) { authorized(start, result); }));
}

void TrayController::authorized(bool start, const platform::AuthorizationResult& result) {
    // Cleared before the outcome is looked at, so that a refusal makes the action available again
    // too.
    authorizing_ = false;
    using Outcome = platform::AuthorizationResult::Outcome;
    if (result.outcome != Outcome::Authorized) {
        const QString why = result.outcome == Outcome::NotAuthorized
                                ? tr("authentication was refused or cancelled.")
                                : tr("permission could not be asked for: %1").arg(result.problem);
        emit tell(start ? tr("The listener was not started: %1").arg(why)
                        : tr("The listener was not stopped: %1").arg(why));
        emit changed();
        return;
    }
    // A failed save is told to the person but does not hold back the request.
    rememberRunAtStart(start);
    post(start ? words::kStartListener : words::kStopListener);
    // A non-null requestTimer_ is also the mark of a pending request, which
    // listenerActionEnabled() reads; hence the reset when the time runs out. listener_ is not
    // changed then, as nothing new is known about it.
    requestTimer_ = runLoop_.scheduleTimer(
        kAnswerTime,
        [this, start](platform::Timer&) {
            requestTimer_.reset();
            emit tell(start ? tr("The Pellora service did not answer the start of its listener.")
                            : tr("The Pellora service did not answer the stop of its listener."));
            emit changed();
        },
        QVariant(), false);
    emit changed();
}

// Finding no timer is normal: the finishing words also come when this tray asked for nothing. The
// callers emit changed() themselves.
void TrayController::requestAnswered() {
    if (requestTimer_) {
        requestTimer_->invalidate();
        requestTimer_.reset();
    }
}

void TrayController::rememberRunAtStart(bool runAtStart) {
    // The other settings stay as they are; without any, the service's own defaults are written,
    // so that it finds its scripts folder (the gateway key is never stored here).
    QVariantMap domain =
        domains_.persistentDomain(keys::kDomainName).value_or(settings::serviceDefaults());
    // Also true when the key is missing, in which case the removal does nothing.
    if (domain.value(keys::kBcvGatewayKey).toString().isEmpty()) {
        domain.remove(keys::kBcvGatewayKey);
    }
    domain.insert(keys::kBplRunAtStart, runAtStart);
    // The whole map is written back, which is why it was read first and only one entry changed.
    const platform::Status written = domains_.setPersistentDomain(keys::kDomainName, domain);
    if (!written.ok()) {
        log_.write(QStringLiteral("Could not save BPL_RunAtStart in the settings: %1")
                       .arg(written.error()));
        emit tell(tr("The settings could not be saved, so the next session's service may not do "
                     "the same: %1")
                      .arg(written.error()));
    }
}

void TrayController::openSettings() {
    if (!startProgram_(settingsProgram_)) {
        log_.write(QStringLiteral("Could not start the settings window %1").arg(settingsProgram_));
        emit tell(tr("The settings window could not be started (%1).").arg(settingsProgram_));
    }
}

// Read afresh on each call, so a changed setting counts at once. Without a stored domain the
// service's defaults are searched; if the text cannot be read from the map used,
// defaultScriptsLocation() decides.
QString TrayController::scriptsFolder() const {
    const std::optional<QVariantMap> domain = domains_.persistentDomain(keys::kDomainName);
    return settings::readText(domain.value_or(settings::serviceDefaults()),
                              keys::kBplScriptsLocation)
        .value_or(settings::defaultScriptsLocation());
}

}  // namespace pellora::tray
