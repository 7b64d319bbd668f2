#pragma once

// Blocking IPv4 stream sockets for an outgoing connection, and host-name lookups.

#include "platform/FileHandle.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace pellora::platform {

enum class ConnectOutcome {
    Connected,
    Failed,         // refused, unreachable, or any error the attempt reported
    TimedOut,       // no answer within the time limit
    PlatformError,  // the socket could not be set up for the attempt
    Other,          // ended unsuccessfully in any other way
};

// An IPv4 TCP socket that is not yet connected. It closes when it goes, unless its
// descriptor was handed to a file handle.
class StreamSocket {
public:
    virtual ~StreamSocket() = default;
    // SO_REUSEADDR and SO_REUSEPORT, each set to 1; the outcome is not reported.
    virtual void setReuseOptions() = 0;
    // Connects within `timeLimit` and leaves the socket blocking.
    virtual ConnectOutcome connect(const QString& dottedQuad, uint16_t port,
                                   std::chrono::seconds timeLimit) = 0;
    // After a successful connect: a file handle that owns the descriptor from now on.
    virtual std::unique_ptr<FileHandle> takeFileHandle() = 0;
};

class Ipv4Network {
public:
    virtual ~Ipv4Network() = default;
    // A new IPv4 TCP stream socket, or nothing when the system refuses one.
    virtual std::unique_ptr<StreamSocket> createStreamSocket() = 0;
    // The first IPv4 address of `name`, in dotted-quad form; blocks for the lookup.
    virtual std::optional<QString> resolveHostName(const QString& name) = 0;
    // The host name that a reverse lookup of the IPv4 address finds.
    virtual std::optional<QString> reverseLookup(const QString& dottedQuad) = 0;
};

}  // namespace pellora::platform
