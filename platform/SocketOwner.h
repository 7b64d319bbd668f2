#pragma once

// Which Unix user owns a TCP socket of this computer, found by the socket's two ends.

#include "platform/AsyncSocket.h"

#include <sys/types.h>

#include <optional>

namespace pellora::platform {

// The owner of the TCP socket whose own end is `source` and whose peer is `destination`
// (numeric IPv4 or IPv6 address texts), asked of the kernel through NETLINK_SOCK_DIAG. Absent
// when no such socket exists in this network namespace or the kernel does not answer.
std::optional<uid_t> tcpSocketOwner(const SocketEndpoint& source,
                                    const SocketEndpoint& destination);

}  // namespace pellora::platform
