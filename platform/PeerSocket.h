#pragma once

// Who owns the other end of a TCP connection: a socket of this computer and its Unix user,
// one of this computer whose owner can no longer be told, or a peer on another computer.

#include "platform/AsyncSocket.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace pellora::platform {

struct PeerSocket {
    enum class Kind {
        // A socket of this computer, held open by a process of `owner`.
        Owned,
        // A socket of this computer (or an address of it) whose owner can no longer be told:
        // already closed by its process (orphaned, in TIME-WAIT) or gone altogether.
        Orphaned,
        // No socket of this computer and none of its addresses: the peer is another computer.
        Remote,
        // The kernel could not be asked or did not answer.
        Unknown,
    };
    Kind kind = Kind::Unknown;
    uid_t owner = 0;  // only for Owned
};

// A program's socket that holds a port: the Unix user it belongs to.
struct PortHolder {
    uid_t uid = 0;
    QString userName;  // empty when the system knows no name for the user
};

class SocketOwners {
public:
    virtual ~SocketOwners() = default;

    // The socket whose own end is `source` and whose peer is `destination` (numeric IPv4 or
    // IPv6 address texts).
    virtual PeerSocket lookup(const SocketEndpoint& source, const SocketEndpoint& destination) = 0;
    // The Unix user of a program that keeps `port` from being listened on for every IPv4
    // address (or, with `ipv6`, every IPv6 address): one listening there, or connected from
    // it. Nothing when no such socket can be seen: a socket only bound to the port, without
    // listening, is one the kernel does not show.
    virtual std::optional<PortHolder> holderOfPort(uint16_t port, bool ipv6) = 0;
};

}  // namespace pellora::platform
