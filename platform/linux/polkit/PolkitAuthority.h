#pragma once

#include "platform/Authority.h"

#include <QDBusConnection>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <optional>

namespace pellora::platform {

// polkit's CheckAuthorization on the system bus, for this process as the subject.
class PolkitAuthority final : public QObject, public Authority {
    Q_OBJECT

public:
    // Long enough for a person to type a password; the bus's own 25 s is not.
    static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::minutes(5);

    explicit PolkitAuthority(QDBusConnection systemBus,
                             std::chrono::milliseconds timeout = kDefaultTimeout);

    void checkAuthorization(const QString& action, bool allowUserInteraction,
                            Completion completion) override;

    // Field 22 of /proc/PID/stat: the process's start time in clock ticks since boot.
    static std::optional<uint64_t> processStartTime(int64_t pid);

private:
    QDBusConnection bus_;
    std::chrono::milliseconds timeout_;
};

}  // namespace pellora::platform
