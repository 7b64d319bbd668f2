/*
 * Turns listener and link statuses and the ends of script runs into desktop notices, and takes a
 * notice back when its cause is over. The server status sets listenerWanted_, without which link
 * statuses raise no notice. Losing an authorized link starts a timer that leads to
 * linkDownTooLong(), a refused key goes to keyRefused(), and a new sign-in cancels both and
 * answers a standing notice through signedInAgain(). The shown flags and start times shared by
 * these methods decide what is shown, refreshed or withdrawn.
 */
#include "server/notices/DesktopNotices.h"

#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "platform/Log.h"
#include "platform/ProcessLauncher.h"

#include <QFile>
#include <QFileInfo>

#include <string.h>

namespace pellora::server {

namespace {

using platform::DesktopNotice;
using Urgency = platform::DesktopNotice::Urgency;

// Under the desktop notification standard the key "default" stands for a click on the notice
// itself, the other key for a button. problem() offers both, and both open the settings.
const QString kOpenSettingsKey = QStringLiteral("settings");
const QString kClickKey = QStringLiteral("default");

DesktopNotice problem(const QString& summary, const QString& body, const QString& icon,
                      Urgency urgency) {
    const QString openSettings = QStringLiteral("Open settings");
    return {summary,
            body,
            icon,
            urgency,
            {{kClickKey, openSettings}, {kOpenSettingsKey, openSettings}}};
}

// Cuts off the started minute: 119 s gives 1, and 59 s gives 0, for which keyRefused() has a text
// of its own.
int wholeMinutes(platform::Duration length) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(length).count());
}

QString minutes(int count) {
    return count == 1 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(count);
}

// A kind of end not listed here counts as no failure, as does an exit with status 0.
bool failed(const platform::ProcessEnd& end) {
    using Kind = platform::ProcessEnd::Kind;
    return end.kind == Kind::KilledBySignal || end.kind == Kind::NotStarted ||
           (end.kind == Kind::Exited && end.code != 0);
}

QString howItFailed(const platform::ProcessEnd& end) {
    using Kind = platform::ProcessEnd::Kind;
    switch (end.kind) {
        case Kind::KilledBySignal: {
            // The C library gives the name without its prefix, "KILL" for 9, hence the SIG in the
            // text; for a number it does not know it gives null.
            const char* name = sigabbrev_np(end.code);
            return QStringLiteral("was ended by signal %1 (SIG%2)")
                .arg(end.code)
                .arg(QLatin1String(name != nullptr ? name : "unknown"));
        }
        case Kind::NotStarted:
            return QStringLiteral("could not be started: %1").arg(end.error);
        default:
            return QStringLiteral("ended with status %1").arg(end.code);
    }
}

}  // namespace

DesktopNotices::DesktopNotices(ServerHandler& handler, platform::RunLoop& runLoop,
                               platform::DesktopNotifier& notifier,
                               platform::ProcessLauncher& launcher, QString settingsProgram,
                               std::shared_ptr<const platform::ProcessEnvironment> environment)
    : handler_(handler),
      runLoop_(runLoop),
      notifier_(notifier),
      launcher_(launcher),
      settingsProgram_(std::move(settingsProgram)),
      environment_(std::move(environment)),
      statusEnrolment_(handler.enrolObserver(*this)) {
    // The notifier is not owned and this handler holds `this`, so the destructor has to take it
    // out again.
    notifier_.setActionHandler([this](const QString&, const QString& key) {
        if (key == kClickKey || key == kOpenSettingsKey) {
            openSettings();
        }
    });
}

DesktopNotices::~DesktopNotices() {
    notifier_.setActionHandler({});
    if (downTimer_) {
        downTimer_->invalidate();
    }
}

QString DesktopNotices::corvane() const {
    // Read anew for each notice, so the text names the host stored at that moment.
    const std::optional<QString> host = settings::readText(handler_.appPrefs(), keys::kBcvHost);
    return host && !host->isEmpty() ? QStringLiteral("the Corvane at %1").arg(*host)
                                    : QStringLiteral("the Corvane");
}

void DesktopNotices::show(const QString& kind, const DesktopNotice& notice) {
    handler_.writeToLog(QStringLiteral("Desktop notice: %1").arg(notice.summary), QString());
    notifier_.show(kind, notice);
}

void DesktopNotices::withdraw(const QString& kind) {
    notifier_.withdraw(kind);
}

