#pragma once

// The desktop's tray, where programs show an icon of their own (a StatusNotifierItem host).

#include <functional>

namespace pellora::platform {

class TrayHost {
public:
    virtual ~TrayHost() = default;

    // `onAvailable` runs once, on this thread's event loop, as soon as the desktop shows the
    // icons of programs: soon when it does already, later when its tray comes up, never on a
    // desktop without one.
    virtual void whenAvailable(std::function<void()> onAvailable) = 0;
};

}  // namespace pellora::platform
