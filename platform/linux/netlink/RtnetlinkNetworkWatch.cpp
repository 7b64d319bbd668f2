#include "platform/linux/netlink/RtnetlinkNetworkWatch.h"

#include "platform/Log.h"
#include "platform/SystemError.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pellora::platform {

namespace {

// An address is usable once duplicate address detection is through; an address of the host
// itself (loopback) reaches nobody else.
bool usableAddress(const nlmsghdr& header) {
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        return false;
    }
    const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(&header));
    return (address->ifa_flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) == 0 &&
           address->ifa_scope != RT_SCOPE_HOST;
}

// The address an RTM_DELADDR takes away, in text form: the local one (IFA_LOCAL), which is the
// address itself on point-to-point links too, else IFA_ADDRESS.
QString removedAddress(const nlmsghdr& header) {
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        return {};
    }
    const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(&header));
    QString address;
    auto length = static_cast<int>(IFA_PAYLOAD(&header));
    for (const auto* attribute = IFA_RTA(message); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type != IFA_LOCAL && attribute->rta_type != IFA_ADDRESS) {
            continue;
        }
        const bool fits = message->ifa_family == AF_INET ? RTA_PAYLOAD(attribute) >= 4
                                                         : RTA_PAYLOAD(attribute) >= 16;
        char text[INET6_ADDRSTRLEN] = {};
        if (fits && ::inet_ntop(message->ifa_family, RTA_DATA(attribute), text, sizeof text)) {
            address = QString::fromLatin1(text);
            if (attribute->rta_type == IFA_LOCAL) {
                break;
            }
        }
    }
    return address;
}

// Routes of the main table lead somewhere; the local and broadcast ones that come with every
// address do not.
bool usableRoute(const nlmsghdr& header) {
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        return false;
    }
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&header));
    return route->rtm_table == RT_TABLE_MAIN && route->rtm_type == RTN_UNICAST;
}

}  // namespace

std::unique_ptr<RtnetlinkNetworkWatch> RtnetlinkNetworkWatch::open(Log& log) {
    const int descriptor =
        ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (descriptor < 0) {
        log.write(QStringLiteral("Cannot watch the network for changes (%1).")
                      .arg(systemErrorText(errno)));
        return nullptr;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups =
        RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        log.write(QStringLiteral("Cannot watch the network for changes (%1).")
                      .arg(systemErrorText(errno)));
        ::close(descriptor);
        return nullptr;
    }
    return std::unique_ptr<RtnetlinkNetworkWatch>(new RtnetlinkNetworkWatch(descriptor));
}

RtnetlinkNetworkWatch::RtnetlinkNetworkWatch(int descriptor)
    : descriptor_(descriptor), notifier_(descriptor, QSocketNotifier::Read) {
    connect(&notifier_, &QSocketNotifier::activated, this, &RtnetlinkNetworkWatch::readEvents);
}

RtnetlinkNetworkWatch::~RtnetlinkNetworkWatch() {
    notifier_.setEnabled(false);
    ::close(descriptor_);
}

void RtnetlinkNetworkWatch::watch(std::function<void()> gained) {
    gained_ = std::move(gained);
}

void RtnetlinkNetworkWatch::watchLostAddresses(std::function<void(const QStringList&)> lost) {
    lost_ = std::move(lost);
}

void RtnetlinkNetworkWatch::readEvents() {
    bool gained = false;
    QStringList lost;
    alignas(nlmsghdr) char buffer[16384];
    while (true) {
        sockaddr_nl sender{};
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t count = ::recvmsg(descriptor_, &message, 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The kernel dropped events for want of room: one of them may have been a gain.
            gained = gained || errno == ENOBUFS;
            break;
        }
        if (count == 0) {
            break;
        }
        // Only the kernel speaks for the network; another process may send here too.
        if (sender.nl_pid != 0) {
            continue;
        }
        auto left = static_cast<unsigned int>(count);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == RTM_NEWADDR) {
                gained = gained || usableAddress(*header);
            } else if (header->nlmsg_type == RTM_DELADDR) {
                const QString address = removedAddress(*header);
                if (!address.isEmpty() && !lost.contains(address)) {
                    lost.append(address);
                }
            } else if (header->nlmsg_type == RTM_NEWROUTE) {
                gained = gained || usableRoute(*header);
            }
        }
    }
    // A handler may replace the handlers: each runs from a copy.
    if (!lost.isEmpty()) {
        if (const auto handler = lost_) {
            handler(lost);
        }
    }
    if (gained) {
        if (const auto handler = gained_) {
            handler();
        }
    }
}

}  // namespace pellora::platform
