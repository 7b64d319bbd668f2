#pragma once

// Keeps the link to the Corvane while the listener runs: a 30 s keepalive tick connects,
// authenticates with the gateway key or pings, and a 5 s answer timer waits for each answer.
// A key request that goes unanswered makes a connected link unauthorized (the key is the
// likely fault) until the Corvane accepts one; the requests themselves go on unchanged.

#include "platform/Ipv4Network.h"
#include "platform/RunLoop.h"
#include "server/core/ServerHandler.h"
#include "server/link/SocketClient.h"

#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pellora::server {

namespace link_constants {
inline constexpr std::chrono::seconds kKeepalivePeriod{30};
inline constexpr std::chrono::seconds kFirstTickDelay{2};
inline constexpr std::chrono::seconds kConnectionTimeout{5};
inline constexpr std::chrono::seconds kAnswerTimeout{5};
inline constexpr int32_t kUnansweredPingLimit = 5;
inline constexpr int32_t kFailedConnectionLimit = 60;
// Consecutive unanswered authentication requests before the listener is stopped: one
// request per keepalive tick makes about 30 minutes.
inline constexpr int32_t kUnansweredAuthenticationLimit = 60;
inline constexpr qsizetype kShortestAnswer = 3;
}  // namespace link_constants

class LinkSupervisor final : public KeepaliveControl, public SocketClientDelegate {
public:
    // All three must outlive the supervisor, which enrols with the controller as it is made.
    LinkSupervisor(ServerHandler& handler, platform::RunLoop& runLoop,
                   platform::Ipv4Network& network);
    ~LinkSupervisor() override;
    LinkSupervisor(const LinkSupervisor&) = delete;
    LinkSupervisor& operator=(const LinkSupervisor&) = delete;

    void scheduleKeepalive() override;
    void fireKeepalive() override;

    // Closes the connection, as a stop does ("Disconnect from Corvane.", link status 16), but
    // keeps the client and the keepalive timer. Does nothing while not connected.
    void closeLink();
    // Runs the keepalive tick at once, outside its 30 s schedule, while the listener is wanted.
    // Its failed connects and unanswered authentication requests do not count toward the
    // give-ups, which stay at about 30 minutes of regular ticks.
    void extraTick();
    // Whether the connection's own address is among `addresses`.
    bool usesAnyOf(const QStringList& addresses) const;

    // A host-name lookup or a connect is under way; the tick goes on when it ends.
    bool attemptUnderWay() const;
    // When the last lookup or connect ended, on the loop's clock.
    std::optional<platform::TimePoint> lastAttemptEnd() const { return lastAttemptEnd_; }
    // Called each time a lookup or connect ends.
    void setAttemptEndHandler(std::function<void()> handler) { attemptEnded_ = std::move(handler); }

    void bcvTimerTick(platform::Timer& timer);
    void startAuthTimer(const QString& kind, bool repeats);
    void authTimeoutTick(platform::Timer& timer);
    void didReceiveMessage(const std::optional<QString>& message, const QByteArray& data,
                           ClientConnection& connection) override;
    void connectionDidClose(SocketClient& client) override;
    bool cvIsConnected() const;

    int32_t authCounter() const { return authCounter_; }
    int32_t unansweredAuthRequests() const { return unansweredAuthRequests_; }
    bool awaitingAnswer() const { return awaitingAnswer_; }
    bool pingMessageSent() const { return pingMessageSent_; }
    SocketClient* bcvServer() const { return bcvServer_.get(); }
    const std::shared_ptr<platform::Timer>& bcvTimer() const { return bcvTimer_; }
    const std::shared_ptr<platform::Timer>& commTimeout() const { return commTimeout_; }

private:
    void runTickAgain();
    void allocate();
    bool makeClient(const std::optional<QString>& host, int32_t port);
    void hostLookedUp(const std::optional<QString>& address, int32_t port, bool extra);
    void connectToCorvane();
    void connectFinished(ConnectResult result, bool extra);
    void endAttempt();
    void authenticate();
    void ping();
    bool countsTowardGiveUp(const platform::Timer& authTimer);
    void log(const QString& text);
    void logError(const QString& text);

    ServerHandler& handler_;
    platform::RunLoop& runLoop_;
    platform::Ipv4Network& network_;

    std::shared_ptr<platform::Timer> bcvTimer_;
    std::shared_ptr<platform::Timer> commTimeout_;
    bool pingMessageSent_ = false;
    int32_t authCounter_ = 0;
    // Answer timeouts of authentication requests since the last accepted one (or the start).
    int32_t unansweredAuthRequests_ = 0;
    bool awaitingAnswer_ = false;
    bool inExtraTick_ = false;
    // Answer timers of authentication requests sent by extra ticks, until they fire.
    std::vector<std::shared_ptr<platform::Timer>> uncountedAuthTimers_;
    std::unique_ptr<SocketClient> bcvServer_;
    std::unique_ptr<platform::HostLookup> hostLookup_;
    std::optional<platform::TimePoint> lastAttemptEnd_;
    std::function<void()> attemptEnded_;
    // Last: the controller stops reaching this supervisor before anything else of it goes.
    platform::Subscription enrolment_;
};

}  // namespace pellora::server
