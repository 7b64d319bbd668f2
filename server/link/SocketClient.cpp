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

constexpr std::chrono::seconds kDefaultConnectionTimeout{30};

// The bytes of `text` in `encoding`, or nothing when the encoding is unknown or cannot
// hold every character.
std::optional<QByteArray> encode(const QString& text, uint64_t encoding) {
    switch (encoding) {
        case string_encoding::kUtf8: {
            QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
            QByteArray bytes = encoder.encode(text);
            if (encoder.hasError()) {
                return std::nullopt;
            }
            return bytes;
        }
        case string_encoding::kIsoLatin1:
        case string_encoding::kAscii: {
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

SocketClient::SocketClient(platform::Ipv4Network& network) : network_(network) {}

SocketClient::~SocketClient() {
    if (isConnected_) {
        disconnect();
    }
    propertyObservers_.clear();
    remoteHost_.reset();
    delegate_ = nullptr;
}

std::unique_ptr<SocketClient> SocketClient::client(platform::Ipv4Network& network) {
    auto made = std::make_unique<SocketClient>(network);
    made->init();
    return made;
}

std::unique_ptr<SocketClient> SocketClient::clientWithHost(platform::Ipv4Network& network,
                                                           const std::optional<QString>& host,
                                                           int32_t port,
                                                           SocketClientDelegate* delegate) {
    auto made = std::make_unique<SocketClient>(network);
    if (!made->initWithHost(host, port, delegate)) {
        return nullptr;
    }
    return made;
}

std::unique_ptr<SocketClient> SocketClient::clientConnectedTo(platform::Ipv4Network& network,
                                                              const std::optional<QString>& host,
                                                              int32_t port,
                                                              SocketClientDelegate* delegate) {
    auto made = clientWithHost(network, host, port, delegate);
    if (!made || made->connect() != ConnectResult::Connected) {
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
    return init() && setRemoteHost(host) && setRemotePort(port) && setDelegate(delegate);
}

bool SocketClient::isDottedQuad(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return false;
    }
    for (const QString& part : parts) {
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
    if (isConnected_ || !host) {
        return false;
    }
    willChange(kRemoteHostKey);
    QString address = *host;
    if (!isDottedQuad(address)) {
        const std::optional<QString> resolved = network_.resolveHostName(address);
        if (!resolved) {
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
    if (isConnected_) {
        return false;
    }
    willChange(kRemotePortKey);
    remotePort_ = port;
    didChange(kRemotePortKey);
    return true;
}

bool SocketClient::setNewHost(const std::optional<QString>& host, int32_t port) {
    if (isConnected_) {
        return false;
    }
    return setRemoteHost(host) && setRemotePort(port);
}

bool SocketClient::setDelegate(SocketClientDelegate* delegate) {
    if (isConnected_) {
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

ConnectResult SocketClient::connect() {
    if (isConnected_) {
        return ConnectResult::AlreadyConnected;
    }
    if (!remoteHost_) {
        return ConnectResult::NoHost;
    }
    if (remotePort_ < 1) {
        return ConnectResult::BadPort;
    }
    if (delegate_ == nullptr) {
        return ConnectResult::NoDelegate;
    }
    // The socket closes when it goes, on every path but the successful one.
    std::unique_ptr<platform::StreamSocket> socket = network_.createStreamSocket();
    if (!socket) {
        return ConnectResult::SocketError;
    }
    socket->setReuseOptions();
    const auto port = static_cast<uint16_t>(static_cast<uint32_t>(remotePort_) & 0xFFFFu);
    switch (socket->connect(*remoteHost_, port, connectionTimeout())) {
        case platform::ConnectOutcome::Connected:
            break;
        case platform::ConnectOutcome::TimedOut:
            return ConnectResult::TimedOut;
        case platform::ConnectOutcome::Failed:
            return ConnectResult::Failed;
        case platform::ConnectOutcome::PlatformError:
            return ConnectResult::SocketError;
        case platform::ConnectOutcome::Other:
            return ConnectResult::OtherFailure;
    }
    setC(std::make_unique<ClientConnection>(socket->takeFileHandle(),
                                            static_cast<ClientConnectionDelegate&>(*this)));
    setIsConnected(true);
    return ConnectResult::Connected;
}

void SocketClient::disconnect() {
    if (delegate_ != nullptr) {
        delegate_->connectionWillClose(*this);
    }
    setC(nullptr);
    setIsConnected(false);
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
    const std::optional<QByteArray> bytes = encode(text, encoding);
    if (!bytes) {
        return false;
    }
    return sendData(*bytes);
}

void SocketClient::addPropertyObserver(PropertyObserver* observer) {
    propertyObservers_.push_back(observer);
}

void SocketClient::removePropertyObserver(PropertyObserver* observer) {
    std::erase(propertyObservers_, observer);
}

void SocketClient::willChange(const QString& key) {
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
    disconnect();
}

}  // namespace pellora::server
