#pragma once

// Brings the Corvane link back as soon as the system can reach the Corvane again: closes the
// link in order before the system sleeps, runs the keepalive tick at once after waking and
// whenever the network gains an address or a route (2 s at least after the previous such tick
// began and after the previous connect attempt ended), and drops the link and makes a new one
// at once when the address its connection uses goes away.

#include "platform/NetworkWatch.h"
#include "platform/RunLoop.h"
#include "platform/SleepWatch.h"
#include "server/core/ServerHandler.h"
#include "server/link/LinkSupervisor.h"

#include <chrono>
#include <memory>
#include <optional>

namespace pellora::server {

namespace wakeup_constants {
// Shortest time from one extra tick, and from the end of a connect attempt, to the next extra
// tick: a flapping network must not turn into a connect storm.
inline constexpr std::chrono::seconds kShortestExtraTickInterval{2};
}  // namespace wakeup_constants

class LinkWakeup final {
public:
    // Either watch may be absent: then its events simply never come. Everything given must
    // outlive this object.
    LinkWakeup(ServerHandler& handler, LinkSupervisor& link, platform::RunLoop& runLoop,
               platform::SleepWatch* sleepWatch, platform::NetworkWatch* networkWatch);
    ~LinkWakeup();
    LinkWakeup(const LinkWakeup&) = delete;
    LinkWakeup& operator=(const LinkWakeup&) = delete;

    void willSleep();
    void didWake();
    void networkGained();
    void addressesLost(const QStringList& addresses);

    bool asleep() const { return asleep_; }

private:
    // The extra tick now, or once 2 s have passed since the last one began and the last
    // attempt ended.
    void tickWhenSpaced();
    void attemptEnded();
    void extraTickNow();
    void log(const QString& text);

    ServerHandler& handler_;
    LinkSupervisor& link_;
    platform::RunLoop& runLoop_;
    platform::SleepWatch* sleepWatch_;
    platform::NetworkWatch* networkWatch_;
    bool asleep_ = false;
    std::optional<platform::TimePoint> lastExtraTick_;
    // The one tick that a burst of network changes left for later.
    std::shared_ptr<platform::Timer> deferredTick_;
    // The network changed while an attempt was under way: it is looked at once that ends.
    bool changedDuringAttempt_ = false;
};

}  // namespace pellora::server
