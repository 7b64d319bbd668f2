/*
 * Answers which interfaces hold an address from a set mirrored from the kernel over one netlink
 * socket. open() subscribes to address events and reads the full list; each later question that
 * needs the set first goes through catchUp(), which drains the queued events without waiting. Both
 * ways of reading feed apply(), the one place that adds to the set or removes single entries. When
 * events were lost or a read failed, `known_` decides whether the set can be used or reload() has
 * to build it anew.
 */
#include "platform/linux/netlink/InterfaceAddresses.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace pellora::platform {

namespace {

// A list read again after lost events gives up after this many tries in a row.
constexpr int kReloadAttempts = 3;

bool isLoopback(const InterfaceAddresses::Address& address) {
    if (address.family == AF_INET) {
        return address.bytes[0] == 127;
    }
    static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
    return address.family == AF_INET6 && address.bytes == kLoopback6;
}

}  // namespace

std::unique_ptr<InterfaceAddresses> InterfaceAddresses::open() {
    const int descriptor = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (descriptor < 0) {
        return nullptr;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // The groups are joined before the list is requested, so a change made while the list is being
    // read is queued on this socket and not missed.
    address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    // One second for each blocking read in reload(), so a kernel that stays silent ends in a
    // failure instead of a hang. catchUp() reads with MSG_DONTWAIT and never waits that long for
    // events.
    const timeval limit{1, 0};
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
        ::close(descriptor);
        return nullptr;
    }
    // From here the object owns the descriptor and closes it, also when the first reload() fails.
    std::unique_ptr<InterfaceAddresses> list(new InterfaceAddresses(descriptor));
    if (!list->reload()) {
        return nullptr;
    }
    return list;
}

InterfaceAddresses::InterfaceAddresses(int descriptor) : fd_(descriptor) {}

InterfaceAddresses::~InterfaceAddresses() {
    ::close(fd_);
}

std::optional<bool> InterfaceAddresses::contains(const Address& address) {
    if (isLoopback(address)) {
        return true;
    }
    if (!catchUp()) {
        return std::nullopt;
    }
    // Pairs sort by address, then by index, so the smallest int lands before every entry of this
    // address: held by interfaces 2 and 5, the search stops at the one with 2. An IPv4 address
    // must have zeros after its fourth byte, as apply() stores it, or it matches nothing.
    const auto first = assigned_.lower_bound({address, std::numeric_limits<int>::min()});
    return first != assigned_.end() && first->first == address;
}

std::vector<int> InterfaceAddresses::interfacesHolding(const Address& address) {
    if (!catchUp()) {
        return {};
    }
    Address held = address;
    if (isLoopback(address)) {
        // All of 127.0.0.0/8 is the loopback interface's, which holds 127.0.0.1 and ::1.
        held = {};
        held.family = address.family;
        if (address.family == AF_INET) {
            held.bytes = {127, 0, 0, 1};
        } else {
            held.bytes[15] = 1;
        }
    }
    std::vector<int> interfaces;
    for (auto entry = assigned_.lower_bound({held, std::numeric_limits<int>::min()});
         entry != assigned_.end() && entry->first == held; ++entry) {
        interfaces.push_back(entry->second);
    }
    return interfaces;
}

