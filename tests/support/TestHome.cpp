/*
 * Builds a temporary home folder and the environment that makes a child process use it. The
 * constructor makes the config and runtime folders, and writeSettings() replaces the whole
 * settings file on each call. environment() starts from the test process's own variables, so
 * things like PATH carry over, then removes or overrides the ones that name folders, a display or
 * a bus.
 */
#include "tests/support/TestHome.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

namespace pellora::testing {

TestHome::TestHome() {
    if (!dir_.isValid()) {
        throw std::runtime_error("cannot create a temporary home folder");
    }
    QDir().mkpath(configDir());
    QDir().mkpath(runtimeDir());
    // The XDG base directory specification asks for a runtime folder that its owner alone can
    // access, mode 0700.
    QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString TestHome::settingsFile() const {
    return configDir() + QStringLiteral("/de.brisel.pellora.prefpane.json");
}

void TestHome::writeSettings(const QVariantMap& domain) const {
    QFile file(settingsFile());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw std::runtime_error("cannot write the settings file");
    }
    file.write(QJsonDocument(QJsonObject::fromVariantMap(domain)).toJson());
}

QProcessEnvironment TestHome::environment(const QString& sessionBusAddress) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without the XDG variables, programs that follow the specification fall back to folders under
    // HOME, so their config folder is configDir(). systemd sets JOURNAL_STREAM for output that
    // goes to the journal, which a child writing to a pipe must not assume.
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME",
          "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "JOURNAL_STREAM"}) {
        env.remove(QString::fromLatin1(name));
    }
    env.insert(QStringLiteral("HOME"), path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    if (!sessionBusAddress.isEmpty()) {
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBusAddress);
    } else {
        // Without an address D-Bus would try to autolaunch a bus for the display.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=%1/no-bus").arg(runtimeDir()));
    }
    return env;
}

}  // namespace pellora::testing
