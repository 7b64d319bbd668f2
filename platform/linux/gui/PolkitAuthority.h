#pragma once

#include "platform/gui/Authority.h"

#include <QDBusConnection>
#include <QObject>

#include <cstdint>
#include <optional>

namespace pellora::platform::gui {

// polkit's CheckAuthorization on the system bus, for this process as the subject.
class PolkitAuthority final : public QObject, public Authority {
    Q_OBJECT

public:
    // Long enough for a person to type a password; the bus's own 25 s is not.
    static constexpr int kDefaultTimeoutMs = 5 * 60 * 1000;

    explicit PolkitAuthority(QDBusConnection systemBus, int timeoutMs = kDefaultTimeoutMs);

    void checkAuthorization(const QString& action, bool allowUserInteraction,
                            Completion completion) override;

    // Field 22 of /proc/PID/stat: the process's start time in clock ticks since boot.
    static std::optional<uint64_t> processStartTime(int64_t pid);

private:
    QDBusConnection bus_;
    int timeoutMs_;
};

}  // namespace pellora::platform::gui
