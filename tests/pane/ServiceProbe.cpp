/*
 * Gives the test process a service's environment and finds out which folder that service runs a
 * script from. The probe script has to be written first; its name is then sent over TCP, and the
 * marker it leaves in its $HOME is read back, so `home` must be the service's own home.
 */
#include "tests/pane/ServiceProbe.h"

#include "tests/support/Ports.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

namespace pellora::testing {

namespace {

// Must match the name that the script in writeFolderProbe moves its result to.
constexpr auto kProbeMarker = "/probe-ran-in";

}  // namespace

void adoptEnvironment(const QProcessEnvironment& environment) {
    for (const QString& name : environment.keys()) {
        qputenv(name.toLocal8Bit().constData(), environment.value(name).toLocal8Bit());
    }
    // Comes after the loop, so it also removes a value just copied; the XDG default, .config under
    // $HOME, then applies.
    qunsetenv("XDG_CONFIG_HOME");
}

void writeFolderProbe(const QString& folder) {
    QDir().mkpath(folder);
    QFile script(folder + QStringLiteral("/probe.scpt"));
    if (!script.open(QIODevice::WriteOnly)) {
        return;
    }
    // Written aside and moved into place, so the test never reads a half-written marker.
    script.write(
        "#!/bin/sh\ndirname \"$0\" >\"$HOME/probe.part\" && mv \"$HOME/probe.part\" "
        "\"$HOME/probe-ran-in\"\n");
    script.close();
    script.setPermissions(script.permissions() | QFile::ExeOwner);
}

QString folderTheProbeRanIn(const ProgramRun& server, const QString& home) {
    const uint16_t commandPort = listeningPort(static_cast<pid_t>(server.pid()));
    // Port 0 stands for no listening port.
    if (commandPort == 0) {
        return QStringLiteral("(the service listens on no port)");
    }
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, commandPort);
    if (!client.waitForConnected(5000)) {
        return QStringLiteral("(no connection to the listener)");
    }
    client.write("probe.scpt\n");
    if (!client.waitForBytesWritten(5000)) {
        return QStringLiteral("(the command was not sent)");
    }
    const QString marker = home + QLatin1String(kProbeMarker);
    if (!QTest::qWaitFor([&] { return QFile::exists(marker); }, 10000)) {
        return QStringLiteral("(the probe did not run)");
    }
    QFile ranIn(marker);
    if (!ranIn.open(QIODevice::ReadOnly)) {
        return QStringLiteral("(the probe's marker cannot be read)");
    }
    // dirname ends its output with a newline, which trimmed() removes.
    return QString::fromUtf8(ranIn.readAll()).trimmed();
}

}  // namespace pellora::testing