void DesktopNotices::serverStatusAssigned(ServerStatus value) {
    // Starting already counts as wanted, so link statuses are followed from then on. The failure
    // notices wait for Started, since a start can still fail.
    listenerWanted_ = value == ServerStatus::Starting || value == ServerStatus::Started;
    if (value == ServerStatus::Started) {
        // The listener runs: whatever kept it from running is over.
        if (startFailedShown_) {
            startFailedShown_ = false;
            withdraw(kStartFailed);
        }
        if (gaveUpShown_) {
            gaveUpShown_ = false;
            withdraw(kGaveUp);
        }
    }
    if (!listenerWanted_) {
        linkNoLongerWatched();
    }
}

void DesktopNotices::linkNoLongerWatched() {
    // Without the listener there is no link to keep: its notices no longer apply.
    if (downTimer_) {
        downTimer_->invalidate();
        downTimer_.reset();
    }
    // With both start times cleared, a later outage or refusal counts from zero.
    downSince_.reset();
    keyRefusedSince_.reset();
    for (auto [kind, standing] : {std::pair{kKeyRefused, &keyNotice_}, {kLinkDown, &linkNotice_}}) {
        if (standing->shown) {
            standing->shown = false;
            withdraw(kind);
        }
    }
}

void DesktopNotices::linkStatusAssigned(LinkStatus value) {
    const bool wasUp = link_ == LinkStatus::Authorized;
    link_ = value;
    // link_ was stored before this check, so that wasUp is right for the first status after the
    // listener is wanted again.
    if (!listenerWanted_) {
        return;
    }
    if (value == LinkStatus::Authorized) {
        if (downTimer_) {
            downTimer_->invalidate();
            downTimer_.reset();
        }
        downSince_.reset();
        keyRefusedSince_.reset();
        signedInAgain();
        return;
    }
    if (value == LinkStatus::Unauthorized) {
        keyRefused();
        return;
    }
    if (wasUp) {
        // Set on the step down from Authorized alone. Further statuses while the link is down
        // leave it, so a link lost at 10:00 that changes status at 10:04 still counts from 10:00.
        downSince_ = runLoop_.now();
        downTimer_ = runLoop_.scheduleTimer(
            kLinkDownNoticeAfter, [this](platform::Timer&) { linkDownTooLong(); }, QVariant(),
            false);
    } else if (linkNotice_.shown && runLoop_.now() - linkNotice_.shownAt >= kRefreshAfter) {
        // A standing notice is renewed so that its number of minutes keeps up, at the earliest
        // kRefreshAfter after it was last shown.
        linkDownTooLong();
    }
}

void DesktopNotices::keyRefused() {
    const platform::TimePoint now = runLoop_.now();
    // Keeps the time of the first refusal. Other failures in between do not clear it; a sign-in or
    // a listener no longer wanted does.
    if (!keyRefusedSince_) {
        keyRefusedSince_ = now;
    }
    if (keyNotice_.shown && now - keyNotice_.shownAt < kRefreshAfter) {
        return;
    }
    // The first refusal gives 0 and the text without a length. If a notice is due again 7 min 30 s
    // later, this gives 7 and the text says "7 minutes".
    const int refusedFor = wholeMinutes(now - *keyRefusedSince_);
    const QString body =
        refusedFor == 0 ? QStringLiteral(
                              "Pellora is connected to %1, but the Corvane does not accept the "
                              "gateway key. Check the key in Pellora's settings.")
                              .arg(corvane())
                        : QStringLiteral(
                              "Pellora is connected to %1, but the Corvane has not accepted the "
                              "gateway key for %2. Check the key in Pellora's settings.")
                              .arg(corvane(), minutes(refusedFor));
    showLinkNotice(kKeyRefused, keyNotice_,
                   problem(QStringLiteral("The Corvane does not accept the gateway key"), body,
                           QStringLiteral("dialog-password"), Urgency::Normal));
    // The refused key says why the link is not up.
    if (linkNotice_.shown) {
        linkNotice_.shown = false;
        withdraw(kLinkDown);
    }
}

void DesktopNotices::linkDownTooLong() {
    // The state may have moved on since the timer was set, so it is checked again. A standing key
    // notice comes first, as it already explains why the link is not up.
    if (!listenerWanted_ || link_ == LinkStatus::Authorized || !downSince_ || keyNotice_.shown) {
        return;
    }
    const QString body = QStringLiteral(
                             "Pellora has not been signed in at %1 for %2. Is the Corvane on and "
                             "this computer on its network?")
                             .arg(corvane(), minutes(wholeMinutes(runLoop_.now() - *downSince_)));
    showLinkNotice(kLinkDown, linkNotice_,
                   problem(QStringLiteral("The link to the Corvane is down"), body,
                           QStringLiteral("network-offline"), Urgency::Normal));
}

