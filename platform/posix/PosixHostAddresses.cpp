/*
 * Decides whether an address text names this computer. The text is tried as IPv4, then as IPv6;
 * loopback and unspecified addresses are settled at once, others are compared with the current
 * interface addresses. Host names are not resolved: they give false, as does a failure to list the
 * interfaces.
 */
#include "platform/posix/PosixHostAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace pellora::platform {

namespace {

// `wanted` must point to an in_addr or in6_addr matching `family`. The null test matters because
// getifaddrs also lists interfaces that have no address.
bool sameAddress(const sockaddr* interfaceAddress, int family, const void* wanted) {
    if (interfaceAddress == nullptr || interfaceAddress->sa_family != family) {
        return false;
    }
    if (family == AF_INET) {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(interfaceAddress);
        return std::memcmp(&ipv4->sin_addr, wanted, sizeof ipv4->sin_addr) == 0;
    }
    const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(interfaceAddress);
    return std::memcmp(&ipv6->sin6_addr, wanted, sizeof ipv6->sin6_addr) == 0;
}

}  // namespace

bool PosixHostAddresses::isOwnAddress(const QString& address) {
    const QByteArray text = address.trimmed().toLatin1();
    in_addr ipv4{};
    in6_addr ipv6{};
    int family = AF_UNSPEC;
    const void* wanted = nullptr;
    if (inet_pton(AF_INET, text.constData(), &ipv4) == 1) {
        // In host order the first octet is the top byte, so 0x7F000001 shifted right by 24 gives
        // 127.
        const uint32_t host = ntohl(ipv4.s_addr);
        // The whole of 127.0.0.0/8 is this computer, and a connect to 0.0.0.0 reaches it too.
        if ((host >> 24) == 127 || host == INADDR_ANY) {
            return true;
        }
        family = AF_INET;
        wanted = &ipv4;
    } else if (inet_pton(AF_INET6, text.constData(), &ipv6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&ipv6) || IN6_IS_ADDR_UNSPECIFIED(&ipv6)) {
            return true;
        }
        family = AF_INET6;
        wanted = &ipv6;
    } else {
        return false;
    }
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return false;
    }
    bool own = false;
    for (const ifaddrs* entry = interfaces; entry != nullptr && !own; entry = entry->ifa_next) {
        own = sameAddress(entry->ifa_addr, family, wanted);
    }
    freeifaddrs(interfaces);
    return own;
}

}  // namespace pellora::platform
