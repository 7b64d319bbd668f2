#pragma once

// A temporary home folder with its own XDG folders, for running the programs as a new user.

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>

namespace pellora::testing {

class TestHome {
public:
    TestHome();

    QString path() const { return dir_.path(); }
    QString configDir() const { return path() + QStringLiteral("/.config"); }
    QString runtimeDir() const { return path() + QStringLiteral("/.run"); }
    QString settingsFile() const;

    // Writes the settings domain file the way the pane does. Tests always give BCV_Host a
    // loopback address.
    void writeSettings(const QVariantMap& domain) const;
    // The environment of a program run in this home: HOME and the XDG folders set, the
    // session bus and display taken away unless given.
    QProcessEnvironment environment(const QString& sessionBusAddress = QString()) const;

private:
    QTemporaryDir dir_;
};

}  // namespace pellora::testing
