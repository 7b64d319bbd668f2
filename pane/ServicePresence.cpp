/*
 * Keeps track of whether the service is there, starts it by itself at most once, and tells the
 * delegate what changes. The service counts as present when its bus name is held or a message from
 * it is noted. running_ and starting_ describe the moment, seen_ and checked_ limit the automatic
 * start, and starts_ numbers the attempts so that an answer to an older one is dropped.
 */
#include "pane/ServicePresence.h"

#include "common/ControlWords.h"
#include "platform/Log.h"
#include "platform/NameWatch.h"
#include "platform/RunLoop.h"
#include "platform/ServiceManager.h"

namespace pellora::pane {

ServicePresence::ServicePresence(const panehost::PaneFacilities& facilities, Delegate& delegate)
    : facilities_(facilities), delegate_(delegate) {}

void ServicePresence::begin() {
    running_ = false;
    nameWatch_ = facilities_.names.watchName(
        words::kServiceBusName, lifetime_.guard([this](bool held) { nameHeld(held); }));
    // Covers a name watch that has not answered by then. Whichever comes first makes the check,
    // and checked_ turns the other into a no-op.
    facilities_.runLoop.callLater(kFirstAnswerTime,
                                  lifetime_.guard([this] { checkIfServiceIsRunning(); }));
}

void ServicePresence::noteMessage() {
    serviceShowedUp();
}

// Once running_ is cleared here, a later report that the name is free finds wasRunning false, so
// it neither tells serviceGone nor asks how the service ended.
void ServicePresence::noteServiceEnded() {
    running_ = false;
}

void ServicePresence::nameHeld(bool held) {
    if (held) {
        // A name already held at the first report is no appearance; serviceAppeared is told only
        // after the name has been seen free.
        const bool again = nameSeenFree_;
        nameSeenFree_ = false;
        serviceShowedUp();
        if (again) {
            delegate_.serviceAppeared();
        }
        return;
    }
    nameSeenFree_ = true;
    const bool wasRunning = running_;
    running_ = false;
    if (wasRunning) {
        delegate_.serviceGone();
        // The delay leaves time for a restart: if the service is back or being started by then,
        // the question is dropped.
        facilities_.runLoop.callLater(kEndSettledTime,
                                      lifetime_.guard([this] { askHowTheServiceEnded(); }));
    }
    // Nobody held the name when the window opened: there is nothing to wait for. A service
    // that goes later is not brought back without the person asking.
    if (!checked_ && !seen_) {
        checkIfServiceIsRunning();
    }
}

void ServicePresence::askHowTheServiceEnded() {
    if (running_ || starting_) {
        return;
    }
    facilities_.services.readState(
        kServiceUnit,
        lifetime_.guard([this](const platform::Status& status, const platform::UnitState& state) {
            if (!status.ok()) {
                facilities_.log.write(
                    QStringLiteral("Could not ask how the Brisel Pellora service ended: %1")
                        .arg(status.error()));
                return;
            }
            // The flags are tested again because the service may have come back while the answer
            // was under way.
            if (state.failed() && !running_ && !starting_) {
                failed_ = true;
                facilities_.log.write(
                    QStringLiteral("Brisel Pellora service failed (%1) and is not restarted.")
                        .arg(state.result));
                delegate_.serviceFailed(state);
            }
        }));
}

void ServicePresence::serviceShowedUp() {
    running_ = true;
    failed_ = false;
    seen_ = true;
    starting_ = false;
}

void ServicePresence::checkIfServiceIsRunning() {
    if (checked_) {
        return;
    }
    // Set even when the service was already seen, so the one automatic start is used up either
    // way.
    checked_ = true;
    if (seen_) {
        return;
    }
    startService();
}

void ServicePresence::startService() {
    if (starting_) {
        return;
    }
    starting_ = true;
    // If attempt 1 ends in silence and attempt 2 begins, starts_ is 2, and a late answer that
    // carries 1 is ignored.
    const int start = ++starts_;
    facilities_.log.write(QStringLiteral("Brisel Pellora service not running, try to start..."));
    delegate_.serviceStartBegan();
    if (!failed_) {
        enableAndStart();
        return;
    }
    // A service given up after failing too often would be refused at once.
    failed_ = false;
    facilities_.services.resetFailed(
        kServiceUnit, lifetime_.guard([this, start](const platform::Status& reset) {
            if (start != starts_) {
                return;
            }
            // A failed reset is only logged, and the start is still tried.
            if (!reset.ok()) {
                facilities_.log.write(
                    QStringLiteral("Could not reset the failed Brisel Pellora service: %1")
                        .arg(reset.error()));
            }
            enableAndStart();
        }));
}

void ServicePresence::enableAndStart() {
    const int start = starts_;
    facilities_.services.enableAndStart(
        kServiceUnit, lifetime_.guard([this, start](const platform::Status& started) {
            if (start == starts_) {
                serviceStartFinished(started);
            }
        }));
}

void ServicePresence::serviceStartFinished(const platform::Status& started) {
    if (!started.ok()) {
        facilities_.log.write(
            QStringLiteral("Could not start Brisel Pellora service! The system says: %1")
                .arg(started.error()));
        // The service may have shown itself although the start call reports an error; then the
        // error is logged but the delegate is not told of a failure.
        if (!running_) {
            starting_ = false;
            delegate_.serviceStartFailed(started.error());
        }
        return;
    }
    const int start = starts_;
    // A successful start call does not yet prove presence. serviceShowedUp clears starting_, so
    // this timer reports silence only if neither the name nor a message came in time.
    facilities_.runLoop.callLater(kServiceAnswerTime, lifetime_.guard([this, start] {
        if (start == starts_ && starting_ && !running_) {
            starting_ = false;
            delegate_.serviceStartSilent();
        }
    }));
}

}  // namespace pellora::pane
