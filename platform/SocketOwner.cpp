/*
 * Asks the kernel over a netlink socket which user owns a TCP connection's source end. The
 * constructor opens one descriptor that every lookup reuses, and each lookup sends a single
 * request and blocks until its answer or a timeout. Failures of all kinds come back as nothing, so
 * a caller cannot tell a missing socket from a failed query.
 */
#include "platform/SocketOwner.h"

#include <arpa/inet.h>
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
    // An IPv4 address fills only the first of the four words; the others stay zero.
    std::memset(field, 0, sizeof field);
    return inet_pton(family, text.toLatin1().constData(), field) == 1;
}

}  // namespace

TcpSocketOwners::TcpSocketOwners()
    : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (fd_ >= 0) {
        // One second for each recv, so a lookup cannot block forever on an answer that does not
        // come.
        const timeval limit{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
}

TcpSocketOwners::~TcpSocketOwners() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<uid_t> TcpSocketOwners::owner(const SocketEndpoint& source,
                                            const SocketEndpoint& destination) {
    if (fd_ < 0) {
        return std::nullopt;
    }
    // The source alone picks the family; a destination of the other family fails to parse below
    // and gives nothing.
    const int family = source.address.contains(QLatin1Char(':')) ? AF_INET6 : AF_INET;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag this asks for the one socket matching the key, not a list.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    // Must differ from the previous lookup's number, as the loop below matches answers by it.
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = static_cast<__u8>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All state bits set, so the request names no particular TCP state.
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(source.port);
    message.request.id.idiag_dport = htons(destination.port);
    // The caller knows no socket cookie, so the match rests on addresses and ports.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!putAddress(family, source.address, message.request.id.idiag_src) ||
        !putAddress(family, destination.address, message.request.id.idiag_dst)) {
        return std::nullopt;
    }

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char answer[8192];
    while (true) {
        const ssize_t received = ::recv(fd_, answer, sizeof answer, 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        // An expired timeout ends here too, as a negative result whose errno is not EINTR.
        if (received <= 0) {
            return std::nullopt;
        }
        auto length = static_cast<unsigned int>(received);
        auto* header = reinterpret_cast<nlmsghdr*>(answer);
        if (!NLMSG_OK(header, length)) {
            return std::nullopt;
        }
        if (header->nlmsg_seq != sequence_) {
            continue;  // the late answer to an earlier lookup that gave up waiting
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            // NLMSG_ERROR: no such socket (ENOENT) or no diagnostics for TCP.
            return std::nullopt;
        }
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        return static_cast<uid_t>(socket->idiag_uid);
    }
}

}  // namespace pellora::platform
