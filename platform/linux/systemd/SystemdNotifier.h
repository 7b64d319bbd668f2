#pragma once

// systemd's notification protocol: datagrams of "NAME=value" lines to the socket that
// $NOTIFY_SOCKET names, as sd_notify(3) sends them.

#include "platform/ServiceNotifier.h"

#include <QByteArray>

#include <memory>

namespace pellora::platform {

class SystemdNotifier final : public ServiceNotifier {
public:
    // The socket that $NOTIFY_SOCKET names (a path, or "@" and an abstract name), taken out of
    // the environment, so that no program this one starts takes itself for the service. To
    // be called before any thread starts, as it changes the environment.
    static QByteArray takeSocketFromEnvironment();

    // Tells the socket at `socketAddress`; an empty or unusable address tells nobody: the
    // program was not started by systemd, or not as a service that reports.
    explicit SystemdNotifier(const QByteArray& socketAddress);
    ~SystemdNotifier() override;
    SystemdNotifier(const SystemdNotifier&) = delete;
    SystemdNotifier& operator=(const SystemdNotifier&) = delete;

    void ready(const QString& status) override;
    void status(const QString& status) override;
    void stopping() override;

    // Whether a socket to tell was named.
    bool connected() const { return socket_ >= 0; }

private:
    void send(const QByteArray& message);

    int socket_ = -1;
    QByteArray lastStatus_;
};

}  // namespace pellora::platform
