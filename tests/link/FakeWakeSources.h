#pragma once

// Stand-ins for the login manager's sleep signal and the kernel's network changes, driven by
// the test.

#include "platform/NetworkWatch.h"
#include "platform/SleepWatch.h"

#include <functional>

namespace pellora::testing {

class FakeSleepWatch final : public platform::SleepWatch {
public:
    void watch(std::function<void()> willSleep, std::function<void()> didWake) override {
        willSleep_ = std::move(willSleep);
        didWake_ = std::move(didWake);
    }

    // As the login manager does: the sleep signal, then the sleep goes on once the handler has
    // returned and the delay lock is let go, which `onLockReleased` observes.
    void sleep() {
        if (willSleep_) {
            willSleep_();
        }
        if (onLockReleased) {
            onLockReleased();
        }
    }
    void wake() {
        if (didWake_) {
            didWake_();
        }
    }
    bool watched() const { return willSleep_ && didWake_; }

    std::function<void()> onLockReleased;

private:
    std::function<void()> willSleep_;
    std::function<void()> didWake_;
};

class FakeNetworkWatch final : public platform::NetworkWatch {
public:
    void watch(std::function<void()> gained) override { gained_ = std::move(gained); }
    void watchLostAddresses(std::function<void(const QStringList&)> lost) override {
        lost_ = std::move(lost);
    }
    void gain() {
        if (gained_) {
            gained_();
        }
    }
    void lose(const QStringList& addresses) {
        if (lost_) {
            lost_(addresses);
        }
    }
    bool watched() const { return gained_ && lost_; }

private:
    std::function<void()> gained_;
    std::function<void(const QStringList&)> lost_;
};

}  // namespace pellora::testing
