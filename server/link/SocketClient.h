#pragma once

// The outgoing IPv4 TCP client: one target, one connection at a time, opened on the run loop
// with a time limit; writes bytes or text and reports arrivals and the end of the connection
// to its delegate.

#include "platform/Ipv4Network.h"
#include "platform/Lifetime.h"
#include "platform/RunLoop.h"
#include "server/link/ClientConnection.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pellora::server {

class SocketClient;

// Every operation is optional: the defaults do nothing.
class SocketClientDelegate {
public:
    virtual ~SocketClientDelegate() = default;
    virtual void didReceiveMessage(const std::optional<QString>& message, const QByteArray& data,
                                   ClientConnection& connection);
    // At the start of disconnect, while the reader is still attached.
    virtual void connectionWillClose(SocketClient& client);
    // At the end of disconnect, after the reader is gone and isConnected is false.
    virtual void connectionDidClose(SocketClient& client);
};

// Hears each change of an observable property of the client, before and after it is stored.
class PropertyObserver {
public:
    virtual ~PropertyObserver() = default;
    virtual void willChangeValueForKey(const QString& key) = 0;
    virtual void didChangeValueForKey(const QString& key) = 0;
};

// What connect() ended with; the numbers are the ones its log lines tell.
enum class ConnectResult : int32_t {
    Connected = 1,
    AlreadyConnected = 2,
    NoHost = 4,
    BadPort = 8,
    NoDelegate = 16,
    Failed = 32,
    TimedOut = 64,
    SocketError = 128,
    OtherFailure = 256,
};

using ConnectDone = std::function<void(ConnectResult)>;

namespace string_encoding {
inline constexpr uint64_t kAscii = 1;
inline constexpr uint64_t kUtf8 = 4;
inline constexpr uint64_t kIsoLatin1 = 5;
}  // namespace string_encoding

class SocketClient final : private ClientConnectionDelegate {
public:
    // A client that still needs init(); `network` and `runLoop` must outlive it.
    SocketClient(platform::Ipv4Network& network, platform::RunLoop& runLoop);
    // Disconnects first when still connected, so the delegate hears connectionDidClose.
    ~SocketClient() override;
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    static std::unique_ptr<SocketClient> client(platform::Ipv4Network& network,
                                                platform::RunLoop& runLoop);
    static std::unique_ptr<SocketClient> clientWithHost(platform::Ipv4Network& network,
                                                        platform::RunLoop& runLoop,
                                                        const std::optional<QString>& host,
                                                        int32_t port,
                                                        SocketClientDelegate* delegate);

    // False when the client was initialised before.
    bool init();
    // init, setRemoteHost, setRemotePort, setDelegate; false as soon as one refuses.
    bool initWithHost(const std::optional<QString>& host, int32_t port,
                      SocketClientDelegate* delegate);

    bool setRemoteHost(const std::optional<QString>& host);
    bool setRemotePort(int32_t port);
    bool setNewHost(const std::optional<QString>& host, int32_t port);
    // The delegate must outlive the client or be replaced before it goes.
    bool setDelegate(SocketClientDelegate* delegate);
    void setConnectionTimeout(std::chrono::seconds timeout);
    void setDefaultStringEncoding(uint64_t encoding);
    void setC(std::unique_ptr<ClientConnection> connection);
    void setIsConnected(bool connected);

    SocketClientDelegate* delegate() const { return delegate_; }
    ClientConnection* c() const { return c_.get(); }
    const std::optional<QString>& remoteHost() const { return remoteHost_; }
    int32_t remotePort() const { return remotePort_; }
    bool isConnected() const { return isConnected_; }
    // From a connect until its result is told.
    bool isConnecting() const { return static_cast<bool>(connecting_); }
    bool hasBeenInitialized() const { return hasBeenInitialized_; }
    // The stored time limit, or 30 s when none above 0 is stored.
    std::chrono::seconds connectionTimeout() const;
    uint64_t defaultStringEncoding() const { return defaultStringEncoding_; }
    std::optional<QString> remoteHostName() const;
    // This end of the connection, while connected.
    std::optional<platform::Ipv4Endpoint> localAddress() const;

    // Connects to the target within the connection timeout without waiting: `done` gets the
    // result from the run loop, never before this returns, and not at all when the client goes
    // first. While a connect is under way another one is refused as AlreadyConnected.
    void connect(ConnectDone done);
    void disconnect();

    // False when the bytes could not be written, also when no connection is attached or bytes
    // of an earlier send still wait for the peer. Never waits: bytes the peer has not taken
    // within the connection timeout end the connection.
    bool sendData(const QByteArray& data);
    bool sendString(const QString& text);
    bool sendString(const QString& text, uint64_t encoding);

    void addPropertyObserver(PropertyObserver* observer);
    void removePropertyObserver(PropertyObserver* observer);

    // The strict form: four decimal parts 0 to 255, no leading zeros, nothing else.
    static bool isDottedQuad(const QString& text);

private:
    void didReceiveMessage(const std::optional<QString>& message, const QByteArray& data,
                           ClientConnection& connection) override;
    void closeConnection(ClientConnection& connection) override;

    void willChange(const QString& key);
    void didChange(const QString& key);
    void tellLater(const ConnectDone& done, ConnectResult result);
    void connected(ConnectDone done, platform::ConnectOutcome outcome);

    platform::Ipv4Network& network_;
    platform::RunLoop& runLoop_;
    std::vector<PropertyObserver*> propertyObservers_;

    SocketClientDelegate* delegate_ = nullptr;
    std::unique_ptr<ClientConnection> c_;
    std::optional<QString> remoteHost_;
    int32_t remotePort_ = 0;
    bool isConnected_ = false;
    bool hasBeenInitialized_ = false;
    std::chrono::seconds connectionTimeout_{0};
    uint64_t defaultStringEncoding_ = string_encoding::kUtf8;
    // The socket of the connect under way.
    std::unique_ptr<platform::StreamSocket> connecting_;
    platform::LifetimeGuard lifetime_;
};

}  // namespace pellora::server
