#pragma once

// The addresses of this computer's interfaces, kept from the kernel's routing socket: read
// whole once, then brought up to date from the address events queued on the same socket each
// time it is asked. Asking needs no new descriptor, so it answers also when the process has
// none left, and it never runs the event loop.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

struct nlmsghdr;

namespace pellora::platform {

class InterfaceAddresses {
public:
    // An address as the kernel gives it: the family and its bytes (4 for IPv4, 16 for IPv6).
    struct Address {
        int family = 0;
        std::array<uint8_t, 16> bytes{};
        bool operator==(const Address&) const = default;
        friend bool operator<(const Address& a, const Address& b) {
            return std::tie(a.family, a.bytes) < std::tie(b.family, b.bytes);
        }
    };

    // Nothing when the routing socket cannot be opened or read.
    static std::unique_ptr<InterfaceAddresses> open();
    ~InterfaceAddresses();
    InterfaceAddresses(const InterfaceAddresses&) = delete;
    InterfaceAddresses& operator=(const InterfaceAddresses&) = delete;

    // True when `address` is assigned to an interface now (loopback addresses always are);
    // absent when the kernel's list cannot be read.
    std::optional<bool> contains(const Address& address);
    // The indexes of the interfaces that hold `address` now; for a loopback address, the
    // loopback interface's. Empty when none does or the list cannot be read.
    std::vector<int> interfacesHolding(const Address& address);

private:
    explicit InterfaceAddresses(int descriptor);
    // Reads the whole list again; false when the kernel could not be asked.
    bool reload();
    // Applies every event queued since the last call; false when some were lost and the list
    // could not be read again.
    bool catchUp();
    void apply(const nlmsghdr& message);

    int fd_;
    uint32_t sequence_ = 0;
    bool known_ = false;
    // Each address with the index of each interface that holds it.
    std::set<std::pair<Address, int>> assigned_;
};

}  // namespace pellora::platform
