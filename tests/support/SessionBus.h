#pragma once

// A private D-Bus session bus, and optionally an unlocked gnome-keyring on it, that live as
// long as the object.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace pellora::testing {

class TestHome;

class SessionBus {
public:
    // `allowOtherUsers` admits connections of every Unix user (for tests of a foreign sender).
    explicit SessionBus(bool allowOtherUsers = false);
    ~SessionBus();

    bool isRunning() const { return !address_.isEmpty(); }
    const QString& address() const { return address_; }

    // Ends the bus daemon, as when a session bus goes away.
    void stop();
    // Starts a new bus daemon at the same address; true when it is up there.
    bool start();

    // Starts gnome-keyring-daemon's Secret Service on this bus, with an unlocked login
    // keyring in `home`. Returns false when it does not come up.
    bool startKeyring(const TestHome& home);
    void stopKeyring();

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QProcess keyring_;
    QString address_;
};

// Starts `daemon` as a dbus-daemon with the configuration file at `configPath` and returns the
// address it listens on, or an empty text when it does not come up.
QString startBusDaemon(QProcess& daemon, const QString& configPath);
// Ends a helper process: SIGTERM, then SIGKILL when it lingers.
void stopProcess(QProcess& process);

// True when `service` has an owner on the bus at `address`, waiting up to `timeoutMs`.
bool waitForBusName(const QString& address, const QString& service, int timeoutMs);

}  // namespace pellora::testing
