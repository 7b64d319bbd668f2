/*
 * Turns system sleep, waking and network changes into closings of the Corvane link and extra
 * keepalive ticks. Going to sleep closes the link; waking, or losing the link's own address,
 * closes it and ticks at once. A gained network goes through tickWhenSpaced, which may put the
 * tick off, and a change seen during a lookup or connect is remembered until that ends.
 */
#include "server/link/LinkWakeup.h"

#include <algorithm>
#include <utility>

namespace pellora::server {

LinkWakeup::LinkWakeup(ServerHandler& handler, LinkSupervisor& link, platform::RunLoop& runLoop,
                       platform::SleepWatch* sleepWatch, platform::NetworkWatch* networkWatch)
    : handler_(handler),
      link_(link),
      runLoop_(runLoop),
      sleepWatch_(sleepWatch),
      networkWatch_(networkWatch) {
    if (sleepWatch_ != nullptr) {
        sleepWatch_->watch([this] { willSleep(); }, [this] { didWake(); });
    }
    if (networkWatch_ != nullptr) {
        networkWatch_->watch([this] { networkGained(); });
        networkWatch_->watchLostAddresses(
            [this](const QStringList& addresses) { addressesLost(addresses); });
    }
    link_.setAttemptEndHandler([this] { attemptEnded(); });
}

// The registered callbacks capture this object, so empty ones replace them and a pending timer is
// ended. The link and any watches given must still exist here.
LinkWakeup::~LinkWakeup() {
    if (sleepWatch_ != nullptr) {
        sleepWatch_->watch({}, {});
    }
    if (networkWatch_ != nullptr) {
        networkWatch_->watch({});
        networkWatch_->watchLostAddresses({});
    }
    link_.setAttemptEndHandler({});
    if (deferredTick_) {
        deferredTick_->invalidate();
    }
}

void LinkWakeup::log(const QString& text) {
    handler_.writeToLog(text, QString());
}

void LinkWakeup::willSleep() {
    log(QStringLiteral("System is going to sleep."));
    asleep_ = true;
    if (deferredTick_) {
        deferredTick_->invalidate();
        deferredTick_.reset();
    }
    link_.closeLink();
}

void LinkWakeup::didWake() {
    log(QStringLiteral("System woke up."));
    // Cleared before the listener check, or network changes would stay ignored if the listener
    // were started after the wake.
    asleep_ = false;
    if (!handler_.listenerWanted()) {
        return;
    }
    // A connection made in the moments before the sleep began may be dead by now.
    link_.closeLink();
    extraTickNow();
}

void LinkWakeup::networkGained() {
    // Nothing is to reconnect while the system goes to sleep; waking ticks anyway.
    if (asleep_ || !handler_.listenerWanted() || deferredTick_) {
        return;
    }
    // A keepalive tick during a lookup or connect returns without effect, so the change is kept
    // for attemptEnded.
    if (link_.attemptUnderWay()) {
        changedDuringAttempt_ = true;
        return;
    }
    tickWhenSpaced();
}

void LinkWakeup::addressesLost(const QStringList& addresses) {
    if (asleep_ || !handler_.listenerWanted() || !link_.usesAnyOf(addresses)) {
        return;
    }
    // The connection can never deliver again: a new one, from an address the system has.
    log(QStringLiteral("The Corvane link's address is gone, connecting anew..."));
    link_.closeLink();
    extraTickNow();
}

void LinkWakeup::attemptEnded() {
    // The exchange clears the mark even when another condition then declines the tick. The link
    // stamps the attempt's end before calling here, so tickWhenSpaced finds nearly the whole
    // interval left.
    if (!std::exchange(changedDuringAttempt_, false) || asleep_ || !handler_.listenerWanted() ||
        deferredTick_) {
        return;
    }
    tickWhenSpaced();
}

void LinkWakeup::tickWhenSpaced() {
    const platform::TimePoint now = runLoop_.now();
    platform::Duration wait = platform::Duration::zero();
    // The more recent event decides: were the interval 10 s, an extra tick 8 s ago and an attempt
    // ended 3 s ago would leave 2 s and 7 s, so the wait is 7 s.
    for (const std::optional<platform::TimePoint>& last :
         {lastExtraTick_, link_.lastAttemptEnd()}) {
        if (last) {
            wait = std::max(wait, wakeup_constants::kShortestExtraTickInterval - (now - *last));
        }
    }
    if (wait <= platform::Duration::zero()) {
        log(QStringLiteral("Network changed, checking the Corvane link..."));
        extraTickNow();
        return;
    }
    // The last change of a burst must still be looked at: it may be the one that works.
    deferredTick_ = runLoop_.scheduleTimer(
        wait,
        [this](platform::Timer&) {
            // Emptied first, since networkGained and attemptEnded return early while a deferred
            // tick is set.
            deferredTick_.reset();
            if (asleep_ || !handler_.listenerWanted()) {
                return;
            }
            if (link_.attemptUnderWay()) {
                changedDuringAttempt_ = true;
                return;
            }
            // The wait is worked out afresh, as an extra tick or an attempt may have come in
            // between.
            tickWhenSpaced();
        },
        QVariant(), false);
}

void LinkWakeup::extraTickNow() {
    lastExtraTick_ = runLoop_.now();
    link_.extraTick();
}

}  // namespace pellora::server
