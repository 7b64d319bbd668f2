#pragma once

// Changes of the system's network that may make a peer reachable again.

#include <functional>

namespace pellora::platform {

class NetworkWatch {
public:
    virtual ~NetworkWatch() = default;

    // `gained` runs on the run loop whenever the system gains a usable address or route, once
    // per burst of changes that arrive together. A handler replaces the earlier one; an empty
    // handler stops the calls.
    virtual void watch(std::function<void()> gained) = 0;
};

}  // namespace pellora::platform
