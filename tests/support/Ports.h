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

// A TCP port free on every IPv4 and IPv6 address, taken at random from below the range the
// system hands out for connections' own ports (/proc/sys/net/ipv4/ip_local_port_range). A
// test that lets a port go and wants it listened on again, or binds a second socket to the
// number of a first, needs one: no connection of another test can take it meanwhile. 0 when
// none is free.
uint16_t portBelowConnectionRange();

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
