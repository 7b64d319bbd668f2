/*
 * Accepts script commands over a TCP port and a command socket, decides who may send them, cuts
 * the bytes into lines and gives each line to the ScriptRunner. allocateListener opens the
 * sockets; a new connection then passes through acceptedConnection, connectionReady and
 * startReading, and its bytes through bytesRead and serveLines. All of this rests on
 * serverSockets_, which exists only while the listener is allocated and owns every connection,
 * keyed by its socket. Handling a line or closing a socket can remove a connection, so the code
 * looks it up again instead of keeping pointers across such calls.
 */
#include "server/commands/CommandListener.h"

#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "server/commands/ScriptRunner.h"

#include <cerrno>
#include <utility>

namespace pellora::server {

namespace {

constexpr int32_t kLargestPort = 65535;

// The reason a window shows for a port that could not be opened (one held by another
// program does not end the start: portProblem says that).
QString startFailureReason(uint16_t port, const platform::SocketError& error) {
    if (error.code == 0) {
        return QStringLiteral("The listener could not be started on port %1.").arg(port);
    }
    return QStringLiteral("Port %1 could not be opened: %2.").arg(port).arg(error.description);
}

const QString kNoLevel;
const QString kErrorLevel = QStringLiteral("error");

// A local program ends its lines with LF and takes its time; the Corvane ends them with CR LF
// and sends each one within its limit.
LineFramer::Rules framingFor(int64_t tag) {
    // The sign of the tag tells who is speaking: connection 3 has the tag -3 for a local program
    // and 3 for the Corvane. Numbers start at 1, so the sign is never lost. Without time limits a
    // local program may keep its connection idle.
    if (tag < 0) {
        return {QByteArrayLiteral("\n"), CommandListener::kMaxLineLength, std::nullopt,
                std::nullopt};
    }
    return {QByteArrayLiteral("\r\n"), CommandListener::kMaxLineLength,
            CommandListener::kCorvaneFirstLineTimeLimit,
            CommandListener::kCorvaneNextLineTimeLimit};
}

}  // namespace

// No port is opened here; allocateListener does that. Refusals and failures to accept go through
// logs limited per second, so that a peer that connects over and over cannot flood the log.
CommandListener::CommandListener(ServerHandler& handler, platform::RunLoop& runLoop,
                                 platform::Log& log, platform::AsyncSocketFactory& sockets,
                                 ScriptRunner& runner, platform::SocketOwners& socketOwners,
                                 uid_t serviceUser, std::optional<QString> commandSocket)
    : handler_(handler),
      runLoop_(runLoop),
      log_(log),
      sockets_(sockets),
      runner_(runner),
      socketOwners_(socketOwners),
      serviceUser_(serviceUser),
      commandSocket_(std::move(commandSocket)),
      refusalLog_(runLoop, log, kRefusalsLoggedPerSecond,
                  QStringLiteral("Left out of the log: %1 more refused connections in the last "
                                 "second.")),
      acceptFailureLog_(runLoop, log, kAcceptFailuresLoggedPerSecond,
                        QStringLiteral("Left out of the log: %1 more failures to accept a "
                                       "connection in the last second.")),
      enrolment_(handler.enrolListener(*this)) {}

CommandListener::~CommandListener() {
    // The run loop holds scheduled timers itself, so dropping the pointer would not stop this one,
    // and its handler uses this object.
    if (retryTimer_) {
        retryTimer_->invalidate();
    }
}

CommandListener::Connection::~Connection() {
    // Both steps cut off work that the run loop still holds for this connection: the guarded next
    // pass of serveLines and the time limit. Without them either could run after the connection
    // and its socket are gone.
    lifetime.end();
    if (timeLimit) {
        timeLimit->invalidate();
    }
}

void CommandListener::allocateListener() {
    // Read as 32 bits so that a number out of range can still be told: 70000 as a uint16_t would
    // quietly become 4464. When the listener is already allocated, a changed port has no effect
    // until releaseListener has run.
    const int32_t port = settings::readInt(handler_.appPrefs(), keys::kBplPort);
    handler_.writeToLog(QStringLiteral("Allocate listener on port %1...").arg(port), kNoLevel);
    if (serverSockets_) {
        return;
    }
    // Only a hand-edited domain holds another number; its low 16 bits would be some other
    // program's port. 0 stays "any free port".
    if (port < 0 || port > kLargestPort) {
        handler_.writeToLog(
            QStringLiteral("Cannot listen on port %1: ports go from 0 to %2. The listener stays "
                           "stopped.")
                .arg(port)
                .arg(kLargestPort),
            kErrorLevel);
        handler_.writeToLog(QStringLiteral("Could not start listener..."), kErrorLevel);
        handler_.listenerFailedToStart(
            QStringLiteral("The listener port %1 is not a TCP port: ports go from 0 to %2.")
                .arg(port)
                .arg(kLargestPort));
        return;
    }
    serverSockets_.emplace();
    serverSockets_->listening = sockets_.createSocket(*this);
    // The length is also the next connection's number, so the first one accepted is 1 and 0 is
    // left to mean "not found".
    serverSockets_->length = 1;
    QString failure;
    // After Waiting the sockets stay allocated: the command socket may already serve local
    // programs while the retry timer tries the port again.
    switch (runListenerOnPort(static_cast<uint16_t>(port), &failure)) {
        case Listening::Failed:
            handler_.writeToLog(QStringLiteral("Could not start listener..."), kErrorLevel);
            // Releases the sockets just made, before it returns: touch nothing after.
            handler_.listenerFailedToStart(failure);
            return;
        case Listening::Waiting:
            // Still starting: said again, now with the reason.
            handler_.setServerStatus(ServerStatus::Starting);
            return;
        case Listening::Started:
            handler_.writeToLog(QStringLiteral("Successfully started listener!"), kNoLevel);
            handler_.setServerStatus(ServerStatus::Started);
            return;
    }
}

// Undoes allocateListener whatever stage it reached, and does nothing harmful when there is no
// listener. The retry timer goes first, the sockets last. All open connections end with them, and
// numbering starts again at 1 with the next allocation.
void CommandListener::releaseListener() {
    if (retryTimer_) {
        retryTimer_->invalidate();
        retryTimer_.reset();
    }
    // Nothing is tried any more.
    handler_.setListenerProblem(std::nullopt);
    missingIpv4_ = false;
    missingIpv6_ = false;
    // Destroying the sockets closes them at once, without callbacks.
    serverSockets_.reset();
}

// IPv4 decides the result. If it is up the listener counts as Started, even without IPv6; if its
// port is in use the result is Waiting; any other IPv4 error is Failed. An IPv6 error of whatever
// kind is only reported and tried again. `failure` may be null, and is written only for Failed.
CommandListener::Listening CommandListener::runListenerOnPort(uint16_t port, QString* failure) {
    log_.write(QStringLiteral("Starting listener..."));
    const auto failed = [failure, port](const platform::SocketError& error) {
        if (failure != nullptr) {
            *failure = startFailureReason(port, error);
        }
        return Listening::Failed;
    };
    // Accepting, reading and retrying all happen from the event loop, so the start is given up
    // when none is running in this thread.
    if (!runLoop_.hasCurrentMode()) {
        log_.write(QStringLiteral("Run loop is not running!"));
        return failed({});
    }
    if (!serverSockets_) {
        return failed({});
    }
    port_ = port;
    const platform::PortListening outcome = serverSockets_->listening->acceptOnPort(port);
    if (outcome.ipv4 && outcome.ipv4->code != EADDRINUSE) {
        // Not a port that another program holds for now: the start fails, as it always did.
        log_.write(QStringLiteral("Cannot accept connections on port %1. Error code %2 (%3). "
                                  "Stopping listening.")
                       .arg(port)
                       .arg(outcome.ipv4->code)
                       .arg(outcome.ipv4->description));
        return failed(*outcome.ipv4);
    }
    // Programs of this computer get their socket whatever becomes of the port.
    listenOnCommandSocket();
    // These two flags are what retryTakenPort compares its next outcome with, to tell a family
    // just gained from one still missing.
    missingIpv4_ = outcome.ipv4.has_value();
    missingIpv6_ = outcome.ipv6.has_value();
    for (const auto& [family, error] :
         {std::pair{"IPv4", outcome.ipv4}, std::pair{"IPv6", outcome.ipv6}}) {
        if (error) {
            log_.write(QStringLiteral("Cannot accept connections on port %1 over %2. Error code "
                                      "%3 (%4).")
                           .arg(port)
                           .arg(QLatin1String(family))
                           .arg(error->code)
                           .arg(error->description));
        }
    }
    if (!missingIpv4_ && !missingIpv6_) {
        handler_.setListenerProblem(std::nullopt);
        log_.write(QStringLiteral("Listening for connections on port %1.").arg(port));
        return Listening::Started;
    }
    const QString problem = portProblem(outcome);
    log_.write(problem);
    handler_.setListenerProblem(problem);
    // One repeating timer serves both families. It goes on until neither is missing or the
    // listener is released.
    if (!retryTimer_) {
        retryTimer_ = runLoop_.scheduleTimer(
            kTakenPortRetry, [this](platform::Timer&) { retryTakenPort(); }, QVariant(), true);
    }
    if (missingIpv4_) {
        return Listening::Waiting;
    }
    log_.write(QStringLiteral("Listening for connections on port %1.").arg(port));
    return Listening::Started;
}

// At least one family in `outcome` must have an error: the last return reads the IPv6 error
// without checking for it.
QString CommandListener::portProblem(const platform::PortListening& outcome) const {
    // Who holds it, as far as the kernel tells.
    const auto holder = [this](bool ipv6) {
        const std::optional<platform::PortHolder> found = socketOwners_.holderOfPort(port_, ipv6);
        if (!found) {
            return QStringLiteral("another program");
        }
        // The user's number is always given, the name only when it is known: "another program of
        // user 1001" without one.
        return found->userName.isEmpty()
                   ? QStringLiteral("another program of user %1").arg(found->uid)
                   : QStringLiteral("another program of user %1 (%2)")
                         .arg(found->userName)
                         .arg(found->uid);
    };
    // The holder is named only for a port in use; any other error is shown with its own
    // description instead.
    const auto heldOrRefused = [this](const platform::SocketError& error, const QString& by) {
        return error.code == EADDRINUSE ? QStringLiteral("Port %1 is held by %2").arg(port_).arg(by)
                                        : QStringLiteral("Port %1 cannot be listened on (%2)")
                                              .arg(port_)
                                              .arg(error.description);
    };
    const auto retry = kTakenPortRetry.count();
    if (outcome.ipv4 && outcome.ipv6) {
        return heldOrRefused(*outcome.ipv4, holder(false)) +
               QStringLiteral(
                   ", so commands cannot reach Pellora over TCP; it tries again every "
                   "%1 seconds.")
                   .arg(retry);
    }
    if (outcome.ipv4) {
        return heldOrRefused(*outcome.ipv4, holder(false)) +
               QStringLiteral(
                   " for IPv4, so the Corvane's commands cannot reach Pellora; it "
                   "listens over IPv6 only and tries IPv4 again every %1 seconds.")
                   .arg(retry);
    }
    return heldOrRefused(*outcome.ipv6, holder(true)) +
           QStringLiteral(
               " for IPv6; Pellora listens over IPv4 only and tries IPv6 again every "
               "%1 seconds.")
               .arg(retry);
}

// Tries the port again and reports only what has changed. If both families were missing and IPv4
// is gained, the status becomes Started, the problem text shrinks to the one for IPv6 and the
// timer keeps running for it.
void CommandListener::retryTakenPort() {
    if (!serverSockets_ || (!missingIpv4_ && !missingIpv6_)) {
        return;
    }
    const bool wasMissingIpv4 = missingIpv4_;
    const bool wasMissingIpv6 = missingIpv6_;
    const platform::PortListening outcome = serverSockets_->listening->acceptOnPort(port_);
    missingIpv4_ = outcome.ipv4.has_value();
    missingIpv6_ = outcome.ipv6.has_value();
    const std::optional<QString> problem =
        missingIpv4_ || missingIpv6_ ? std::optional<QString>(portProblem(outcome)) : std::nullopt;
    // The timer is ended from within its own handler, once nothing is left to try.
    if (!missingIpv4_ && !missingIpv6_ && retryTimer_) {
        retryTimer_->invalidate();
        retryTimer_.reset();
    }
    if (wasMissingIpv4 && !missingIpv4_) {
        log_.write(QStringLiteral("Listening for connections on port %1.").arg(port_));
        handler_.setListenerProblem(problem);
        handler_.writeToLog(QStringLiteral("Successfully started listener!"), kNoLevel);
        handler_.setServerStatus(ServerStatus::Started);
        return;
    }
    // The problem text serves as the memory of what was said last. A port held by the same user
    // for an hour is therefore logged once and not at every try, while a new holder changes the
    // text and is reported.
    if (wasMissingIpv6 && !missingIpv6_) {
        log_.write(
            QStringLiteral("Listening for connections on port %1 over IPv6 too.").arg(port_));
    } else if (problem == handler_.listenerProblem()) {
        return;  // held as before: nothing new to say
    }
    if (problem) {
        log_.write(*problem);
    }
    handler_.setListenerProblem(problem);
    // The status itself does not change; it is set again so that the new problem is told with it,
    // as allocateListener does while waiting.
    handler_.setServerStatus(handler_.currentServerStatus());
}

// Needs serverSockets_. A failure is logged and nothing more, as commands can still come over TCP.
void CommandListener::listenOnCommandSocket() {
    if (!commandSocket_) {
        log_.write(
            QStringLiteral("No command socket: XDG_RUNTIME_DIR is not set. Programs of this "
                           "computer can send commands over TCP only."));
        return;
    }
    platform::SocketError error;
    if (serverSockets_->listening->acceptOnPath(*commandSocket_, &error)) {
        log_.write(QStringLiteral("Listening for commands of this user's programs on %1.")
                       .arg(*commandSocket_));
        return;
    }
    log_.write(QStringLiteral("Cannot listen on the command socket %1. Error code %2 (%3). "
                              "Programs of this computer can send commands over TCP only.")
                   .arg(*commandSocket_)
                   .arg(error.code)
                   .arg(error.description));
}

void CommandListener::acceptedConnection(platform::AsyncSocket&,
                                         std::unique_ptr<platform::AsyncSocket> socket) {
    // A connection that arrives after the release has no list to go into; its socket ends with the
    // parameter that owns it.
    if (!serverSockets_) {
        return;
    }
    // Its "accepting" line is written once the connection is admitted or refused, so that
    // the lines of refused connections can be held back together.
    const uint32_t number = serverSockets_->length;
    ++serverSockets_->length;
    // The key is taken before the socket is moved into the connection, as the moved pointer no
    // longer gives it. The connection has no framer yet, so bytesRead ignores it until
    // startReading admits it.
    platform::AsyncSocket* key = socket.get();
    serverSockets_->connections.try_emplace(key, number, std::move(socket));
}

void CommandListener::connectionReady(platform::AsyncSocket& socket, const QString& peerAddress,
                                      uint16_t peerPort) {
    const uint32_t number = socketNumber(socket);
    // Only a connection on the command socket has peer credentials; they give its user directly,
    // so the checks for TCP are not needed.
    if (const std::optional<platform::PeerCredentials> peer = socket.peerCredentials()) {
        localConnectionReady(socket, number, *peer);
        return;
    }
    const QString accepted =
        QStringLiteral("Socket %1 successfully accepted connection from %2 %3.")
            .arg(number)
            .arg(peerAddress)
            .arg(peerPort);
    if (const std::optional<QString> reason = refusalReason(socket, peerAddress)) {
        refuse(
            socket, accepted,
            QStringLiteral("Socket %1 refused the connection from ").arg(number) + *reason + u'.');
        return;
    }
    log_.write(QStringLiteral("Socket %1 accepting connection.").arg(number));
    log_.write(accepted);
    // A peer with the same address as this end is on this computer. It gets the negative tag, and
    // with it the line rules for local programs.
    const bool local = peerAddress == socket.localEndpoint().address;
    startReading(socket, local ? -static_cast<int64_t>(number) : static_cast<int64_t>(number));
}

void CommandListener::localConnectionReady(platform::AsyncSocket& socket, uint32_t number,
                                           const platform::PeerCredentials& peer) {
    const QString accepted =
        QStringLiteral(
            "Socket %1 successfully accepted connection on the command socket from "
            "process %2 of user %3.")
            .arg(number)
            .arg(peer.pid)
            .arg(peer.uid);
    // File permissions are not relied on alone: a program of another user is turned away even if
    // it could open the socket.
    if (peer.uid != serviceUser_) {
        refuse(socket, accepted,
               QStringLiteral("Socket %1 refused the connection on the command socket: process %2 "
                              "belongs to user %3, not to this service's user.")
                   .arg(number)
                   .arg(peer.pid)
                   .arg(peer.uid));
        return;
    }
    log_.write(QStringLiteral("Socket %1 accepting connection.").arg(number));
    log_.write(accepted);
    startReading(socket, -static_cast<int64_t>(number));
}

// Returns nothing when the connection is admitted. A socket of this computer must first belong to
// the service's user and local TCP must be switched on; then the address must be this computer's
// own or the Corvane's. An owner that cannot be told is a reason to refuse.
std::optional<QString> CommandListener::refusalReason(platform::AsyncSocket& socket,
                                                      const QString& peerAddress) const {
    using Kind = platform::PeerSocket::Kind;
    const platform::SocketEndpoint local = socket.localEndpoint();
    platform::PeerSocket peer = socketOwners_.lookup(socket.peerEndpoint(), local);
    // Asked after the lookup: while this connection still stands, its two ends are its own,
    // so the socket found was its peer's. A connection reset before that may have left its
    // ends to a new connection of somebody else.
    if (!socket.stillConnected()) {
        // This overrides every result of the lookup, even Remote, because the lookup may have
        // described another connection.
        peer.kind = platform::PeerSocket::Kind::Orphaned;
    }
    switch (peer.kind) {
        case Kind::Unknown:
            return QStringLiteral("%1: the owner of its socket is unknown").arg(peerAddress);
        case Kind::Orphaned:
            return QStringLiteral(
                       "%1: its socket was closed before the connection was taken, so its owner "
                       "cannot be told")
                .arg(peerAddress);
        case Kind::Owned:
            if (peer.owner != serviceUser_) {
                return QStringLiteral(
                           "%1: its socket belongs to user %2, not to this service's user")
                    .arg(peerAddress)
                    .arg(peer.owner);
            }
            if (!settings::acceptsLocalTcp(handler_.appPrefs())) {
                return QStringLiteral(
                           "%1: a program of this computer, which may send commands over the "
                           "command socket only (BPL_AcceptLocalTCP is off)")
                    .arg(peerAddress);
            }
            break;
        case Kind::Remote:
            break;
    }
    if (peerAddress == local.address) {
        return std::nullopt;
    }
    // The setting is compared with the peer's address as text. When it is not set, only a peer
    // with this computer's own address is admitted.
    const auto corvane = settings::readText(handler_.appPrefs(), keys::kBcvHost);
    if (corvane && peerAddress == *corvane) {
        return std::nullopt;
    }
    return QStringLiteral("%1: neither a program of this computer nor the Corvane (BCV_Host)")
        .arg(peerAddress);
}

void CommandListener::bytesRead(platform::AsyncSocket& socket, QByteArrayView bytes) {
    Connection* connection = connectionOf(socket);
    if (connection == nullptr || !connection->framer) {
        return;
    }
    // New bytes are counted and the common limit is applied before any line is served, so complete
    // lines in this piece count too. When the limit closes this very connection, `socket` is gone
    // and must not be used again.
    connection->framer->take(bytes);
    countHeldBytes(*connection);
    if (!keepHeldBytesInLimit(socket)) {
        return;
    }
    serveLines(socket);
}

// Serves both for a connection the socket ends and for one this class ends through disconnect. It
// destroys the socket, so a caller must not use the reference afterwards.
void CommandListener::willDisconnect(platform::AsyncSocket& socket,
                                     const std::optional<platform::SocketError>& error) {
    if (error) {
        log_.write(QStringLiteral("Socket will disconnect. Error code %1 (%2).")
                       .arg(error->code)
                       .arg(error->description));
    } else {
        log_.write(QStringLiteral("Socket will disconnect without error."));
    }
    forget(socket);
}

void CommandListener::acceptPaused(platform::AsyncSocket&, const platform::SocketError& error,
                                   std::chrono::nanoseconds retryAfter) {
    if (!acceptFailureLog_.admit()) {
        return;
    }
    log_.write(QStringLiteral("Cannot accept a connection now. Error code %1 (%2). Trying again in "
                              "%3 s.")
                   .arg(error.code)
                   .arg(error.description)
                   .arg(std::chrono::duration<double>(retryAfter).count(), 0, 'f', 1));
}

uint32_t CommandListener::socketListLength() const {
    // One more than the connections accepted since the allocation, open or not: after three it is
    // 4, and it does not fall when one closes.
    return serverSockets_ ? serverSockets_->length : 0;
}

std::size_t CommandListener::openConnectionCount() const {
    return serverSockets_ ? serverSockets_->connections.size() : 0;
}

uint16_t CommandListener::boundPort() const {
    // Asked of the socket and not taken from port_, which stays 0 when any free port was wanted.
    return serverSockets_ ? serverSockets_->listening->listeningPort() : 0;
}

uint32_t CommandListener::socketNumber(platform::AsyncSocket& socket) const {
    if (!serverSockets_) {
        return 0;
    }
    const auto found = serverSockets_->connections.find(&socket);
    return found == serverSockets_->connections.end() ? 0 : found->second.number;
}

// The pointer holds until the connection is erased, so it must be fetched again after a call that
// can close one.
CommandListener::Connection* CommandListener::connectionOf(platform::AsyncSocket& socket) {
    if (!serverSockets_) {
        return nullptr;
    }
    const auto found = serverSockets_->connections.find(&socket);
    return found == serverSockets_->connections.end() ? nullptr : &found->second;
}

void CommandListener::forget(platform::AsyncSocket& socket) {
    if (!serverSockets_) {
        return;
    }
    const auto found = serverSockets_->connections.find(&socket);
    if (found == serverSockets_->connections.end()) {
        return;
    }
    // The connection's share leaves the total before the entry goes, so that heldBytes stays the
    // sum over the open connections. Erasing destroys the socket as well.
    serverSockets_->heldBytes -= found->second.heldBytes;
    serverSockets_->connections.erase(found);
}

void CommandListener::refuse(platform::AsyncSocket& socket, const QString& acceptedLine,
                             const QString& refusedLine) {
    // The three lines are written together or not at all. They come before the closing because the
    // number is looked up in the list, which forget takes the connection out of.
    if (refusalLog_.admit()) {
        log_.write(QStringLiteral("Socket %1 accepting connection.").arg(socketNumber(socket)));
        log_.write(acceptedLine);
        log_.write(refusedLine);
    }
    socket.close();
    forget(socket);
}

void CommandListener::startReading(platform::AsyncSocket& socket, int64_t tag) {
    Connection* connection = connectionOf(socket);
    if (connection == nullptr) {
        return;
    }
    connection->tag = tag;
    // The clock for the first line starts at admission, not at the first byte. The call of
    // serveLines below usually finds no line yet, but it sets the timer for that limit.
    connection->framer.emplace(framingFor(tag), runLoop_.now());
    socket.setReading(true);
    serveLines(socket);
}

// Hands over the complete lines one by one, at most kLinesPerPass in a call, then sets the time
// limit for the line still awaited. The connection is looked up in every round because the line
// just handled may have closed it or released the whole listener.
void CommandListener::serveLines(platform::AsyncSocket& socket) {
    platform::RunLoop& loop = runLoop_;
    for (int served = 0;;) {
        Connection* connection = connectionOf(socket);
        if (connection == nullptr) {
            return;  // gone with a line
        }
        LineFramer& framer = *connection->framer;
        if (framer.lineTooLong()) {
            disconnect(socket,
                       {kReadTooLong,
                        QStringLiteral("Read operation exceeded its maximum length of %1 bytes")
                            .arg(framer.maxLength())});
            return;
        }
        if (served == kLinesPerPass) {
            // Everything else the loop serves gets its turn first.
            socket.setReading(false);
            // Reading is off until the next pass, so a sender faster than the service does not
            // pile up bytes here. The flag keeps a second call from scheduling another pass, and
            // the guard drops the pass if the connection ends first.
            if (!connection->passScheduled) {
                connection->passScheduled = true;
                loop.callLater(platform::Duration::zero(),
                               connection->lifetime.guard([this, &socket, connection] {
                                   connection->passScheduled = false;
                                   socket.setReading(true);
                                   serveLines(socket);
                               }));
            }
            return;
        }
        std::optional<QByteArray> line = framer.takeLine(loop.now());
        if (!line) {
            break;
        }
        ++served;
        // The limit was for the line that has just arrived. Clearing it lets the code after the
        // loop set one for the next line.
        if (connection->timeLimit) {
            connection->timeLimit->invalidate();
            connection->timeLimit.reset();
        }
        // The bytes of the line leave the count before the line is handled, since the connection
        // may no longer exist afterwards.
        countHeldBytes(*connection);
        runner_.handleLine(*line, connection->tag);
    }
    // The loop is left only right after a successful lookup, with nothing in between that removes
    // connections, so this one is not null.
    Connection& connection = *connectionOf(socket);
    const std::optional<platform::TimePoint> deadline = connection.framer->deadline();
    // A limit already running is left as it is: bytes that trickle in do not extend the time for
    // their line. A deadline already past gives a wait of 0.
    if (deadline && !connection.timeLimit) {
        connection.timeLimit = loop.scheduleTimer(
            std::max(*deadline - loop.now(), platform::Duration::zero()),
            [this, &socket](platform::Timer&) {
                if (Connection* waiting = connectionOf(socket)) {
                    // The timer is let go before the connection is destroyed, so that the
                    // destructor does not invalidate a timer that is just firing.
                    waiting->timeLimit.reset();
                    disconnect(socket, {kReadTimedOut, QStringLiteral("Read operation timed out")});
                }
            },
            QVariant(), false);
    }
}

void CommandListener::countHeldBytes(Connection& connection) {
    const qsizetype now = connection.framer->heldBytes();
    // Only the difference is added: a connection that goes from 300 bytes to 120 lowers the total
    // by 180.
    serverSockets_->heldBytes += now - connection.heldBytes;
    connection.heldBytes = now;
}

// Closes the connection holding the most until the total fits. With a limit of 100 and connections
// holding 70, 50 and 20, the first goes and the 70 bytes left are allowed. Returns false when
// `socket` itself was closed, and the caller must then leave it alone.
bool CommandListener::keepHeldBytesInLimit(platform::AsyncSocket& socket) {
    while (serverSockets_ && serverSockets_->heldBytes > kHeldBytesLimit) {
        Connection* largest = nullptr;
        for (auto& [key, connection] : serverSockets_->connections) {
            if (largest == nullptr || connection.heldBytes > largest->heldBytes) {
                largest = &connection;
            }
        }
        // When nobody holds anything, closing more would not lower the total, and the loop would
        // not end.
        if (largest == nullptr || largest->heldBytes == 0) {
            break;
        }
        platform::AsyncSocket& closing = *largest->socket;
        disconnect(closing,
                   {kHeldBytesOverLimit,
                    QStringLiteral("Unfinished lines of all connections exceeded %1 bytes; this "
                                   "connection held the most, %2 bytes")
                        .arg(kHeldBytesLimit)
                        .arg(largest->heldBytes)});
        // Only the addresses are compared, as the closed socket no longer exists here.
        if (&closing == &socket) {
            return false;
        }
    }
    return connectionOf(socket) != nullptr;
}

void CommandListener::disconnect(platform::AsyncSocket& socket,
                                 const platform::SocketError& error) {
    // Destroying the socket closes it without a callback, so this call takes the place of the one
    // the socket would make, and the end is logged once.
    willDisconnect(socket, error);
}

}  // namespace pellora::server
