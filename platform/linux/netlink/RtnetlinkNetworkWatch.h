#pragma once

// The network watch on the kernel's routing socket (rtnetlink): new addresses and routes,
// whoever configures them (NetworkManager, systemd-networkd, ifupdown, a person with `ip`).

#include "platform/NetworkWatch.h"

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace pellora::platform {

class Log;

class RtnetlinkNetworkWatch final : public QObject, public NetworkWatch {
    Q_OBJECT

public:
    // The watch, or nothing with one log line when the routing socket cannot be opened.
    static std::unique_ptr<RtnetlinkNetworkWatch> open(Log& log);
    ~RtnetlinkNetworkWatch() override;
    RtnetlinkNetworkWatch(const RtnetlinkNetworkWatch&) = delete;
    RtnetlinkNetworkWatch& operator=(const RtnetlinkNetworkWatch&) = delete;

    void watch(std::function<void()> gained) override;
    void watchLostAddresses(std::function<void(const QStringList&)> lost) override;

private Q_SLOTS:
    void readEvents();

private:
    explicit RtnetlinkNetworkWatch(int descriptor);

    int descriptor_;
    QSocketNotifier notifier_;
    std::function<void()> gained_;
    std::function<void(const QStringList&)> lost_;
};

}  // namespace pellora::platform
