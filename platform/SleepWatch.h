#pragma once

// The system's sleep, as the login manager announces it: a program learns that the system is
// about to sleep, may finish what must not be cut off first, and learns when it woke up.

#include <functional>

namespace pellora::platform {

class SleepWatch {
public:
    virtual ~SleepWatch() = default;

    // `willSleep` runs on the run loop when the system is about to sleep; the sleep waits until
    // it returns (at most as long as the login manager allows). `didWake` runs after waking.
    // Handlers replace earlier ones; empty handlers stop the calls.
    virtual void watch(std::function<void()> willSleep, std::function<void()> didWake) = 0;
};

}  // namespace pellora::platform
