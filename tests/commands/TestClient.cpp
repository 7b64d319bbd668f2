/*
 * Drives one blocking TCP connection from the client's side, with a single descriptor as the state
 * that the methods share. The constructor resolves, optionally binds, and connects; on a failed
 * bind or connect it closes the descriptor, and the other methods then report failure through
 * their return values. After sending, a caller can half-close and wait for the server's end, or
 * drop the connection with a reset.
 */
#include "tests/commands/TestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace pellora::testing {

namespace {

// Takes numeric addresses only, with no name lookup: IPv4 is tried first, then IPv6, and text that
// is neither gives false. The port is passed in host order.
bool fillAddress(const QString& host, uint16_t port, sockaddr_storage* address, socklen_t* length) {
    std::memset(address, 0, sizeof *address);
    const QByteArray text = host.toLatin1();
    auto* v4 = reinterpret_cast<sockaddr_in*>(address);
    if (inet_pton(AF_INET, text.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    if (inet_pton(AF_INET6, text.constData(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *length = sizeof *v6;
        return true;
    }
    return false;
}

}  // namespace

TestClient::TestClient(const QString& host, uint16_t port, const QString& bindAddress) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!fillAddress(host, port, &address, &length)) {
        return;
    }
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    if (!bindAddress.isEmpty()) {
        sockaddr_storage local{};
        socklen_t localLength = 0;
        // Port 0 leaves the source port to the system, so only the source address is fixed.
        if (!fillAddress(bindAddress, 0, &local, &localLength) ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
            close();
            return;
        }
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close();
    }
}

TestClient::~TestClient() {
    close();
}

bool TestClient::send(const QByteArray& bytes) {
    qsizetype sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // A send may take only part of the bytes, so the loop goes on from the offset.
        // MSG_NOSIGNAL turns a connection closed by the peer into a false return instead of a
        // SIGPIPE that would end the process.
        const ssize_t n = ::send(fd_, bytes.constData() + sent,
                                 static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += n;
    }
    return fd_ >= 0;
}

bool TestClient::waitForClose(int timeoutMs) {
    if (fd_ < 0) {
        return false;
    }
    pollfd watched{fd_, POLLIN, 0};
    char buffer[4096];
    // Counts rounds, not elapsed time: a timeout of 100 gives three polls, at 0, 50 and 100, of up
    // to 50 ms each. Data that arrives is read and dropped, and uses up a round too.
    for (int waited = 0; waited <= timeoutMs; waited += 50) {
        if (::poll(&watched, 1, 50) > 0) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // A receive error, such as a reset by the server, counts as closed just like an
            // orderly end.
            if (n <= 0) {
                return true;
            }
        }
    }
    return false;
}

bool TestClient::finish(int timeoutMs) {
    // Half-closed once only: called again while waiting, a second shutdown fails once the
    // server has closed too, and the close would never be seen.
    if (fd_ < 0 || (!halfClosed_ && ::shutdown(fd_, SHUT_WR) != 0)) {
        return false;
    }
    halfClosed_ = true;
    return waitForClose(timeoutMs);
}

void TestClient::reset() {
    if (fd_ >= 0) {
        // Lingering for zero seconds makes the close below send a reset and discard unsent data,
        // instead of the usual orderly shutdown.
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close();
}

void TestClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second close harmless, as when the destructor runs after a reset.
        fd_ = -1;
    }
}

uint16_t TestClient::localPort() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return local.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
}

}  // namespace pellora::testing
