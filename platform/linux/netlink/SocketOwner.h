#pragma once

// Who owns the other end of a TCP connection, as Linux's socket diagnostics tell it.

#include "platform/PeerSocket.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace pellora::platform {

// Asks the kernel through NETLINK_SOCK_DIAG. The netlink socket stays open for the life of the
// object, so that a lookup needs no new descriptor even when the process has none left.
class TcpSocketOwners final : public SocketOwners {
public:
    TcpSocketOwners();
    ~TcpSocketOwners() override;
    TcpSocketOwners(const TcpSocketOwners&) = delete;
    TcpSocketOwners& operator=(const TcpSocketOwners&) = delete;

    // Looked up in this network namespace.
    PeerSocket lookup(const SocketEndpoint& source, const SocketEndpoint& destination) override;

private:
    int fd_;
    uint32_t sequence_ = 0;
};

// True when `address` (a numeric address text) is a loopback address or one assigned to an
// interface of this network namespace; absent when the interfaces cannot be listed.
std::optional<bool> isAddressOfThisHost(const QString& address);

}  // namespace pellora::platform
