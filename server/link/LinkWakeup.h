#pragma once

// Brings the Corvane link back as soon as the system can reach the Corvane again: closes the
// link in order before the system sleeps, and runs the keepalive tick at once after waking and
// whenever the network gains an address or a route, at most once per 2 s.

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
// Shortest time between two extra ticks: a flapping network must not turn into a connect
// storm.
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

    bool asleep() const { return asleep_; }

private:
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
};

}  // namespace pellora::server
