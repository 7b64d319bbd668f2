#pragma once

// The addresses at which this computer reaches itself.

#include <QString>

namespace pellora::platform {

class HostAddresses {
public:
    virtual ~HostAddresses() = default;

    // True when a connection to `address` (numeric IPv4 or IPv6) stays on this computer: a
    // loopback address, the unspecified address, or an address of one of its interfaces.
    virtual bool isOwnAddress(const QString& address) = 0;
};

}  // namespace pellora::platform
