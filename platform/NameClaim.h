#pragma once

namespace pellora::platform {

// The answer to a program's claim of its well-known name on the user's session.
enum class NameClaim {
    Held,                   // this process holds it
    HeldByAnotherInstance,  // another process of this user holds it: this one must end
    HeldByAnotherUser,      // on a bus that other users reach, not ours to take
    Unavailable,            // no session bus, or it did not answer
};

}  // namespace pellora::platform
