/*
 * Holds one target and at most one connection to it. The setters store host, port and delegate
 * while idle; connect() checks them and keeps the new socket in connecting_ until connected()
 * turns its file handle into the reader c_. Data from that reader arrives through the private
 * didReceiveMessage() and goes on to the delegate, while a close from its side runs the same
 * disconnect() as a caller's. Stored properties change between willChange() and didChange(), so
 * observers run in the middle of these steps.
 */
#include "server/link/SocketClient.h"

#include <QStringEncoder>
#include <QStringList>

#include <algorithm>

namespace pellora::server {

namespace {

const QString kDelegateKey = QStringLiteral("delegate");
const QString kCKey = QStringLiteral("c");
const QString kRemoteHostKey = QStringLiteral("remoteHost");
const QString kRemotePortKey = QStringLiteral("remotePort");
const QString kIsConnectedKey = QStringLiteral("isConnected");
const QString kConnectionTimeoutKey = QStringLiteral("connectionTimeout");
const QString kDefaultStringEncodingKey = QStringLiteral("defaultStringEncoding");

// Stands in when the stored limit is zero or negative, for writes as well as connects, since both
// ask connectionTimeout().
constexpr std::chrono::seconds kDefaultConnectionTimeout{30};

// The bytes of `text` in `encoding`, or nothing when the encoding is unknown or cannot
// hold every character.
std::optional<QByteArray> encode(const QString& text, uint64_t encoding) {
    switch (encoding) {
        case string_encoding::kUtf8: {
            // Stateless makes a lone surrogate at the end of the text an error at once; otherwise
            // the encoder would hold it back for a next call and hasError() would miss it.
            QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
            QByteArray bytes = encoder.encode(text);
            if (encoder.hasError()) {
                return std::nullopt;
            }
            return bytes;
        }
        case string_encoding::kIsoLatin1:
        case string_encoding::kAscii: {
            // The limit is exclusive. U+00E9 is 233, so it fits Latin-1 (below 256) but not ASCII
            // (below 128); U+20AC fits neither. The check comes before toLatin1(), which reports
            // no error for characters it cannot hold.
            const char16_t limit = encoding == string_encoding::kAscii ? 0x80 : 0x100;
            const bool fits = std::all_of(text.cbegin(), text.cend(),
                                          [limit](QChar ch) { return ch.unicode() < limit; });
            if (!fits) {
                return std::nullopt;
            }
            return text.toLatin1();
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

void SocketClientDelegate::didReceiveMessage(const std::optional<QString>&, const QByteArray&,
                                             ClientConnection&) {}
void SocketClientDelegate::connectionWillClose(SocketClient&) {}
void SocketClientDelegate::connectionDidClose(SocketClient&) {}

SocketClient::SocketClient(platform::Ipv4Network& network, platform::RunLoop& runLoop)
    : network_(network), runLoop_(runLoop) {}

// The order matters. Ending the lifetime first drops results that tellLater() still has queued.
// disconnect() then runs while the delegate and the observers are still registered, so both hear
// of the close and must still be alive here.
SocketClient::~SocketClient() {
    lifetime_.end();
    connecting_.reset();
    if (isConnected_) {
        disconnect();
    }
    propertyObservers_.clear();
    remoteHost_.reset();
    delegate_ = nullptr;
}

std::unique_ptr<SocketClient> SocketClient::client(platform::Ipv4Network& network,
                                                   platform::RunLoop& runLoop) {
    auto made = std::make_unique<SocketClient>(network, runLoop);
    made->init();
    return made;
}

std::unique_ptr<SocketClient> SocketClient::clientWithHost(platform::Ipv4Network& network,
                                                           platform::RunLoop& runLoop,
                                                           const std::optional<QString>& host,
                                                           int32_t port,
                                                           SocketClientDelegate* delegate) {
    auto made = std::make_unique<SocketClient>(network, runLoop);
    // Fails when the host is absent or cannot be resolved. A null delegate is accepted here and
    // refused later by connect().
    if (!made->initWithHost(host, port, delegate)) {
        return nullptr;
    }
    return made;
}

bool SocketClient::init() {
    if (hasBeenInitialized_) {
        return false;
    }
    setIsConnected(false);
    setDefaultStringEncoding(string_encoding::kUtf8);
    hasBeenInitialized_ = true;
    return true;
}

bool SocketClient::initWithHost(const std::optional<QString>& host, int32_t port,
                                SocketClientDelegate* delegate) {
    // Stops at the first refusal: an unresolved host leaves port and delegate unset. init() has
    // succeeded by then and refuses a second time, so a retry has to use the single setters.
    return init() && setRemoteHost(host) && setRemotePort(port) && setDelegate(delegate);
}

bool SocketClient::isDottedQuad(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return false;
    }
    for (const QString& part : parts) {
        // At most three digits keep the value at 999 or less, so the int cannot overflow. The
        // leading-zero rule refuses "07" but takes "0".
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part[0] == u'0')) {
            return false;
        }
        int value = 0;
        for (const QChar ch : part) {
            if (ch < u'0' || ch > u'9') {
                return false;
            }
            value = value * 10 + (ch.unicode() - u'0');
        }
        if (value > 255) {
            return false;
        }
    }
    return true;
}

bool SocketClient::setRemoteHost(const std::optional<QString>& host) {
    if (isConnected_ || isConnecting() || !host) {
        return false;
    }
    willChange(kRemoteHostKey);
    QString address = *host;
    if (!isDottedQuad(address)) {
        // The name is resolved now and its address is stored, so connect() keeps using that
        // address even when the name later points elsewhere.
        const std::optional<QString> resolved = network_.resolveHostName(address);
        if (!resolved) {
            // Observers were told of a coming change, so they hear its end as well, although the
            // old host stays stored.
            didChange(kRemoteHostKey);
            return false;
        }
        address = *resolved;
    }
    remoteHost_ = address;
    didChange(kRemoteHostKey);
    return true;
}

bool SocketClient::setRemotePort(int32_t port) {
    if (isConnected_ || isConnecting()) {
        return false;
    }
    willChange(kRemotePortKey);
    remotePort_ = port;
    didChange(kRemotePortKey);
    return true;
}

bool SocketClient::setNewHost(const std::optional<QString>& host, int32_t port) {
    if (isConnected_ || isConnecting()) {
        return false;
    }
    // The host goes first: when it is refused the port stays too, so the old target remains whole.
    return setRemoteHost(host) && setRemotePort(port);
}

bool SocketClient::setDelegate(SocketClientDelegate* delegate) {
    if (isConnected_ || isConnecting()) {
        return false;
    }
    willChange(kDelegateKey);
    delegate_ = delegate;
    didChange(kDelegateKey);
    return true;
}

void SocketClient::setConnectionTimeout(std::chrono::seconds timeout) {
    willChange(kConnectionTimeoutKey);
    connectionTimeout_ = timeout;
    didChange(kConnectionTimeoutKey);
}

void SocketClient::setDefaultStringEncoding(uint64_t encoding) {
    willChange(kDefaultStringEncodingKey);
    defaultStringEncoding_ = encoding;
    didChange(kDefaultStringEncodingKey);
}

// Leaves isConnected_ as it is; connected() and disconnect() call setIsConnected() right after, so
// that the two agree again.
void SocketClient::setC(std::unique_ptr<ClientConnection> connection) {
    willChange(kCKey);
    // The previous reader goes after the new one is stored, as its teardown may call out.
    std::unique_ptr<ClientConnection> previous = std::exchange(c_, std::move(connection));
    previous.reset();
    didChange(kCKey);
}

void SocketClient::setIsConnected(bool connected) {
    willChange(kIsConnectedKey);
    isConnected_ = connected;
    didChange(kIsConnectedKey);
}

std::chrono::seconds SocketClient::connectionTimeout() const {
    return connectionTimeout_ > std::chrono::seconds::zero() ? connectionTimeout_
                                                             : kDefaultConnectionTimeout;
}

std::optional<QString> SocketClient::remoteHostName() const {
    if (!remoteHost_) {
        return std::nullopt;
    }
    return network_.reverseLookup(*remoteHost_);
}

std::optional<platform::Ipv4Endpoint> SocketClient::localAddress() const {
    return c_ ? c_->fileHandle().localAddress() : std::nullopt;
}

// Even a refusal known at once goes through the run loop, so the caller sees the same order as
// with a real connect: connect() returns, then `done` runs.
void SocketClient::tellLater(const ConnectDone& done, ConnectResult result) {
    runLoop_.callLater(platform::Duration::zero(),
                       lifetime_.guard([done, result] { done(result); }));
}

void SocketClient::connect(ConnectDone done) {
    // The first check that fails decides the result: a client with neither host nor port gets
    // NoHost, not BadPort.
    if (isConnected_ || isConnecting()) {
        tellLater(done, ConnectResult::AlreadyConnected);
        return;
    }
    if (!remoteHost_) {
        tellLater(done, ConnectResult::NoHost);
        return;
    }
    if (remotePort_ < 1) {
        tellLater(done, ConnectResult::BadPort);
        return;
    }
    if (delegate_ == nullptr) {
        tellLater(done, ConnectResult::NoDelegate);
        return;
    }
    // The socket closes when it goes, on every path but the successful one.
    connecting_ = network_.createStreamSocket();
    if (!connecting_) {
        tellLater(done, ConnectResult::SocketError);
        return;
    }
    connecting_->setReuseOptions();
    const auto port = static_cast<uint16_t>(static_cast<uint32_t>(remotePort_) & 0xFFFFu);
    connecting_->connect(*remoteHost_, port, connectionTimeout(),
                         [this, done = std::move(done)](platform::ConnectOutcome outcome) {
                             connected(done, outcome);
                         });
}

// `done` is taken by value because socket.reset() below may destroy the callback that holds the
// original.
void SocketClient::connected(ConnectDone done, platform::ConnectOutcome outcome) {
    // Moved out before anything is told, so isConnecting() is already false when observers and
    // `done` run, and `done` may start the next connect after a failure.
    std::unique_ptr<platform::StreamSocket> socket = std::move(connecting_);
    ConnectResult result = ConnectResult::Connected;
    switch (outcome) {
        case platform::ConnectOutcome::Connected:
            break;
        case platform::ConnectOutcome::TimedOut:
            result = ConnectResult::TimedOut;
            break;
        case platform::ConnectOutcome::Failed:
            result = ConnectResult::Failed;
            break;
        case platform::ConnectOutcome::PlatformError:
            result = ConnectResult::SocketError;
            break;
        case platform::ConnectOutcome::Other:
            result = ConnectResult::OtherFailure;
            break;
    }
    if (result == ConnectResult::Connected) {
        // The reader is attached before isConnected turns true, so an observer of that change
        // finds c() set. The file handle leaves the socket here, which lets the connection outlive
        // it.
        setC(std::make_unique<ClientConnection>(socket->takeFileHandle(),
                                                static_cast<ClientConnectionDelegate&>(*this)));
        setIsConnected(true);
    }
    // The socket, which is telling its outcome, touches nothing of itself once it has.
    socket.reset();
    // The delegate may drop the client as it learns the result.
    done(result);
}

void SocketClient::disconnect() {
    if (delegate_ != nullptr) {
        delegate_->connectionWillClose(*this);
    }
    setC(nullptr);
    setIsConnected(false);
    // Asked again, because once isConnected is false an observer can put in another delegate or
    // none.
    if (delegate_ != nullptr) {
        delegate_->connectionDidClose(*this);
    }
}

bool SocketClient::sendData(const QByteArray& data) {
    if (!c_) {
        return false;
    }
    // A peer that stops reading must not hold up the run loop: the bytes get as long as a
    // connect does.
    return c_->fileHandle().writeData(data, connectionTimeout());
}

bool SocketClient::sendString(const QString& text) {
    return sendString(text, defaultStringEncoding_);
}

bool SocketClient::sendString(const QString& text, uint64_t encoding) {
    // Text goes out whole or not at all: one character the encoding cannot hold, or an unknown
    // encoding, sends nothing.
    const std::optional<QByteArray> bytes = encode(text, encoding);
    if (!bytes) {
        return false;
    }
    return sendData(*bytes);
}

void SocketClient::addPropertyObserver(PropertyObserver* observer) {
    propertyObservers_.push_back(observer);
}

// Removes all entries of this pointer, so an observer added twice, and thus told twice, is gone
// after one call.
void SocketClient::removePropertyObserver(PropertyObserver* observer) {
    std::erase(propertyObservers_, observer);
}

void SocketClient::willChange(const QString& key) {
    // Walks a copy, so an observer may add or remove observers while it is told. One removed
    // during the round is still called in it and has to stay alive until the round ends.
    for (PropertyObserver* observer : std::vector<PropertyObserver*>(propertyObservers_)) {
        observer->willChangeValueForKey(key);
    }
}

void SocketClient::didChange(const QString& key) {
    for (PropertyObserver* observer : std::vector<PropertyObserver*>(propertyObservers_)) {
        observer->didChangeValueForKey(key);
    }
}

void SocketClient::didReceiveMessage(const std::optional<QString>& message, const QByteArray& data,
                                     ClientConnection& connection) {
    if (delegate_ != nullptr) {
        delegate_->didReceiveMessage(message, data, connection);
    }
}

void SocketClient::closeConnection(ClientConnection&) {
    // disconnect() destroys the reader in c_, so a reader that calls this must not touch itself
    // after it returns.
    disconnect();
}

}  // namespace pellora::server
