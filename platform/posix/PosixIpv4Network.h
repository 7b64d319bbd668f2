#pragma once

#include "platform/FileHandle.h"
#include "platform/Ipv4Network.h"
#include "platform/Lifetime.h"
#include "platform/RunLoop.h"

#include <map>
#include <memory>

namespace pellora::platform {

// A file handle over a descriptor, reading when the run loop reports it readable.
class DescriptorFileHandle final : public FileHandle {
public:
    // `runLoop` must outlive the handle.
    DescriptorFileHandle(RunLoop& runLoop, int descriptor);
    ~DescriptorFileHandle() override;
    DescriptorFileHandle(const DescriptorFileHandle&) = delete;
    DescriptorFileHandle& operator=(const DescriptorFileHandle&) = delete;

    void readInBackgroundAndNotify() override;
    int addReadObserver(ReadObserver observer) override;
    void removeReadObserver(int observerId) override;
    bool writeData(const QByteArray& bytes, std::chrono::milliseconds timeLimit) override;
    void closeFile() override;
    std::optional<Ipv4Endpoint> peerAddress() const override;
    std::optional<Ipv4Endpoint> localAddress() const override;

private:
    void ready(uint32_t events);
    void readReady();
    // Sends as much of the waiting bytes as the system takes now; false when sending failed.
    bool sendWaiting();
    void writable();
    // The waiting bytes cannot be delivered: the stream ends for both directions.
    void giveUpWriting();
    void watchFor(uint32_t events);
    void notifyObservers(const QByteArray& bytes);

    RunLoop& runLoop_;
    int descriptor_;
    std::unique_ptr<IoSource> source_;
    bool reading_ = false;
    // Bytes of the last write that the system has not taken yet, and when they must be gone.
    QByteArray unsent_;
    std::shared_ptr<Timer> writeDeadline_;
    std::map<int, ReadObserver> observers_;
    int nextObserverId_ = 1;
    // Lets a notification notice that an observer destroyed the handle.
    LifetimeGuard lifetime_;
};

// IPv4 sockets and lookups of the C library, on the run loop: connects wait for the socket to
// become writable there, and a lookup runs on a thread of its own that ends with it.
class PosixIpv4Network final : public Ipv4Network {
public:
    // `runLoop` must outlive the network and everything it makes.
    explicit PosixIpv4Network(RunLoop& runLoop) : runLoop_(runLoop) {}

    std::unique_ptr<StreamSocket> createStreamSocket() override;
    std::unique_ptr<HostLookup> lookUpHostName(const QString& name,
                                               HostLookupHandler done) override;
    std::optional<QString> resolveHostName(const QString& name) override;
    std::optional<QString> reverseLookup(const QString& dottedQuad) override;

private:
    RunLoop& runLoop_;
};

}  // namespace pellora::platform
