#pragma once

// The server for script commands: listens on BPL_Port over TCP and on the command socket,
// admits programs of this computer's own user and the Corvane (BCV_Host), reads their lines
// with each one's framing and hands every line to the script runner.
//
// Admission, for every accepted connection before anything is read. On the command socket the
// kernel's record of the connecting process decides: the service's own user is a local
// program, anybody else is refused. Over TCP the peer's socket is looked up on this computer:
// a socket of this computer must belong to the service's own user, whatever its address
// (BCV_Host included), and local programs must be allowed TCP (BPL_AcceptLocalTCP); one whose
// owner cannot be proven is refused, never taken for root's. Then, as for a peer on another
// computer, the address decides: the connection's own address is a local program, BCV_Host is
// the Corvane, any other is refused.
//
// A port held by another program does not end the start: the listener listens on what it can
// (each address family on its own, and the command socket), says why the rest is missing, and
// tries the rest again every 30 s. The listener counts as started once it listens over IPv4,
// the Corvane's family; until then the status stays at starting.

#include "platform/AsyncSocket.h"
#include "platform/PeerSocket.h"
#include "server/commands/LogThrottle.h"
#include "server/core/ServerHandler.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>

namespace pellora::server {

class ScriptRunner;

class CommandListener final : public ListenerControl, public platform::AsyncSocketDelegate {
public:
    // Peers of this computer are admitted only when their socket belongs to `serviceUser`.
    // `commandSocket` is where local programs connect; absent, only TCP is offered.
    CommandListener(ServerHandler& handler, platform::AsyncSocketFactory& sockets,
                    ScriptRunner& runner, platform::SocketOwners& socketOwners, uid_t serviceUser,
                    std::optional<QString> commandSocket);
    ~CommandListener() override;

    void allocateListener() override;
    void releaseListener() override;

    // How a start of the listening went.
    enum class Listening {
        Started,  // over IPv4 at least; what is missing is tried again
        Waiting,  // the IPv4 port is held by another program: tried again, status starting
        Failed,   // cannot listen: the listener stops
    };
    // `failure`, when given, receives why a start Failed, as a sentence for a person.
    Listening runListenerOnPort(uint16_t port, QString* failure = nullptr);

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
    // How often a port held by another program is tried again: at the keepalive's pace.
    static constexpr std::chrono::seconds kTakenPortRetry{30};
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
    // Why the TCP peer of `socket` may not send commands, or nothing when it may.
    std::optional<QString> refusalReason(platform::AsyncSocket& socket,
                                         const QString& peerAddress) const;
    void localConnectionReady(platform::AsyncSocket& socket, uint32_t number,
                              const platform::PeerCredentials& peer);
    // The three lines of a refusal (rate-limited), then the close.
    void refuse(platform::AsyncSocket& socket, const QString& acceptedLine,
                const QString& refusedLine);
    void queueRead(platform::AsyncSocket& socket, int64_t tag, bool firstLine);
    // Opens the command socket beside the port, or says why there is none.
    void listenOnCommandSocket();
    // Why the families of `outcome` that cannot listen do not, with the holder's user when
    // the kernel tells it, as a sentence for a person.
    QString portProblem(const platform::PortListening& outcome) const;
    // Tries the families still missing; Started, Waiting or Failed as for a start.
    void retryTakenPort();

    ServerHandler& handler_;
    platform::AsyncSocketFactory& sockets_;
    ScriptRunner& runner_;
    platform::SocketOwners& socketOwners_;
    uid_t serviceUser_;
    std::optional<QString> commandSocket_;
    std::optional<ServerSockets> serverSockets_;
    // The port being listened on (the low 16 bits of BPL_Port), and which families miss it.
    uint16_t port_ = 0;
    bool missingIpv4_ = false;
    bool missingIpv6_ = false;
    std::shared_ptr<platform::Timer> retryTimer_;
    LogThrottle refusalLog_;
    LogThrottle acceptFailureLog_;
    // Last: the controller stops reaching this listener before anything else of it goes.
    platform::Subscription enrolment_;
};

}  // namespace pellora::server
