#pragma once

// The outgoing IPv4 TCP client: one target, one connection at a time, opened synchronously
// with a time limit; writes bytes or text and reports arrivals and the end of the connection
// to its delegate.

#include "platform/Ipv4Network.h"
#include "server/link/ClientConnection.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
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

namespace string_encoding {
inline constexpr uint64_t kAscii = 1;
inline constexpr uint64_t kUtf8 = 4;
inline constexpr uint64_t kIsoLatin1 = 5;
}  // namespace string_encoding

class SocketClient final : private ClientConnectionDelegate {
public:
    // A client that still needs init(); `network` must outlive it.
    explicit SocketClient(platform::Ipv4Network& network);
    // Disconnects first when still connected, so the delegate hears connectionDidClose.
    ~SocketClient() override;
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    static std::unique_ptr<SocketClient> client(platform::Ipv4Network& network);
    static std::unique_ptr<SocketClient> clientWithHost(platform::Ipv4Network& network,
                                                        const std::optional<QString>& host,
                                                        int32_t port,
                                                        SocketClientDelegate* delegate);
    // A connected client, or nothing when the connect result is not Connected.
    static std::unique_ptr<SocketClient> clientConnectedTo(platform::Ipv4Network& network,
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
    bool hasBeenInitialized() const { return hasBeenInitialized_; }
    // The stored time limit, or 30 s when none above 0 is stored.
    std::chrono::seconds connectionTimeout() const;
    uint64_t defaultStringEncoding() const { return defaultStringEncoding_; }
    std::optional<QString> remoteHostName() const;

    ConnectResult connect();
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

    platform::Ipv4Network& network_;
    std::vector<PropertyObserver*> propertyObservers_;

    SocketClientDelegate* delegate_ = nullptr;
    std::unique_ptr<ClientConnection> c_;
    std::optional<QString> remoteHost_;
    int32_t remotePort_ = 0;
    bool isConnected_ = false;
    bool hasBeenInitialized_ = false;
    std::chrono::seconds connectionTimeout_{0};
    uint64_t defaultStringEncoding_ = string_encoding::kUtf8;
};

}  // namespace pellora::server
