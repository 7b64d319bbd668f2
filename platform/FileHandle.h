#pragma once

// A byte stream over one descriptor: blocking writes, and background reads whose completion
// reaches the observers of this handle on the run loop.

#include <QByteArray>
#include <QString>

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
    // Writes all bytes, blocking until the descriptor took them; false when a write fails.
    // A peer that has gone makes the write fail; it never raises a signal.
    virtual bool writeData(const QByteArray& bytes) = 0;
    // Ends any outstanding read and closes the descriptor; later writes fail.
    virtual void closeFile() = 0;
    // The IPv4 address at the other end of the descriptor, when there is one.
    virtual std::optional<Ipv4Endpoint> peerAddress() const = 0;
};

}  // namespace pellora::platform
