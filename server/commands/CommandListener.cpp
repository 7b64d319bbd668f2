#include "server/commands/CommandListener.h"

#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "server/commands/ScriptRunner.h"

#include <cerrno>

namespace pellora::server {

namespace {

constexpr int32_t kLargestPort = 65535;

// The reason a window shows for a port that could not be opened.
QString startFailureReason(uint16_t port, const platform::SocketError& error) {
    if (error.code == EADDRINUSE) {
        return QStringLiteral("Port %1 is already in use by another program.").arg(port);
    }
    if (error.code == 0) {
        return QStringLiteral("The listener could not be started on port %1.").arg(port);
    }
    return QStringLiteral("Port %1 could not be opened: %2.").arg(port).arg(error.description);
}

const QString kNoLevel;
const QString kErrorLevel = QStringLiteral("error");
const QByteArray kLocalTerminator("\n");
const QByteArray kCorvaneTerminator("\r\n");

}  // namespace

CommandListener::CommandListener(ServerHandler& handler, platform::AsyncSocketFactory& sockets,
                                 ScriptRunner& runner, SocketOwnerLookup socketOwner,
                                 uid_t serviceUser)
    : handler_(handler),
      sockets_(sockets),
      runner_(runner),
      socketOwner_(std::move(socketOwner)),
      serviceUser_(serviceUser),
      refusalLog_(handler.runLoop(), handler.log(), kRefusalsLoggedPerSecond,
                  QStringLiteral("Left out of the log: %1 more refused connections in the last "
                                 "second.")),
      acceptFailureLog_(handler.runLoop(), handler.log(), kAcceptFailuresLoggedPerSecond,
                        QStringLiteral("Left out of the log: %1 more failures to accept a "
                                       "connection in the last second.")),
      enrolment_(handler.enrolListener(*this)) {}

CommandListener::~CommandListener() = default;

void CommandListener::allocateListener() {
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
    serverSockets_->length = 1;
    platform::SocketError error;
    if (!runListenerOnPort(static_cast<uint16_t>(port), &error)) {
        handler_.writeToLog(QStringLiteral("Could not start listener..."), kErrorLevel);
        // Releases the sockets just made, before it returns: touch nothing after.
        handler_.listenerFailedToStart(startFailureReason(static_cast<uint16_t>(port), error));
        return;
    }
    handler_.writeToLog(QStringLiteral("Successfully started listener!"), kNoLevel);
    handler_.setServerStatus(ServerStatus::Started);
}

void CommandListener::releaseListener() {
    // Destroying the sockets closes them at once, without callbacks.
    serverSockets_.reset();
}

bool CommandListener::runListenerOnPort(uint16_t port, platform::SocketError* failure) {
    platform::Log& log = handler_.log();
    log.write(QStringLiteral("Starting listener..."));
    if (!handler_.runLoop().hasCurrentMode()) {
        log.write(QStringLiteral("Run loop is not running!"));
        return false;
    }
    platform::SocketError ignored;
    platform::SocketError& error = failure != nullptr ? *failure : ignored;
    if (!serverSockets_ || !serverSockets_->listening->acceptOnPort(port, &error)) {
        log.write(QStringLiteral("Cannot accept connections on port %1. Error code %2 (%3). "
                                 "Stopping listening.")
                      .arg(port)
                      .arg(error.code)
                      .arg(error.description));
        return false;
    }
    log.write(QStringLiteral("Listening for connections on port %1.").arg(port));
    return true;
}

void CommandListener::acceptedConnection(platform::AsyncSocket&,
                                         std::unique_ptr<platform::AsyncSocket> socket) {
    if (!serverSockets_) {
        return;
    }
    // Its "accepting" line is written once the connection is admitted or refused, so that
    // the lines of refused connections can be held back together.
    const uint32_t number = serverSockets_->length;
    ++serverSockets_->length;
    platform::AsyncSocket* key = socket.get();
    serverSockets_->connections.emplace(key, std::make_pair(number, std::move(socket)));
}

void CommandListener::connectionReady(platform::AsyncSocket& socket, const QString& peerAddress,
                                      uint16_t peerPort) {
    const uint32_t number = socketNumber(socket);
    if (const std::optional<QString> reason = refusalReason(socket, peerAddress)) {
        refuse(socket, number, peerAddress, peerPort, *reason);
        return;
    }
    platform::Log& log = handler_.log();
    log.write(QStringLiteral("Socket %1 accepting connection.").arg(number));
    log.write(QStringLiteral("Socket %1 successfully accepted connection from %2 %3.")
                  .arg(number)
                  .arg(peerAddress)
                  .arg(peerPort));
    const bool local = peerAddress == socket.localEndpoint().address;
    queueRead(socket, local ? -static_cast<int64_t>(number) : static_cast<int64_t>(number), true);
}

std::optional<QString> CommandListener::refusalReason(platform::AsyncSocket& socket,
                                                      const QString& peerAddress) const {
    using Kind = platform::PeerSocket::Kind;
    const platform::SocketEndpoint local = socket.localEndpoint();
    platform::PeerSocket peer = socketOwner_(socket.peerEndpoint(), local);
    // Asked after the lookup: while this connection still stands, its two ends are its own,
    // so the socket found was its peer's. A connection reset before that may have left its
    // ends to a new connection of somebody else.
    if (!socket.stillConnected()) {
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
            break;
        case Kind::Remote:
            break;
    }
    if (peerAddress == local.address) {
        return std::nullopt;
    }
    const auto corvane = settings::readText(handler_.appPrefs(), keys::kBcvHost);
    if (corvane && peerAddress == *corvane) {
        return std::nullopt;
    }
    return QStringLiteral("%1: neither a program of this computer nor the Corvane (BCV_Host)")
        .arg(peerAddress);
}

void CommandListener::lineRead(platform::AsyncSocket& socket, const QByteArray& data, int64_t tag) {
    runner_.handleLine(data, tag);
    // The runner never stops the listener, but nothing may be read on a socket already gone.
    if (serverSockets_ && serverSockets_->connections.contains(&socket)) {
        queueRead(socket, tag, false);
    }
}

void CommandListener::willDisconnect(platform::AsyncSocket& socket,
                                     const std::optional<platform::SocketError>& error) {
    platform::Log& log = handler_.log();
    if (error) {
        log.write(QStringLiteral("Socket will disconnect. Error code %1 (%2).")
                      .arg(error->code)
                      .arg(error->description));
    } else {
        log.write(QStringLiteral("Socket will disconnect without error."));
    }
    if (serverSockets_) {
        serverSockets_->connections.erase(&socket);
    }
}

void CommandListener::acceptPaused(platform::AsyncSocket&, const platform::SocketError& error,
                                   std::chrono::nanoseconds retryAfter) {
    if (!acceptFailureLog_.admit()) {
        return;
    }
    handler_.log().write(
        QStringLiteral("Cannot accept a connection now. Error code %1 (%2). Trying again in "
                       "%3 s.")
            .arg(error.code)
            .arg(error.description)
            .arg(std::chrono::duration<double>(retryAfter).count(), 0, 'f', 1));
}

uint32_t CommandListener::socketListLength() const {
    return serverSockets_ ? serverSockets_->length : 0;
}

std::size_t CommandListener::openConnectionCount() const {
    return serverSockets_ ? serverSockets_->connections.size() : 0;
}

uint16_t CommandListener::boundPort() const {
    return serverSockets_ ? serverSockets_->listening->listeningPort() : 0;
}

uint32_t CommandListener::socketNumber(platform::AsyncSocket& socket) const {
    if (!serverSockets_) {
        return 0;
    }
    const auto found = serverSockets_->connections.find(&socket);
    return found == serverSockets_->connections.end() ? 0 : found->second.first;
}

void CommandListener::refuse(platform::AsyncSocket& socket, uint32_t number,
                             const QString& peerAddress, uint16_t peerPort, const QString& reason) {
    if (refusalLog_.admit()) {
        platform::Log& log = handler_.log();
        log.write(QStringLiteral("Socket %1 accepting connection.").arg(number));
        log.write(QStringLiteral("Socket %1 successfully accepted connection from %2 %3.")
                      .arg(number)
                      .arg(peerAddress)
                      .arg(peerPort));
        log.write(QStringLiteral("Socket %1 refused the connection from ").arg(number) + reason +
                  u'.');
    }
    socket.close();
    if (serverSockets_) {
        serverSockets_->connections.erase(&socket);
    }
}

void CommandListener::queueRead(platform::AsyncSocket& socket, int64_t tag, bool firstLine) {
    if (tag < 0) {
        socket.readToTerminator(kLocalTerminator, std::nullopt, tag, kMaxLineLength);
    } else {
        socket.readToTerminator(kCorvaneTerminator,
                                firstLine ? kCorvaneFirstLineTimeLimit : kCorvaneNextLineTimeLimit,
                                tag, kMaxLineLength);
    }
}

}  // namespace pellora::server
