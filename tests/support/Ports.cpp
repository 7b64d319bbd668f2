#include "tests/support/Ports.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>

namespace pellora::testing {

namespace {

// The inode numbers of the sockets among the descriptors of `pid`.
QSet<QString> socketInodes(pid_t pid) {
    QSet<QString> inodes;
    const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fdDir).entryList(QDir::Files | QDir::System)) {
        // A socket descriptor links to "socket:[INODE]".
        char link[64] = {};
        const QByteArray path = QFile::encodeName(fdDir + u'/' + fd);
        const ssize_t length = ::readlink(path.constData(), link, sizeof link - 1);
        const QString name = QString::fromLatin1(link, length > 0 ? length : 0);
        if (name.startsWith(QStringLiteral("socket:[")) && name.endsWith(u']')) {
            inodes.insert(name.mid(8, name.size() - 9));
        }
    }
    return inodes;
}

// The local port of a listening socket in `table` (/proc/PID/net/tcp or tcp6) whose inode is
// one of `inodes`, or 0.
uint16_t listeningPortIn(const QString& table, const QSet<QString>& inodes) {
    QFile file(table);
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    constexpr auto kListen = "0A";
    file.readLine();  // the column titles
    while (!file.atEnd()) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
        // inode ...
        const QStringList fields =
            QString::fromLatin1(file.readLine()).split(u' ', Qt::SkipEmptyParts);
        if (fields.size() < 10 || fields[3] != QLatin1String(kListen) ||
            !inodes.contains(fields[9])) {
            continue;
        }
        const QString& local = fields[1];
        bool ok = false;
        const uint port = local.mid(local.lastIndexOf(u':') + 1).toUInt(&ok, 16);
        if (ok) {
            return static_cast<uint16_t>(port);
        }
    }
    return 0;
}

}  // namespace

uint16_t listeningPort(pid_t pid) {
    const QSet<QString> inodes = socketInodes(pid);
    if (inodes.isEmpty()) {
        return 0;
    }
    for (const char* table : {"tcp", "tcp6"}) {
        const uint16_t port =
            listeningPortIn(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(table), inodes);
        if (port != 0) {
            return port;
        }
    }
    return 0;
}

namespace {

// True when no socket holds `port` on any address: a socket on the wildcard address of both
// families conflicts with every IPv4 and IPv6 socket on the port, connections included.
bool freeOnEveryAddress(uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

uint16_t portBelowConnectionRange() {
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (!range.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const int low = QString::fromLatin1(range.readAll()).simplified().section(u' ', 0, 0).toInt();
    // Ports below 1024 are for root alone.
    const int first = std::max(1024, low - 12000);
    if (low <= first) {
        return 0;
    }
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(first, low - 1);
    for (int tries = 0; tries < 200; ++tries) {
        const auto port = static_cast<uint16_t>(pick(random));
        if (freeOnEveryAddress(port)) {
            return port;
        }
    }
    return 0;
}

RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    const int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    port_ = ntohs(address.sin6_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace pellora::testing
