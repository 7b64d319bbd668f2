#pragma once

// Whether a well-known name on the user's session is held: how one program learns that
// another runs, and sees it go the moment it ends, whatever ended it.

#include "platform/Subscription.h"

#include <QString>

#include <functional>

namespace pellora::platform {

class NameWatch {
public:
    using Handler = std::function<void(bool held)>;

    virtual ~NameWatch() = default;

    // `handler` hears, on this thread's loop, whether `name` is held by a program of this
    // process's own user: once soon after the call, then at every change, until the
    // subscription goes. A name held by another user, or a bus that cannot be asked, counts
    // as not held. A subscription may outlive the watch.
    virtual Subscription watchName(const QString& name, Handler handler) = 0;
};

}  // namespace pellora::platform
