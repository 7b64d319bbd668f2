#pragma once

// The system's authorization authority: may this process perform an administrative action?

#include <QString>

#include <functional>

namespace pellora::platform {

struct AuthorizationResult {
    enum class Outcome {
        Authorized,
        NotAuthorized,  // refused, or the person did not authenticate
        Unavailable,    // the question could not be asked: `problem` says why, in plain words
    };
    Outcome outcome = Outcome::Unavailable;
    QString problem;
};

class Authority {
public:
    using Completion = std::function<void(const AuthorizationResult&)>;

    virtual ~Authority() = default;

    // Asks whether this process may perform `action`, letting the system ask the person for a
    // password when `allowUserInteraction` is set. Returns at once; `completion` runs once, later,
    // on this thread's event loop.
    virtual void checkAuthorization(const QString& action, bool allowUserInteraction,
                                    Completion completion) = 0;
};

}  // namespace pellora::platform
