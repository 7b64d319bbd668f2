#pragma once

// IPv4 stream sockets for an outgoing connection, connected on the run loop, and host-name
// lookups.

#include "platform/FileHandle.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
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

using ConnectHandler = std::function<void(ConnectOutcome)>;

// An IPv4 TCP socket that is not yet connected. It closes when it goes, unless its
// descriptor was handed to a file handle; an attempt under way ends with it, untold.
class StreamSocket {
public:
    virtual ~StreamSocket() = default;
    // SO_REUSEADDR and SO_REUSEPORT, each set to 1; the outcome is not reported.
    virtual void setReuseOptions() = 0;
    // Starts connecting without waiting: `done` gets the outcome from the run loop once the
    // attempt ends, at the latest when `timeLimit` has passed, and never before this returns.
    virtual void connect(const QString& dottedQuad, uint16_t port, std::chrono::seconds timeLimit,
                         ConnectHandler done) = 0;
    // After a successful connect: a file handle that owns the descriptor from now on.
    virtual std::unique_ptr<FileHandle> takeFileHandle() = 0;
};

// A host-name lookup under way; dropping it drops its answer.
class HostLookup {
public:
    virtual ~HostLookup() = default;
};
using HostLookupHandler = std::function<void(const std::optional<QString>& dottedQuad)>;

class Ipv4Network {
public:
    virtual ~Ipv4Network() = default;
    // A new IPv4 TCP stream socket, or nothing when the system refuses one.
    virtual std::unique_ptr<StreamSocket> createStreamSocket() = 0;
    // Looks up the first IPv4 address of `name` without holding the run loop: `done` gets it
    // in dotted-quad form, or nothing when the name has none, from the loop and never before
    // this returns.
    virtual std::unique_ptr<HostLookup> lookUpHostName(const QString& name,
                                                       HostLookupHandler done) = 0;
    // The same, waiting for the answer.
    virtual std::optional<QString> resolveHostName(const QString& name) = 0;
    // The host name that a reverse lookup of the IPv4 address finds.
    virtual std::optional<QString> reverseLookup(const QString& dottedQuad) = 0;
};

}  // namespace pellora::platform
