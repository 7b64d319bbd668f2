#include "server/link/LinkWakeup.h"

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
    }
}

LinkWakeup::~LinkWakeup() {
    if (sleepWatch_ != nullptr) {
        sleepWatch_->watch({}, {});
    }
    if (networkWatch_ != nullptr) {
        networkWatch_->watch({});
    }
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
    const platform::Duration sinceLast = lastExtraTick_
                                             ? runLoop_.now() - *lastExtraTick_
                                             : wakeup_constants::kShortestExtraTickInterval;
    if (sinceLast >= wakeup_constants::kShortestExtraTickInterval) {
        log(QStringLiteral("Network changed, checking the Corvane link..."));
        extraTickNow();
        return;
    }
    // The last change of a burst must still be looked at: it may be the one that works.
    deferredTick_ = runLoop_.scheduleTimer(
        wakeup_constants::kShortestExtraTickInterval - sinceLast,
        [this](platform::Timer&) {
            deferredTick_.reset();
            if (!asleep_ && handler_.listenerWanted()) {
                log(QStringLiteral("Network changed, checking the Corvane link..."));
                extraTickNow();
            }
        },
        QVariant(), false);
}

void LinkWakeup::extraTickNow() {
    lastExtraTick_ = runLoop_.now();
    link_.extraTick();
}

}  // namespace pellora::server
