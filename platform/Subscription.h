#pragma once

// An observation that ends when its subscription goes. The source hands one out for each
// observer it adds; the observer keeps it as a member, so the observation cannot outlive it.

#include <functional>
#include <utility>

namespace pellora::platform {

class [[nodiscard]] Subscription {
public:
    Subscription() = default;
    // `cancel` ends the observation; it must itself cope with a source that has gone.
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ~Subscription() { reset(); }
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, {});
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Ends the observation now; later calls do nothing.
    void reset() {
        if (auto cancel = std::exchange(cancel_, {})) {
            cancel();
        }
    }

private:
    std::function<void()> cancel_;
};

}  // namespace pellora::platform
