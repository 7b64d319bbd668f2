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

// Asks the kernel through NETLINK_SOCK_DIAG. The netlink socket stays open for the life of the
// object, so that a lookup needs no new descriptor even when the process has none left.
class TcpSocketOwners {
public:
    TcpSocketOwners();
    ~TcpSocketOwners();
    TcpSocketOwners(const TcpSocketOwners&) = delete;
    TcpSocketOwners& operator=(const TcpSocketOwners&) = delete;

    // The socket whose own end is `source` and whose peer is `destination` (numeric IPv4 or
    // IPv6 address texts), looked up in this network namespace.
    PeerSocket lookup(const SocketEndpoint& source, const SocketEndpoint& destination);

private:
    int fd_;
    uint32_t sequence_ = 0;
};

// True when `address` (a numeric address text) is a loopback address or one assigned to an
// interface of this network namespace; absent when the interfaces cannot be listed.
std::optional<bool> isAddressOfThisHost(const QString& address);

}  // namespace pellora::platform
