#pragma once

// The one way for callbacks that may outlive their object, or run on while a callback they
// made destroyed it, to notice that it has gone. The object holds a LifetimeGuard; a callback
// holds a token, or is wrapped by the guard so that it does nothing once the object is gone.

#include <memory>
#include <utility>

namespace pellora::platform {

class LifetimeToken {
public:
    // True once the guarding object has gone (or ended its guard).
    bool ended() const { return anchor_.expired(); }

private:
    friend class LifetimeGuard;
    explicit LifetimeToken(std::weak_ptr<const int> anchor) : anchor_(std::move(anchor)) {}

    std::weak_ptr<const int> anchor_;
};

class LifetimeGuard {
public:
    LifetimeGuard() = default;
    // A copy of an object is another object, with its own guard.
    LifetimeGuard(const LifetimeGuard&) = delete;
    LifetimeGuard& operator=(const LifetimeGuard&) = delete;

    LifetimeToken token() const { return LifetimeToken(anchor_); }
    // Ends every token now: for the first line of the object's destructor, so that nothing
    // its teardown causes reaches the object.
    void end() { anchor_.reset(); }

    // `operation`, made to do nothing once the object has gone.
    template <typename Operation>
    auto guard(Operation operation) const {
        return [lifetime = token(), operation = std::move(operation)](auto&&... arguments) {
            if (!lifetime.ended()) {
                operation(std::forward<decltype(arguments)>(arguments)...);
            }
        };
    }

private:
    std::shared_ptr<const int> anchor_ = std::make_shared<const int>(0);
};

}  // namespace pellora::platform