bool InterfaceAddresses::reload() {
    for (int attempt = 0; attempt < kReloadAttempts; ++attempt) {
        // Stays false on every failing way out, so a half-filled set is never used: the next
        // catchUp() begins with a full read.
        known_ = false;
        assigned_.clear();
        struct {
            nlmsghdr header;
            ifaddrmsg request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = RTM_GETADDR;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        // Each attempt has its own number, so the end mark of a list given up earlier is not taken
        // for the end of this one.
        message.header.nlmsg_seq = ++sequence_;
        message.request.ifa_family = AF_UNSPEC;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
            return false;
        }
        // Events queued before and during the list are applied in the order they come: each
        // tells the state after its change, so the last word on an address is the right one.
        bool lost = false;
        bool done = false;
        while (!done && !lost) {
            alignas(nlmsghdr) char buffer[32768];
            sockaddr_nl sender{};
            socklen_t senderLength = sizeof sender;
            const ssize_t received = ::recvfrom(
                fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (received < 0 && errno == EINTR) {
                continue;
            }
            if (received < 0 && errno == ENOBUFS) {
                // The dropped messages may have been part of the list itself, so the attempt is
                // abandoned and the next one starts from an empty set.
                lost = true;
                break;
            }
            if (received <= 0) {
                return false;
            }
            // Only the kernel speaks for the interfaces; another process may send here too.
            if (sender.nl_pid != 0) {
                continue;
            }
            auto left = static_cast<unsigned int>(received);
            for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left);
                 header = NLMSG_NEXT(header, left)) {
                const bool answer = header->nlmsg_seq == sequence_;
                if (answer && header->nlmsg_type == NLMSG_DONE) {
                    done = true;
                } else if (answer && header->nlmsg_type == NLMSG_ERROR) {
                    return false;
                } else {
                    // Takes both the entries of the list and events from other changes, whatever
                    // their sequence number; apply() skips message types it does not know.
                    apply(*header);
                }
            }
        }
        if (done) {
            known_ = true;
            return true;
        }
    }
    return false;
}

// Leaves the set current when it returns true. The loop ends only when the queue is empty, since a
// single read returns just one datagram and later ones may undo what it says.
bool InterfaceAddresses::catchUp() {
    if (!known_) {
        return reload();
    }
    while (true) {
        alignas(nlmsghdr) char buffer[32768];
        sockaddr_nl sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t received = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return true;
            }
            // ENOBUFS: the kernel dropped events for want of room.
            return reload();
        }
        if (received == 0) {
            return true;
        }
        if (sender.nl_pid != 0) {
            continue;
        }
        auto left = static_cast<unsigned int>(received);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            apply(*header);
        }
    }
}

// Safe to repeat: an address reported twice, once by an event and once by the list, is stored
// once, and removing an absent one does nothing.
void InterfaceAddresses::apply(const nlmsghdr& message) {
    const bool added = message.nlmsg_type == RTM_NEWADDR;
    if ((!added && message.nlmsg_type != RTM_DELADDR) ||
        message.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        return;
    }
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&message));
    // Zero marks a family that is not tracked.
    const size_t length = info->ifa_family == AF_INET ? 4 : info->ifa_family == AF_INET6 ? 16 : 0;
    if (length == 0) {
        return;
    }
    // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on a point-to-point
    // link, and the own one everywhere else.
    const rtattr* local = nullptr;
    const rtattr* address = nullptr;
    auto left = static_cast<unsigned int>(IFA_PAYLOAD(&message));
    for (const rtattr* attribute = IFA_RTA(info); RTA_OK(attribute, left);
         attribute = RTA_NEXT(attribute, left)) {
        // Too short to hold an address of this family; copying `length` bytes from it would read
        // past its end.
        if (RTA_PAYLOAD(attribute) < length) {
            continue;
        }
        if (attribute->rta_type == IFA_LOCAL) {
            local = attribute;
        } else if (attribute->rta_type == IFA_ADDRESS) {
            address = attribute;
        }
    }
    const rtattr* own = local != nullptr ? local : address;
    if (own == nullptr) {
        return;
    }
    Address key;
    key.family = info->ifa_family;
    std::memcpy(key.bytes.data(), RTA_DATA(own), length);
    // The interface index is part of the entry, so an address held by two interfaces remains when
    // one of them loses it.
    const auto entry = std::make_pair(key, static_cast<int>(info->ifa_index));
    if (added) {
        assigned_.insert(entry);
    } else {
        assigned_.erase(entry);
    }
}

}  // namespace pellora::platform
