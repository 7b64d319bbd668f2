#include "tests/support/Ports.h"

#include <QRandomGenerator>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellora::testing {

namespace {

constexpr uint16_t kFirstPort = 20000;
constexpr uint16_t kEndPort = 32768;  // the ephemeral range starts here

bool canListenOn(uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

}  // namespace

uint16_t freePort() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port =
            static_cast<uint16_t>(QRandomGenerator::global()->bounded(kFirstPort, kEndPort));
        if (canListenOn(port)) {
            return port;
        }
    }
    return 0;
}

}  // namespace pellora::testing
