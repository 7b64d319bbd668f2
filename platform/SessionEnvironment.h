#pragma once

// The environment of the user's session for the programs this one starts: what the session's
// service manager gives the programs it starts itself, which a desktop fills in after login
// (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, ...), so that a program started later sees it.

#include <memory>

namespace pellora::platform {

class ProcessEnvironment;

class SessionEnvironment {
public:
    virtual ~SessionEnvironment() = default;
    // The environment a program started now gets; never null.
    virtual std::shared_ptr<const ProcessEnvironment> current() = 0;
};

}  // namespace pellora::platform
