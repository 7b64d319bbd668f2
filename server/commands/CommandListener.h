#pragma once

// The TCP server for script commands: listens on BPL_Port, admits programs of this computer's
// own user and the Corvane (BCV_Host), reads their lines with each one's framing and hands
// every line to the script runner.
//
// Admission, for every accepted connection before anything is read: the peer's socket is
// looked up on this computer. A socket of this computer must belong to the service's own
// user, whatever its address (BCV_Host included); one whose owner can no longer be told is
// refused, never taken for root's. Then, as for a peer on another computer, the address
// decides: the connection's own address is a local program, BCV_Host is the Corvane, any
// other is refused.

#include "platform/AsyncSocket.h"
#include "platform/PeerSocket.h"
#include "server/commands/LogThrottle.h"
#include "server/core/ServerHandler.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

namespace pellora::server {

class ScriptRunner;

class CommandListener final : public ListenerControl, public platform::AsyncSocketDelegate {
public:
    // The socket whose own end is `source` and whose peer is `destination`, as this computer
    // knows it.
    using SocketOwnerLookup = std::function<platform::PeerSocket(
        const platform::SocketEndpoint& source, const platform::SocketEndpoint& destination)>;

    // Peers of this computer are admitted only when their socket belongs to `serviceUser`.
    CommandListener(ServerHandler& handler, platform::AsyncSocketFactory& sockets,
                    ScriptRunner& runner, SocketOwnerLookup socketOwner, uid_t serviceUser);
    ~CommandListener() override;

    void allocateListener() override;
    void releaseListener() override;
    // Binds the listening socket; `failure`, when given, receives what the system said.
    bool runListenerOnPort(uint16_t port, platform::SocketError* failure = nullptr);

    void acceptedConnection(platform::AsyncSocket& listening,
                            std::unique_ptr<platform::AsyncSocket> socket) override;
    void connectionReady(platform::AsyncSocket& socket, const QString& peerAddress,
                         uint16_t peerPort) override;
    void lineRead(platform::AsyncSocket& socket, const QByteArray& data, int64_t tag) override;
    void willDisconnect(platform::AsyncSocket& socket,
                        const std::optional<platform::SocketError>& error) override;
    void acceptPaused(platform::AsyncSocket& listening, const platform::SocketError& error,
                      std::chrono::nanoseconds retryAfter) override;

    bool listenerExists() const { return serverSockets_.has_value(); }
    // Length of the socket list: the number the next connection gets.
    uint32_t socketListLength() const;
    // Connections not yet closed.
    std::size_t openConnectionCount() const;
    // The port the listening socket is bound to, 0 without one.
    uint16_t boundPort() const;

    // Longest line a peer may send, terminator included; a longer one closes the connection.
    static constexpr qsizetype kMaxLineLength = 1024 * 1024;
    static constexpr std::chrono::seconds kCorvaneFirstLineTimeLimit{5};
    static constexpr std::chrono::seconds kCorvaneNextLineTimeLimit{2};
    // Refused connections logged per second, three lines each; the rest are counted.
    static constexpr int kRefusalsLoggedPerSecond = 10;
    // Failures to accept logged per second (accepting retries ten times a second).
    static constexpr int kAcceptFailuresLoggedPerSecond = 1;

private:
    // The socket list. Position 0 is the listening socket; connection n is the n-th accepted
    // since the listener started. A closed connection's socket is freed at once, but its
    // number is never given out again while the list exists.
    struct ServerSockets {
        ServerSockets() : length(0) {}
        std::unique_ptr<platform::AsyncSocket> listening;
        uint32_t length;
        std::unordered_map<platform::AsyncSocket*,
                           std::pair<uint32_t, std::unique_ptr<platform::AsyncSocket>>>
            connections;
    };

    uint32_t socketNumber(platform::AsyncSocket& socket) const;
    // Why the peer of `socket` may not send commands, or nothing when it may.
    std::optional<QString> refusalReason(platform::AsyncSocket& socket,
                                         const QString& peerAddress) const;
    void refuse(platform::AsyncSocket& socket, uint32_t number, const QString& peerAddress,
                uint16_t peerPort, const QString& reason);
    void queueRead(platform::AsyncSocket& socket, int64_t tag, bool firstLine);

    ServerHandler& handler_;
    platform::AsyncSocketFactory& sockets_;
    ScriptRunner& runner_;
    SocketOwnerLookup socketOwner_;
    uid_t serviceUser_;
    std::optional<ServerSockets> serverSockets_;
    LogThrottle refusalLog_;
    LogThrottle acceptFailureLog_;
    // Last: the controller stops reaching this listener before anything else of it goes.
    platform::Subscription enrolment_;
};

}  // namespace pellora::server
