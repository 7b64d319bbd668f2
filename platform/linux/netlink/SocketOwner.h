#pragma once

// Who owns the other end of a TCP connection, as Linux's socket diagnostics tell it.

#include "platform/PeerSocket.h"
#include "platform/linux/netlink/InterfaceAddresses.h"

#include <cstdint>
#include <memory>

namespace pellora::platform {

// Asks the kernel through NETLINK_SOCK_DIAG. Its netlink sockets stay open for the life of
// the object, so that a lookup needs no new descriptor even when the process has none left.
//
// A lookup asks for the connection's four-tuple, seen from the peer's side, as a packet
// arriving through each interface that holds the service's address would find it, so that a
// peer's socket bound to a device is found too; it takes only a record with exactly that
// four-tuple in the state of a connection (never the listener the kernel falls back to).
// Without such a record, a peer with an address of this computer had a socket here that
// cannot be shown any more; any other peer is on another computer.
class TcpSocketOwners final : public SocketOwners {
public:
    TcpSocketOwners();
    ~TcpSocketOwners() override;
    TcpSocketOwners(const TcpSocketOwners&) = delete;
    TcpSocketOwners& operator=(const TcpSocketOwners&) = delete;

    PeerSocket lookup(const SocketEndpoint& source, const SocketEndpoint& destination) override;
    std::optional<PortHolder> holderOfPort(uint16_t port, bool ipv6) override;

private:
    int fd_;
    uint32_t sequence_ = 0;
    // Absent when the routing socket could not be opened: every peer whose socket is not
    // found is then of unknown whereabouts.
    std::unique_ptr<InterfaceAddresses> addresses_;
};

}  // namespace pellora::platform
