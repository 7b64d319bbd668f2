#pragma once

#include "platform/FileHandle.h"
#include "platform/Ipv4Network.h"
#include "platform/Lifetime.h"

#include <QSocketNotifier>
#include <QTimer>

#include <map>
#include <memory>

namespace pellora::platform {

// A file handle over a descriptor, reading when the Qt event loop reports it readable.
// Needs a QCoreApplication; completions arrive on that thread's event loop.
class DescriptorFileHandle final : public FileHandle {
public:
    explicit DescriptorFileHandle(int descriptor);
    ~DescriptorFileHandle() override;
    DescriptorFileHandle(const DescriptorFileHandle&) = delete;
    DescriptorFileHandle& operator=(const DescriptorFileHandle&) = delete;

    void readInBackgroundAndNotify() override;
    int addReadObserver(ReadObserver observer) override;
    void removeReadObserver(int observerId) override;
    bool writeData(const QByteArray& bytes, std::chrono::milliseconds timeLimit) override;
    void closeFile() override;
    std::optional<Ipv4Endpoint> peerAddress() const override;

private:
    void readReady();
    // Sends as much of the waiting bytes as the system takes now; false when sending failed.
    bool sendWaiting();
    void writable();
    // The waiting bytes cannot be delivered: the stream ends for both directions.
    void giveUpWriting();
    void notifyObservers(const QByteArray& bytes);

    int descriptor_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    // Bytes of the last write that the system has not taken yet.
    QByteArray unsent_;
    QTimer writeDeadline_;
    std::map<int, ReadObserver> observers_;
    int nextObserverId_ = 1;
    // Lets a notification notice that an observer destroyed the handle.
    LifetimeGuard lifetime_;
};

// IPv4 sockets and lookups of the C library.
class PosixIpv4Network final : public Ipv4Network {
public:
    std::unique_ptr<StreamSocket> createStreamSocket() override;
    std::optional<QString> resolveHostName(const QString& name) override;
    std::optional<QString> reverseLookup(const QString& dottedQuad) override;
};

}  // namespace pellora::platform