void DesktopNotices::showLinkNotice(const QString& kind, Standing& standing,
                                    const DesktopNotice& notice) {
    // A "signed in again" notice no longer holds once there is new trouble. Under the same kind
    // the new notice takes its place; under the other kind it has to be withdrawn.
    if (!signedInAgainIn_.isEmpty() && signedInAgainIn_ != kind) {
        withdraw(signedInAgainIn_);
    }
    signedInAgainIn_.clear();
    show(kind, notice);
    standing = {true, runLoop_.now()};
}

void DesktopNotices::signedInAgain() {
    // An interruption too short to raise a notice ends without one as well.
    if (!keyNotice_.shown && !linkNotice_.shown) {
        return;
    }
    // In the place of the notice it answers; the other one goes.
    const QString place = keyNotice_.shown ? kKeyRefused : kLinkDown;
    if (keyNotice_.shown && linkNotice_.shown) {
        withdraw(kLinkDown);
    }
    // Cleared so that the next refusal is shown at once instead of being held back by
    // kRefreshAfter.
    keyNotice_.shown = false;
    linkNotice_.shown = false;
    show(place, {QStringLiteral("Signed in at the Corvane again"),
                 QStringLiteral("Pellora's link to %1 works again.").arg(corvane()),
                 QStringLiteral("network-transmit-receive"),
                 Urgency::Low,
                 {}});
    signedInAgainIn_ = place;
}

void DesktopNotices::listenerDidNotStart(const QString& reason) {
    // The reason is put in front of a complete sentence, so it has to be a sentence with its own
    // full stop.
    show(kStartFailed,
         problem(QStringLiteral("Pellora's listener could not start"),
                 QStringLiteral("%1 Pellora accepts no script commands until its listener "
                                "starts.")
                     .arg(reason),
                 QStringLiteral("dialog-error"), Urgency::Critical));
    startFailedShown_ = true;
}

void DesktopNotices::listenerGaveUp(GiveUpReason reason) {
    const QString why =
        reason == GiveUpReason::CorvaneUnreachable
            ? QStringLiteral("%1 could not be reached for 30 minutes").arg(corvane())
            : QStringLiteral("%1 did not accept the gateway key for 30 minutes").arg(corvane());
    // Both texts start with corvane(), which begins in lower case, so the first letter is raised
    // here: "the Corvane at ..." becomes "The Corvane at ...". They are not empty, so at(0) is
    // valid.
    show(kGaveUp,
         problem(QStringLiteral("Pellora stopped its listener"),
                 QStringLiteral("%1, so Pellora accepts no script commands until its listener is "
                                "started again in Pellora's settings.")
                     .arg(why.at(0).toUpper() + why.mid(1)),
                 QStringLiteral("dialog-error"), Urgency::Critical));
    gaveUpShown_ = true;
}

void DesktopNotices::runEnded(const EndedRun& run) {
    if (!settings::readBool(handler_.appPrefs(), keys::kBplNotifyScriptFailures)) {
        return;
    }
    // One failed script is remembered, the latest. If A fails and then B, the notice names B: a
    // good run of A changes nothing, a good run of B withdraws it.
    if (!failed(run.end)) {
        // The script the notice names works again.
        if (!failedScript_.isEmpty() && run.script == failedScript_) {
            failedScript_.clear();
            withdraw(kScriptFailed);
        }
        return;
    }
    // The decoded text is for display. Scripts are compared by their bytes, which also tells apart
    // names that are not valid UTF-8.
    const QString script = QString::fromUtf8(run.script);
    show(kScriptFailed,
         problem(QStringLiteral("The script %1 failed").arg(QFileInfo(script).fileName()),
                 QStringLiteral("%1 %2.").arg(script, howItFailed(run.end)),
                 QStringLiteral("dialog-warning"), Urgency::Normal));
    // Keeps a copy of its own, since the name is needed after this run's record is gone.
    failedScript_ = run.script.toByteArray();
}

void DesktopNotices::openSettings() {
    const QByteArray program = QFile::encodeName(settingsProgram_);
    const platform::Status started =
        launcher_.launch({.program = program, .environment = environment_}, {});
    // A failed launch leaves a line in the log and raises no notice.
    if (!started.ok()) {
        handler_.writeToLog(QStringLiteral("Could not open the settings window %1: %2")
                                .arg(settingsProgram_, started.error()),
                            QStringLiteral("error"));
    }
}

}  // namespace pellora::server
