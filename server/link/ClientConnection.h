#pragma once

// Reads one connected socket and hands every completed read to its delegate as one arrival:
// the bytes, and their text when they are valid UTF-8.

#include "platform/FileHandle.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace pellora::server {

class ClientConnection;

class ClientConnectionDelegate {
public:
    virtual ~ClientConnectionDelegate() = default;
    // Every delivered arrival; the text is absent when the bytes are not valid UTF-8.
    virtual void didReceiveMessage(const std::optional<QString>& message, const QByteArray& data,
                                   ClientConnection& connection) = 0;
    // Once, when a read returned no bytes. The delegate may destroy the reader here.
    virtual void closeConnection(ClientConnection& connection) = 0;
};

class ClientConnection {
public:
    // Takes the handle and starts reading at once. The delegate must outlive the reader.
    ClientConnection(std::unique_ptr<platform::FileHandle> fileHandle,
                     ClientConnectionDelegate& delegate);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    platform::FileHandle& fileHandle() const { return *fileHandle_; }
    const QString& remoteAddress() const { return remoteAddress_; }
    void setRemoteAddress(const QString& address) { remoteAddress_ = address; }
    int32_t remotePort() const { return remotePort_; }
    void setRemotePort(int32_t port) { remotePort_ = port; }
    // "address:port"
    QString description() const;

    // Handles one completed read of the handle.
    void dataReceivedNotification(const QByteArray& data);

private:
    std::unique_ptr<platform::FileHandle> fileHandle_;
    ClientConnectionDelegate* connectionDelegate_;
    QString remoteAddress_;
    int32_t remotePort_ = 0;
    int observerId_ = 0;
};

}  // namespace pellora::server
