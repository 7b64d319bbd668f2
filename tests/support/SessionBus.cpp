/*
 * Runs dbus-daemon on a socket in a temporary folder and, when asked, gnome-keyring-daemon as a
 * client of that bus. The constructor writes the configuration once; start() can then follow
 * stop() with the same file, because the socket path in it does not change. The first address the
 * daemon prints is kept in address_, which later starts are compared with and which the keyring is
 * given. Both daemons are ended through stopProcess().
 */
#include "tests/support/SessionBus.h"

#include "tests/support/TestHome.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <QUuid>

namespace pellora::testing {

SessionBus::SessionBus(bool allowOtherUsers) {
    const QString socket = dir_.path() + QStringLiteral("/bus");
    const QString config = dir_.path() + QStringLiteral("/session.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        return;
    }
    // %1 becomes the socket path and %2 the rule that admits other users. Without that rule the
    // line stays blank and dbus-daemon admits only the user it runs as.
    file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC "
                              "\"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig>\n"
                              "  <type>session</type>\n"
                              "  <listen>unix:path=%1</listen>\n"
                              "  <auth>EXTERNAL</auth>\n"
                              "  <policy context=\"default\">\n"
                              "    %2\n"
                              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              "    <allow eavesdrop=\"true\"/>\n"
                              "    <allow own=\"*\"/>\n"
                              "  </policy>\n"
                              "</busconfig>\n")
                   .arg(socket, allowOtherUsers ? QStringLiteral("<allow user=\"*\"/>") : QString())
                   .toUtf8());
    // Closing writes out the buffered text, which the daemon reads when start() launches it below.
    file.close();
    // Other users reach the socket only on a bus that admits them; a bus of one user keeps
    // its socket in a folder of that user alone, as a desktop session does.
    QFile::setPermissions(dir_.path(),
                          allowOtherUsers ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadOther | QFile::ExeOther
                                          : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A failure leaves address_ empty, which is how callers learn of it through isRunning().
    start();
}

bool SessionBus::start() {
    // Without the daemon's guid, as a desktop session's address is, so that a new daemon at the
    // same socket is the same address.
    QString printed = startBusDaemon(daemon_, dir_.path() + QStringLiteral("/session.conf"));
    // "unix:path=/tmp/x/bus,guid=1f" becomes "unix:path=/tmp/x/bus". Without a guid indexOf()
    // gives -1, and left(-1) returns the whole text, so an empty answer stays empty.
    printed = printed.left(printed.indexOf(QStringLiteral(",guid=")));
    // Only the first successful start sets the address; a later one succeeds only if it prints the
    // same.
    if (address_.isEmpty()) {
        address_ = printed;
    }
    return !printed.isEmpty() && printed == address_;
}

void SessionBus::stop() {
    stopProcess(daemon_);
    // A daemon ended by SIGKILL cannot remove its socket file, so it is removed here.
    QFile::remove(dir_.path() + QStringLiteral("/bus"));
}

SessionBus::~SessionBus() {
    // The keyring goes first, while the bus it is connected to is still there.
    stopKeyring();
    stop();
}

bool SessionBus::startKeyring(const TestHome& home) {
    if (!isRunning()) {
        return false;
    }
    keyring_.setProgram(QStringLiteral("gnome-keyring-daemon"));
    keyring_.setArguments({QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                           QStringLiteral("--components=secrets")});
    keyring_.setProcessEnvironment(home.environment(address_));
    keyring_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    keyring_.setStandardOutputFile(QProcess::nullDevice());
    keyring_.start();
    if (!keyring_.waitForStarted(5000)) {
        return false;
    }
    keyring_.write("test-keyring-password");
    // QProcess writes from the event loop, which nothing runs while the name is awaited.
    keyring_.waitForBytesWritten(5000);
    // With --unlock the keyring daemon reads the password up to the end of its standard input, so
    // it goes on only once the channel is closed.
    keyring_.closeWriteChannel();
    // A started process does not yet offer the Secret Service; owning the bus name shows that it
    // does.
    return waitForBusName(address_, QStringLiteral("org.freedesktop.secrets"), 10000);
}

void SessionBus::stopKeyring() {
    stopProcess(keyring_);
}

QString startBusDaemon(QProcess& daemon, const QString& configPath) {
    daemon.setProgram(QStringLiteral("dbus-daemon"));
    daemon.setArguments({QStringLiteral("--nofork"), QStringLiteral("--config-file=") + configPath,
                         QStringLiteral("--print-address=1")});
    daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon.start();
    if (!daemon.waitForStarted(5000)) {
        return {};
    }
    // The address may arrive in pieces, so reading goes on until its newline or for 5 seconds. A
    // daemon that prints nothing in that time gives an empty text.
    QByteArray line;
    QDeadlineTimer deadline(5000);
    while (!line.contains('\n') && !deadline.hasExpired()) {
        daemon.waitForReadyRead(100);
        line += daemon.readAllStandardOutput();
    }
    return QString::fromUtf8(line.trimmed());
}

void stopProcess(QProcess& process) {
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
}

bool waitForBusName(const QString& address, const QString& service, int timeoutMs) {
    // Qt keeps connections by name, and a name already in use would return the existing
    // connection, perhaps to another bus.
    const QString connectionName = QUuid::createUuid().toString();
    bool found = false;
    {
        // The inner block drops this reference before disconnectFromBus() runs; Qt keeps a
        // connection open as long as an object still refers to it.
        QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName);
        QDeadlineTimer deadline(timeoutMs);
        // If the connection fails, the loop is never entered and the result is false at once,
        // without using up the timeout.
        while (bus.isConnected() && !deadline.hasExpired()) {
            if (bus.interface()->isServiceRegistered(service).value()) {
                found = true;
                break;
            }
            QThread::msleep(20);
        }
    }
    QDBusConnection::disconnectFromBus(connectionName);
    return found;
}

}  // namespace pellora::testing
