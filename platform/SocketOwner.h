#pragma once

// Which Unix user owns a TCP socket of this computer, found by the socket's two ends.

#include "platform/AsyncSocket.h"

#include <sys/types.h>

#include <cstdint>

#include <optional>

namespace pellora::platform {

// Asks the kernel through NETLINK_SOCK_DIAG. The netlink socket stays open for the life of the
// object, so that a lookup needs no new descriptor even when the process has none left.
class TcpSocketOwners {
public:
    TcpSocketOwners();
    ~TcpSocketOwners();
    TcpSocketOwners(const TcpSocketOwners&) = delete;
    TcpSocketOwners& operator=(const TcpSocketOwners&) = delete;

    // The owner of the TCP socket whose own end is `source` and whose peer is `destination`
    // (numeric IPv4 or IPv6 address texts). Absent when no such socket exists in this network
    // namespace or the kernel does not answer.
    std::optional<uid_t> owner(const SocketEndpoint& source, const SocketEndpoint& destination);

private:
    int fd_;
    uint32_t sequence_ = 0;
};

}  // namespace pellora::platform
