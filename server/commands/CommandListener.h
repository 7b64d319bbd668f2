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
#include "platform/Lifetime.h"
#include "platform/PeerSocket.h"
#include "server/commands/LineFramer.h"
#include "server/commands/LogThrottle.h"
#include "server/core/ServerHandler.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace pellora::server {

class ScriptRunner;

class CommandListener final : public ListenerControl, public platform::AsyncSocketDelegate {
public:
    // Peers of this computer are admitted only when their socket belongs to `serviceUser`.
    // `commandSocket` is where local programs connect; absent, only TCP is offered.
    CommandListener(ServerHandler& handler, platform::RunLoop& runLoop, platform::Log& log,
                    platform::AsyncSocketFactory& sockets, ScriptRunner& runner,
                    platform::SocketOwners& socketOwners, uid_t serviceUser,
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
    void bytesRead(platform::AsyncSocket& socket, QByteArrayView bytes) override;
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
    // Unfinished lines of all connections hold at most this many bytes; a read that takes them
    // over it closes the connection holding the most. Sixteen lines of the longest length,
    // while the commands that are actually sent (a script name and a few arguments) hold a
    // few dozen bytes each: thousands of peers with a line under way fit easily.
    static constexpr qsizetype kHeldBytesLimit = 16 * 1024 * 1024;
    // Lines one connection hands on per pass of the loop, so that one busy peer cannot starve
    // the rest; the others wait for the next pass, and nothing more is read meanwhile.
    static constexpr int kLinesPerPass = 64;
    // Codes of the reasons the listener closes a connection with (system errors carry their
    // errno).
    static constexpr int kReadTimedOut = 2;
    static constexpr int kReadTooLong = 3;
    static constexpr int kHeldBytesOverLimit = 4;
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
    struct Connection {
        Connection(uint32_t number, std::unique_ptr<platform::AsyncSocket> socket)
            : number(number), socket(std::move(socket)) {}
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        uint32_t number;
        std::unique_ptr<platform::AsyncSocket> socket;
        // From its admission on: the tag its lines are handed on with (negative for a local
        // program), and its framing.
        int64_t tag = 0;
        std::optional<LineFramer> framer;
        qsizetype heldBytes = 0;  // the framer's, as last counted in the total
        std::shared_ptr<platform::Timer> timeLimit;
        bool passScheduled = false;  // lines wait for the next pass of the loop
        // Ends with the connection: what the loop was to do for it is not done.
        platform::LifetimeGuard lifetime;
    };
    struct ServerSockets {
        ServerSockets() : length(0), heldBytes(0) {}
        std::unique_ptr<platform::AsyncSocket> listening;
        uint32_t length;
        std::unordered_map<platform::AsyncSocket*, Connection> connections;
        qsizetype heldBytes;  // over all connections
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
    // Starts reading an admitted connection's lines with the framing its `tag` gets.
    void startReading(platform::AsyncSocket& socket, int64_t tag);
    // Hands on the lines the connection holds, up to a pass's worth, then waits for more
    // bytes (within the line's time limit) or for the next pass.
    void serveLines(platform::AsyncSocket& socket);
    // Brings the total of held bytes up to date with the connection's framer.
    void countHeldBytes(Connection& connection);
    // While all connections together hold more than the limit, closes the one holding the
    // most. False when that was `socket`.
    bool keepHeldBytesInLimit(platform::AsyncSocket& socket);
    // Says why the listener closes the connection, and closes it.
    void disconnect(platform::AsyncSocket& socket, const platform::SocketError& error);
    // Drops the connection, closing its socket.
    void forget(platform::AsyncSocket& socket);
    Connection* connectionOf(platform::AsyncSocket& socket);
    // Opens the command socket beside the port, or says why there is none.
    void listenOnCommandSocket();
    // Why the families of `outcome` that cannot listen do not, with the holder's user when
    // the kernel tells it, as a sentence for a person.
    QString portProblem(const platform::PortListening& outcome) const;
    // Tries the families still missing; Started, Waiting or Failed as for a start.
    void retryTakenPort();

    ServerHandler& handler_;
    platform::RunLoop& runLoop_;
    platform::Log& log_;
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
