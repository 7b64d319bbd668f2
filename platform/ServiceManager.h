#pragma once

// The user's service manager: starts per-user services by their unit name.

#include "platform/Status.h"

#include <QString>

#include <functional>

namespace pellora::platform {

class ServiceManager {
public:
    using Completion = std::function<void(const Status&)>;

    virtual ~ServiceManager() = default;

    // Asks the service manager to start `unit` now and at every later login. Returns at once;
    // `completion` runs once, later, on this thread's event loop: success when the service
    // manager took the request, or a failure with the reason it gave, in its own words.
    // Whether the service then answers is not waited for.
    virtual void enableAndStart(const QString& unit, Completion completion) = 0;
};

}  // namespace pellora::platform
