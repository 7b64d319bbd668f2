// The owner lookup and the address list on the kernel's own tables, with plain sockets on
// loopback; the address list's changes in a network namespace of the test's own.

#include "platform/linux/netlink/InterfaceAddresses.h"
#include "platform/linux/netlink/SocketOwner.h"
#include "tests/support/Ports.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace pellora::platform {
namespace {

// A socket descriptor that closes when it goes.
class Socket {
public:
    explicit Socket(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    explicit Socket(int fd, bool) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

sockaddr_storage address(const char* text, uint16_t port) {
    sockaddr_storage storage{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return storage;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    inet_pton(AF_INET6, text, &v6.sin6_addr);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return storage;
}

socklen_t lengthOf(const sockaddr_storage& storage) {
    return storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

void reuse(const Socket& socket) {
    const int on = 1;
    setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

bool bindTo(const Socket& socket, const char* text, uint16_t port) {
    const sockaddr_storage where = address(text, port);
    return ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&where), lengthOf(where)) == 0;
}

SocketEndpoint endpoint(int fd, bool peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length)
         : getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return {QString::fromLatin1(text), ntohs(v4.sin_port)};
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return {QString::fromLatin1(text), ntohs(v6.sin6_port)};
}

// A listener of this process on `text`, at `port`, or at one of the system's choosing.
class Listener {
public:
    Listener(int family, const char* text, bool v6Only = true, uint16_t port = 0)
        : socket_(family) {
        if (family == AF_INET6) {
            const int only = v6Only ? 1 : 0;
            setsockopt(socket_.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        }
        reuse(socket_);
        ok_ = bindTo(socket_, text, port) && ::listen(socket_.fd(), 16) == 0;
        port_ = endpoint(socket_.fd(), false).port;
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    // The service's side of the next connection.
    int accept() const { return ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC); }

private:
    Socket socket_;
    bool ok_ = false;
    uint16_t port_ = 0;
};

bool connectTo(const Socket& socket, const char* text, uint16_t port) {
    const sockaddr_storage where = address(text, port);
    return ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&where), lengthOf(where)) == 0;
}

using Kind = PeerSocket::Kind;

// A client bound to a device is in the tables like any other: found by its four-tuple.
TEST(TcpSocketOwners, FindsAPeerBoundToADevice) {
    const Listener service(AF_INET, "127.0.0.1");
    ASSERT_TRUE(service.ok());
    const Socket client(AF_INET);
    ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0);
    ASSERT_TRUE(connectTo(client, "127.0.0.1", service.port()));
    const Socket accepted(service.accept(), true);
    TcpSocketOwners owners;
    const PeerSocket peer =
        owners.lookup(endpoint(accepted.fd(), true), endpoint(accepted.fd(), false));
    EXPECT_EQ(peer.kind, Kind::Owned);
    EXPECT_EQ(peer.owner, getuid());
}

// A listener that sits at the peer's address and port is not the peer's socket, nor is the
// service's own socket of the connection: neither has the queried four-tuple.
TEST(TcpSocketOwners, AListenerAtThePeersEndIsNeverTakenForItsSocket) {
    const Listener atPeer(AF_INET, "127.0.0.1");
    ASSERT_TRUE(atPeer.ok());
    TcpSocketOwners owners;
    const PeerSocket listener = owners.lookup({"127.0.0.1", atPeer.port()}, {"127.0.0.2", 7});
    EXPECT_EQ(listener.kind, Kind::Orphaned);

    // A connection whose two ports are the same number, the service's port taken for a source
    // port: the service's own socket matches both ports too, but the other way round. The
    // number comes from below the connections' range, where no connection of another test
    // holds it on 127.0.0.1.
    const uint16_t port = testing::portBelowConnectionRange();
    ASSERT_NE(port, 0);
    const Listener service(AF_INET, "127.0.0.2", true, port);
    ASSERT_TRUE(service.ok());
    const Socket client(AF_INET);
    reuse(client);
    ASSERT_TRUE(bindTo(client, "127.0.0.1", service.port()));
    ASSERT_TRUE(connectTo(client, "127.0.0.2", service.port()));
    const Socket accepted(service.accept(), true);
    const SocketEndpoint from = endpoint(accepted.fd(), true);
    const SocketEndpoint to = endpoint(accepted.fd(), false);
    EXPECT_EQ(from.port, to.port);
    const PeerSocket peer = owners.lookup(from, to);
    EXPECT_EQ(peer.kind, Kind::Owned);
    EXPECT_EQ(peer.owner, getuid());
}

// The holder's user, by number and name, or nothing.
std::optional<std::pair<uid_t, QString>> holder(TcpSocketOwners& owners, uint16_t port, bool ipv6) {
    const std::optional<PortHolder> found = owners.holderOfPort(port, ipv6);
    if (!found) {
        return std::nullopt;
    }
    return std::make_pair(found->uid, found->userName);
}

TEST(TcpSocketOwners, TellsWhoHoldsAPortOfEachFamily) {
    TcpSocketOwners owners;
    const std::optional<std::pair<uid_t, QString>> me =
        std::make_pair(getuid(), QString::fromLocal8Bit(getpwuid(getuid())->pw_name));
    const Listener v4(AF_INET, "0.0.0.0");
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(holder(owners, v4.port(), false), me);
    EXPECT_EQ(holder(owners, v4.port(), true), std::nullopt);

    const Listener v6Only(AF_INET6, "::1");
    ASSERT_TRUE(v6Only.ok());
    EXPECT_EQ(holder(owners, v6Only.port(), true), me);
    EXPECT_EQ(holder(owners, v6Only.port(), false), std::nullopt);

    // An IPv6 socket that also takes IPv4 holds the port for both.
    const Listener both(AF_INET6, "::", false);
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(holder(owners, both.port(), false), me);
    EXPECT_EQ(holder(owners, both.port(), true), me);

    // A socket only bound to a port is not in the kernel's tables.
    const Socket bound(AF_INET);
    ASSERT_TRUE(bindTo(bound, "127.0.0.1", 0));
    EXPECT_EQ(holder(owners, endpoint(bound.fd(), false).port, false), std::nullopt);
}

// Runs `check` in a child process of its own network namespace, with only loopback up;
// the child's exit status is the failed check's number, 0 when all held.
int inOwnNetworkNamespace(const std::function<int()>& check) {
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
            _exit(100);
        }
        _exit(check());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

InterfaceAddresses::Address ipv4(const char* text) {
    InterfaceAddresses::Address address;
    address.family = AF_INET;
    inet_pton(AF_INET, text, address.bytes.data());
    return address;
}

InterfaceAddresses::Address ipv6(const char* text) {
    InterfaceAddresses::Address address;
    address.family = AF_INET6;
    inet_pton(AF_INET6, text, address.bytes.data());
    return address;
}

// The list follows every change, each when it is asked next, also with no descriptor left to
// the process.
TEST(InterfaceAddresses, FollowsAddressesAsTheyComeAndGo) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    const int failed = inOwnNetworkNamespace([] {
        const auto list = InterfaceAddresses::open();
        if (!list) {
            return 1;
        }
        const auto address = ipv4("198.18.0.5");
        const auto link = ipv6("fe80::5");
        if (list->contains(address) != false || list->contains(ipv4("127.0.0.9")) != true ||
            list->contains(ipv6("::1")) != true) {
            return 2;
        }
        if (std::system("ip link add d0 type veth peer name d1 && ip link set d0 up && "
                        "ip addr add 198.18.0.5/24 dev d0 && "
                        "ip addr add fe80::5/64 dev d0 nodad && "
                        "ip addr add 198.18.0.5/32 dev lo") != 0) {
            return 3;
        }
        // No descriptor left: whatever the list needs, it holds already.
        rlimit none{0, 0};
        getrlimit(RLIMIT_NOFILE, &none);
        const rlimit saved = none;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_NOFILE, &none);
        // The kernel tells of an IPv6 address from a work queue of its own, so the news may
        // come a moment after the command returned.
        bool seen = false;
        for (int tries = 0; tries < 200 && !seen; ++tries) {
            seen = list->contains(address) == true && list->contains(link) == true;
            if (!seen) {
                usleep(10 * 1000);
            }
        }
        setrlimit(RLIMIT_NOFILE, &saved);
        if (!seen) {
            return 4;
        }
        // Still on lo after it left d0; gone once it left both.
        if (std::system("ip addr del 198.18.0.5/24 dev d0") != 0 ||
            list->contains(address) != true) {
            return 5;
        }
        if (std::system("ip addr del 198.18.0.5/32 dev lo && ip link del d0") != 0 ||
            list->contains(address) != false || list->contains(link) != false) {
            return 6;
        }
        return 0;
    });
    EXPECT_EQ(failed, 0);
}

// A thousand changes between two questions are more than the kernel queues for the list: it
// reads itself whole again.
TEST(InterfaceAddresses, KeepsUpWithABurstLargerThanTheKernelQueues) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    const int failed = inOwnNetworkNamespace([] {
        const auto list = InterfaceAddresses::open();
        if (!list ||
            std::system("ip link add d0 type veth peer name d1 && ip link set d0 up") != 0) {
            return 1;
        }
        if (std::system("for i in $(seq 0 3); do for j in $(seq 1 250); do "
                        "echo addr add 198.18.$i.$j/32 dev d0; done; done | ip -batch -") != 0) {
            return 2;
        }
        if (std::system("ip addr del 198.18.1.7/32 dev d0") != 0) {
            return 3;
        }
        if (list->contains(ipv4("198.18.3.250")) != true ||
            list->contains(ipv4("198.18.0.1")) != true ||
            list->contains(ipv4("198.18.1.7")) != false) {
            return 4;
        }
        return 0;
    });
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace pellora::platform
