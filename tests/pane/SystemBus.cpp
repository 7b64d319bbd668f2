/*
 * Runs a throwaway system bus for tests, with polkitd on it when asked. The constructor rewrites
 * the machine's bus configuration into a temporary folder and starts a daemon from it; the address
 * that comes back is the sign of success, which startPolkit() needs before it adds polkitd. The
 * destructor stops both processes. Separately, a policy file can be copied into the machine's
 * actions folder for the life of an object.
 */
#include "tests/pane/SystemBus.h"

#include "tests/support/SessionBus.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QUuid>

namespace pellora::testing {

namespace {

const QString kPolkitd = QStringLiteral("/usr/lib/polkit-1/polkitd");
const QString kActionsFolder = QStringLiteral("/usr/share/polkit-1/actions");

// The machine's system bus configuration, listening on `socket`, without what only the real
// system bus does: its own user, forking, service activation, the pid file, syslog.
QByteArray privateConfiguration(const QString& socket) {
    QFile file(QStringLiteral("/usr/share/dbus-1/system.conf"));
    if (!file.open(QIODevice::ReadOnly)) {
        // The empty result tells the constructor that there is nothing to start a daemon from.
        return {};
    }
    QString config = QString::fromUtf8(file.readAll());
    for (const char* pattern :
         {"<user>[^<]*</user>", "<fork\\s*/>", "<standard_system_servicedirs\\s*/>",
          "<servicehelper>[^<]*</servicehelper>", "<pidfile>[^<]*</pidfile>", "<syslog\\s*/>"}) {
        config.remove(QRegularExpression(QString::fromLatin1(pattern)));
    }
    config.replace(QRegularExpression(QStringLiteral("<listen>[^<]*</listen>")),
                   QStringLiteral("<listen>unix:path=%1</listen>").arg(socket));
    // A relative folder is looked up beside the configuration file, which now lies in the
    // temporary folder, so it has to become absolute.
    config.replace(QRegularExpression(QStringLiteral("<includedir>system.d</includedir>")),
                   QStringLiteral("<includedir>/usr/share/dbus-1/system.d</includedir>"));
    // Local additions of the machine would make the test depend on it.
    config.remove(QRegularExpression(QStringLiteral("<include [^>]*>[^<]*</include>")));
    // The system.d folder written in above starts with /usr and so stays.
    config.remove(QRegularExpression(QStringLiteral("<includedir>/etc[^<]*</includedir>")));
    return config.toUtf8();
}

}  // namespace

SystemBus::SystemBus() {
    // polkitd drops to its own user and must still reach the socket.
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                           QFile::ExeOther);
    const QString socket = dir_.path() + QStringLiteral("/system_bus_socket");
    const QString configPath = dir_.path() + QStringLiteral("/system.conf");
    const QByteArray config = privateConfiguration(socket);
    QFile file(configPath);
    // Leaving here keeps address_ empty, so isRunning() is false.
    if (config.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(config) < 0) {
        return;
    }
    // Closing flushes the text to the file before the daemon reads it.
    file.close();
    address_ = startBusDaemon(daemon_, configPath);
}

SystemBus::~SystemBus() {
    // polkitd is a client of the daemon, so it goes first.
    stopProcess(polkit_);
    stopProcess(daemon_);
}

bool SystemBus::startPolkit() {
    if (!isRunning() || !QFile::exists(kPolkitd)) {
        return false;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Has to be set before start(): it leads polkitd to this bus instead of the machine's real
    // one.
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
    polkit_.setProcessEnvironment(environment);
    polkit_.setProgram(kPolkitd);
    polkit_.setArguments({QStringLiteral("--no-debug")});
    polkit_.setStandardOutputFile(QProcess::nullDevice());
    polkit_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    polkit_.start();
    if (!polkit_.waitForStarted(5000)) {
        return false;
    }
    // A started process is not on the bus yet; callers can use polkit once the name is taken.
    return waitForBusName(address_, QStringLiteral("org.freedesktop.PolicyKit1"), 10000);
}

InstalledPolkitAction::InstalledPolkitAction(const QString& policyFile) {
    const QString path = kActionsFolder + QStringLiteral("/pellora-test-%1-%2.policy")
                                              .arg(QCoreApplication::applicationPid())
                                              .arg(QUuid::createUuid().toString(QUuid::Id128));
    // QFile::copy() does not overwrite, and path_ is set after a successful copy alone, so the
    // destructor removes just what this object put there.
    if (QFile::copy(policyFile, path)) {
        path_ = path;
    }
}

InstalledPolkitAction::~InstalledPolkitAction() {
    if (!path_.isEmpty()) {
        QFile::remove(path_);
    }
}

}  // namespace pellora::testing
