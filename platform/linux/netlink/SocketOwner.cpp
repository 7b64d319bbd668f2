#include "platform/linux/netlink/SocketOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace pellora::platform {

namespace {

constexpr uint32_t stateBit(int state) {
    return 1U << static_cast<unsigned>(state);
}

// The states of a socket at one end of a connection: open, or closing with its process still
// holding it. A listener, a socket in TIME-WAIT and a half-open one are none of them.
constexpr uint32_t kConnectedStates = stateBit(TCP_ESTABLISHED) | stateBit(TCP_FIN_WAIT1) |
                                      stateBit(TCP_FIN_WAIT2) | stateBit(TCP_CLOSE_WAIT) |
                                      stateBit(TCP_CLOSING) | stateBit(TCP_LAST_ACK);
// An address in the form the kernel keeps it for a socket of `family`: an IPv4 address in an
// IPv6 socket is the mapped one (::ffff:a.b.c.d).
struct KernelAddress {
    int family = 0;
    std::array<uint8_t, 16> bytes{};
};

std::optional<KernelAddress> parseAddress(const QString& text) {
    const QByteArray latin = text.toLatin1();
    KernelAddress address;
    if (inet_pton(AF_INET, latin.constData(), address.bytes.data()) == 1) {
        address.family = AF_INET;
        return address;
    }
    if (inet_pton(AF_INET6, latin.constData(), address.bytes.data()) == 1) {
        address.family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

KernelAddress mapped(const KernelAddress& v4) {
    KernelAddress v6;
    v6.family = AF_INET6;
    v6.bytes[10] = 0xff;
    v6.bytes[11] = 0xff;
    std::memcpy(&v6.bytes[12], v4.bytes.data(), 4);
    return v6;
}

bool sameAddress(const __be32 (&field)[4], const KernelAddress& address) {
    return std::memcmp(field, address.bytes.data(), address.family == AF_INET ? 4 : 16) == 0;
}

// The value of the one-byte attribute `type` of a record, if it has one.
std::optional<uint8_t> byteAttribute(const nlmsghdr& header, unsigned short type) {
    const auto* record = static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
    auto left = static_cast<int>(header.nlmsg_len - NLMSG_LENGTH(sizeof *record));
    for (auto* attribute = reinterpret_cast<const nlattr*>(record + 1);
         left >= static_cast<int>(sizeof(nlattr)) && attribute->nla_len >= sizeof(nlattr) &&
         static_cast<int>(attribute->nla_len) <= left;
         left -= NLA_ALIGN(attribute->nla_len),
               attribute = reinterpret_cast<const nlattr*>(
                   reinterpret_cast<const char*>(attribute) + NLA_ALIGN(attribute->nla_len))) {
        if ((attribute->nla_type & NLA_TYPE_MASK) == type && attribute->nla_len >= NLA_HDRLEN + 1) {
            return *(reinterpret_cast<const uint8_t*>(attribute) + NLA_HDRLEN);
        }
    }
    return std::nullopt;
}

using RecordHandler = std::function<void(const nlmsghdr&, const inet_diag_msg&)>;

// Lists the TCP sockets of `family` in `states` whose own port is `port` (a filter the kernel
// runs on every socket it has, bound to a device or not), handing each record to `onRecord`.
// False when the kernel could not be asked or did not answer to the end. The kernel walks its
// whole table for this: it is for the rare question, never for every connection.
bool listSockets(int fd, uint32_t sequence, int family, uint32_t states, uint16_t port,
                 const RecordHandler& onRecord) {
    // The test and the port it compares with; on a match the filter ends and accepts, otherwise
    // it jumps past its end, which rejects.
    const std::array<inet_diag_bc_op, 2> filter{{
        {INET_DIAG_BC_S_EQ, 2 * sizeof(inet_diag_bc_op), 2 * sizeof(inet_diag_bc_op) + 4},
        {0, 0, port},
    }};
    const auto filterBytes = static_cast<int>(sizeof filter);
    std::vector<char> request(NLMSG_SPACE(sizeof(inet_diag_req_v2)) + NLA_HDRLEN +
                              static_cast<size_t>(filterBytes));
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_len = static_cast<uint32_t>(request.size());
    header->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header->nlmsg_seq = sequence;
    auto* query = static_cast<inet_diag_req_v2*>(NLMSG_DATA(header));
    query->sdiag_family = static_cast<__u8>(family);
    query->sdiag_protocol = IPPROTO_TCP;
    query->idiag_states = states;
    auto* attribute =
        reinterpret_cast<nlattr*>(request.data() + NLMSG_SPACE(sizeof(inet_diag_req_v2)));
    attribute->nla_type = INET_DIAG_REQ_BYTECODE;
    attribute->nla_len = static_cast<uint16_t>(NLA_HDRLEN + filterBytes);
    std::memcpy(reinterpret_cast<char*>(attribute) + NLA_HDRLEN, filter.data(), sizeof filter);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    while (true) {
        alignas(nlmsghdr) char answer[16384];
        sockaddr_nl sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t received = ::recvfrom(fd, answer, sizeof answer, 0,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return false;
        }
        if (sender.nl_pid != 0) {
            continue;  // only the kernel answers
        }
        auto left = static_cast<unsigned int>(received);
        for (auto* part = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(part, left);
             part = NLMSG_NEXT(part, left)) {
            if (part->nlmsg_seq != sequence) {
                continue;  // the late answer to an earlier lookup that gave up waiting
            }
            if (part->nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (part->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                part->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return false;  // an error: no diagnostics for TCP, or the filter refused
            }
            onRecord(*part, *static_cast<const inet_diag_msg*>(NLMSG_DATA(part)));
        }
    }
}

// What the kernel's lookup of one four-tuple found.
enum class Found { Nothing, Record, Failure };

// Asks the kernel for the TCP socket whose own end is `from`:`sourcePort` and whose peer is
// `to`:`destinationPort`, as a packet to it arriving on interface `interfaceIndex` would find
// it: a socket bound to no device, or to that one. With no connection there, the kernel
// answers with a listener on `from`'s port, if there is one.
Found findSocket(int fd, uint32_t sequence, const KernelAddress& from, uint16_t sourcePort,
                 const KernelAddress& to, uint16_t destinationPort, int interfaceIndex,
                 inet_diag_msg* record) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = static_cast<__u8>(from.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(sourcePort);
    message.request.id.idiag_dport = htons(destinationPort);
    message.request.id.idiag_if = static_cast<__u32>(interfaceIndex);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const size_t length = from.family == AF_INET ? 4 : 16;
    std::memcpy(message.request.id.idiag_src, from.bytes.data(), length);
    std::memcpy(message.request.id.idiag_dst, to.bytes.data(), length);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return Found::Failure;
    }
    while (true) {
        alignas(nlmsghdr) char answer[8192];
        sockaddr_nl sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t received = ::recvfrom(fd, answer, sizeof answer, 0,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return Found::Failure;
        }
        auto left = static_cast<unsigned int>(received);
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        if (sender.nl_pid != 0 || !NLMSG_OK(header, left) || header->nlmsg_seq != sequence) {
            continue;  // not the kernel, or the late answer to a lookup that gave up waiting
        }
        if (header->nlmsg_type == NLMSG_ERROR &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            return error->error == -ENOENT ? Found::Nothing : Found::Failure;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return Found::Failure;
        }
        *record = *static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        return Found::Record;
    }
}

}  // namespace

TcpSocketOwners::TcpSocketOwners()
    : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)),
      addresses_(InterfaceAddresses::open()) {
    if (fd_ >= 0) {
        const timeval limit{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
}

TcpSocketOwners::~TcpSocketOwners() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

PeerSocket TcpSocketOwners::lookup(const SocketEndpoint& source,
                                   const SocketEndpoint& destination) {
    const std::optional<KernelAddress> peer = parseAddress(source.address);
    const std::optional<KernelAddress> own = parseAddress(destination.address);
    if (fd_ < 0 || !addresses_ || !peer || !own || peer->family != own->family) {
        return {};
    }
    const auto listed = [](const KernelAddress& address) {
        InterfaceAddresses::Address key;
        key.family = address.family;
        key.bytes = address.bytes;
        return key;
    };
    const std::optional<bool> ownAddress = addresses_->contains(listed(*peer));
    if (!ownAddress) {
        return {};
    }
    // The kernel takes a connection to an address of this computer in only through the
    // interface that holds it (loopback for its own loopback addresses): a peer's socket
    // bound to a device is bound to one of those. Asked as a packet from each of them would,
    // the kernel finds the peer's socket whether it is bound to the device or to none.
    std::vector<int> interfaces = addresses_->interfacesHolding(listed(*own));
    if (interfaces.empty()) {
        interfaces.push_back(0);
    }
    bool gone = false;
    for (const int interfaceIndex : interfaces) {
        inet_diag_msg record{};
        const Found found = findSocket(fd_, ++sequence_, *peer, source.port, *own, destination.port,
                                       interfaceIndex, &record);
        if (found == Found::Failure) {
            return {};
        }
        if (found == Found::Nothing) {
            continue;
        }
        // Only the peer's own socket counts: its own end the source, its peer the service's
        // end, exactly. The kernel's fallback, a listener on the source port, is none of it.
        // An IPv4 peer's socket may be an IPv6 one that speaks IPv4 through mapped addresses.
        const KernelAddress from = record.idiag_family == peer->family ? *peer : mapped(*peer);
        const KernelAddress to = record.idiag_family == own->family ? *own : mapped(*own);
        if (ntohs(record.id.idiag_sport) != source.port ||
            ntohs(record.id.idiag_dport) != destination.port ||
            !sameAddress(record.id.idiag_src, from) || !sameAddress(record.id.idiag_dst, to)) {
            continue;
        }
        // A socket no process holds any more has no inode; the kernel then reports uid 0
        // for it, which must never be read as root's.
        if ((stateBit(record.idiag_state) & kConnectedStates) == 0 || record.idiag_inode == 0) {
            gone = true;
            continue;
        }
        return {PeerSocket::Kind::Owned, static_cast<uid_t>(record.idiag_uid)};
    }
    if (gone || *ownAddress) {
        // A peer of this computer whose socket is closed, or gone altogether (reset).
        return {PeerSocket::Kind::Orphaned, 0};
    }
    return {PeerSocket::Kind::Remote, 0};
}

std::optional<PortHolder> TcpSocketOwners::holderOfPort(uint16_t port, bool ipv6) {
    if (fd_ < 0) {
        return std::nullopt;
    }
    std::optional<uid_t> listener;
    std::optional<uid_t> connected;
    const auto onRecord = [&](const nlmsghdr& header, const inet_diag_msg& record) {
        if (record.idiag_inode == 0 || ntohs(record.id.idiag_sport) != port) {
            return;
        }
        // An IPv6 socket that also takes IPv4 (not IPv6-only) holds the IPv4 port too.
        if (!ipv6 && record.idiag_family == AF_INET6 &&
            byteAttribute(header, INET_DIAG_SKV6ONLY).value_or(1) != 0) {
            return;
        }
        auto& found = record.idiag_state == TCP_LISTEN ? listener : connected;
        if (!found) {
            found = static_cast<uid_t>(record.idiag_uid);
        }
    };
    const uint32_t states = stateBit(TCP_LISTEN) | kConnectedStates;
    bool asked = listSockets(fd_, ++sequence_, AF_INET6, states, port, onRecord);
    if (!ipv6) {
        asked = listSockets(fd_, ++sequence_, AF_INET, states, port, onRecord) && asked;
    }
    const std::optional<uid_t> holder = listener ? listener : connected;
    if (!asked || !holder) {
        return std::nullopt;
    }
    PortHolder found{*holder, QString()};
    passwd entry{};
    passwd* result = nullptr;
    std::array<char, 4096> names{};
    if (getpwuid_r(*holder, &entry, names.data(), names.size(), &result) == 0 &&
        result != nullptr) {
        found.userName = QString::fromLocal8Bit(result->pw_name);
    }
    return found;
}

}  // namespace pellora::platform
