#pragma once

// Changes of the system's network that may make a peer reachable again, or that take away an
// address a connection uses.

#include <QStringList>

#include <functional>

namespace pellora::platform {

class NetworkWatch {
public:
    virtual ~NetworkWatch() = default;

    // `gained` runs on the run loop whenever the system gains a usable address or route, once
    // per burst of changes that arrive together. A handler replaces the earlier one; an empty
    // handler stops the calls.
    virtual void watch(std::function<void()> gained) = 0;
    // `lost` runs on the run loop with the addresses (in text form) that the system no longer
    // has, once per burst of changes that arrive together. The same rules as for `watch`.
    virtual void watchLostAddresses(std::function<void(const QStringList& addresses)> lost) = 0;
};

}  // namespace pellora::platform
