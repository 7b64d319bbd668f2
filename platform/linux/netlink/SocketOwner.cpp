#include "platform/linux/netlink/SocketOwner.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellora::platform {

namespace {

// Fills one end of the lookup key; false when the text is no numeric address of `family`.
bool putAddress(int family, const QString& text, __be32 (&field)[4]) {
    std::memset(field, 0, sizeof field);
    return inet_pton(family, text.toLatin1().constData(), field) == 1;
}

// A socket no process holds any more has no inode; the kernel then reports uid 0 for it,
// which must never be read as root's.
PeerSocket fromDiagnostics(const inet_diag_msg& socket) {
    if (socket.idiag_inode == 0 || socket.idiag_state == TCP_TIME_WAIT) {
        return {PeerSocket::Kind::Orphaned, 0};
    }
    return {PeerSocket::Kind::Owned, static_cast<uid_t>(socket.idiag_uid)};
}

}  // namespace

TcpSocketOwners::TcpSocketOwners()
    : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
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
    if (fd_ < 0) {
        return {};
    }
    const int family = source.address.contains(QLatin1Char(':')) ? AF_INET6 : AF_INET;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = static_cast<__u8>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(source.port);
    message.request.id.idiag_dport = htons(destination.port);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!putAddress(family, source.address, message.request.id.idiag_src) ||
        !putAddress(family, destination.address, message.request.id.idiag_dst)) {
        return {};
    }

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return {};
    }
    alignas(nlmsghdr) char answer[8192];
    while (true) {
        const ssize_t received = ::recv(fd_, answer, sizeof answer, 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return {};
        }
        auto length = static_cast<unsigned int>(received);
        auto* header = reinterpret_cast<nlmsghdr*>(answer);
        if (!NLMSG_OK(header, length)) {
            return {};
        }
        if (header->nlmsg_seq != sequence_) {
            continue;  // the late answer to an earlier lookup that gave up waiting
        }
        if (header->nlmsg_type == NLMSG_ERROR &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            if (error->error != -ENOENT) {
                return {};  // no diagnostics for TCP, or some other failure
            }
            // Not in this computer's tables. A peer with an address of this computer had a
            // socket here that is gone now (closed with a reset); any other is remote.
            const std::optional<bool> ownAddress = isAddressOfThisHost(source.address);
            if (!ownAddress) {
                return {};
            }
            return {*ownAddress ? PeerSocket::Kind::Orphaned : PeerSocket::Kind::Remote, 0};
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return {};
        }
        return fromDiagnostics(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
    }
}

std::optional<bool> isAddressOfThisHost(const QString& text) {
    const QByteArray latin = text.toLatin1();
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, latin.constData(), &v4) == 1;
    if (!isV4 && inet_pton(AF_INET6, latin.constData(), &v6) != 1) {
        return false;
    }
    if (isV4 ? (ntohl(v4.s_addr) >> 24) == 127 : IN6_IS_ADDR_LOOPBACK(&v6)) {
        return true;
    }
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return std::nullopt;
    }
    bool found = false;
    for (const ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        if (isV4 && entry->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            found = address->sin_addr.s_addr == v4.s_addr;
        } else if (!isV4 && entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            found = std::memcmp(&address->sin6_addr, &v6, sizeof v6) == 0;
        }
    }
    freeifaddrs(interfaces);
    return found;
}

}  // namespace pellora::platform
