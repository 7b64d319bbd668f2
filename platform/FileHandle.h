#pragma once

// A byte stream over one descriptor: writes that never wait for the peer, and background reads
// whose completion reaches the observers of this handle on the run loop.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace pellora::platform {

struct Ipv4Endpoint {
    QString address;  // dotted quad
    uint16_t port = 0;
};

class FileHandle {
public:
    using ReadObserver = std::function<void(const QByteArray& bytes)>;

    // Stops every observation, then closes the descriptor.
    virtual ~FileHandle() = default;

    // Starts one background read, unless one is outstanding. Its completion is delivered once,
    // on the run loop, to the observers of this handle; no bytes mean the end of the stream
    // or a failed read. An observer may destroy the handle while it is being notified.
    virtual void readInBackgroundAndNotify() = 0;
    virtual int addReadObserver(ReadObserver observer) = 0;
    virtual void removeReadObserver(int observerId) = 0;
    // Hands the bytes to the system without waiting; false when the write fails. What the
    // system cannot take at once is sent as the peer reads; while such bytes wait, a further
    // write fails. When they are not all gone within `timeLimit`, the handle gives up on the
    // stream: the outstanding read completes with no bytes. A peer that has gone makes the
    // write fail; it never raises a signal.
    virtual bool writeData(const QByteArray& bytes, std::chrono::milliseconds timeLimit) = 0;
    // Ends any outstanding read and closes the descriptor; later writes fail.
    virtual void closeFile() = 0;
    // The IPv4 address at the other end of the descriptor, when there is one.
    virtual std::optional<Ipv4Endpoint> peerAddress() const = 0;
    // The IPv4 address of this end, when there is one.
    virtual std::optional<Ipv4Endpoint> localAddress() const = 0;
};

}  // namespace pellora::platform
