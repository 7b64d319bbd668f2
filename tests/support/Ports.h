#pragma once

// TCP ports for services a test starts, taken from the kernel rather than guessed: a service
// given port 0 binds one of the system's choosing, and the test reads it back from the
// kernel's socket table.

#include <sys/types.h>
#include <cstdint>

namespace pellora::testing {

// The TCP port on which process `pid` listens (IPv4 or IPv6), read from /proc: its socket
// descriptors matched against the kernel's table of listening sockets in its network
// namespace. 0 when it listens on none.
uint16_t listeningPort(pid_t pid);

// A TCP port that refuses every connection while this object lives: a socket bound to it on
// all addresses, never listening, holds it so that nothing else can listen there.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    // 0 when no socket could be bound.
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace pellora::testing
