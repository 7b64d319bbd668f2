// pellora-server: the per-user service. This file only puts the pieces together.

#include "common/Settings.h"
#include "platform/DBusNotificationCenter.h"
#include "platform/DBusSecretServiceStore.h"
#include "platform/DomainStore.h"
#include "platform/FolderSeed.h"
#include "platform/Log.h"
#include "platform/PosixAsyncSocket.h"
#include "platform/PosixIpv4Network.h"
#include "platform/PosixProcessLauncher.h"
#include "platform/QtRunLoop.h"
#include "platform/SocketOwner.h"
#include "platform/TerminationSignals.h"
#include "server/commands/CommandListener.h"
#include "server/commands/ScriptRunner.h"
#include "server/core/ServerHandler.h"
#include "server/link/LinkSupervisor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <unistd.h>

namespace {

QString ownDirectory() {
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).path();
}

// The script interpreter: the build's absolute path, or the stand-in at its place relative to
// this executable, which is the same in the build tree and in the installed layout.
QString scriptInterpreter() {
    const QString configured = QStringLiteral(PELLORA_INTERPRETER_PATH);
    if (!configured.isEmpty()) {
        return configured;
    }
    return QDir::cleanPath(ownDirectory() + u'/' + QStringLiteral(PELLORA_INTERPRETER_RELATIVE));
}

// A new user's default scripts folder starts with the sample scripts installed beside the
// service; a folder that exists is never touched.
void provideSampleScripts(pellora::platform::Log& log) {
    using pellora::platform::FolderSeedResult;
    const QString folder = pellora::settings::defaultScriptsLocation();
    const FolderSeedResult result = pellora::platform::seedFolder(
        QDir::cleanPath(ownDirectory() + u'/' + QStringLiteral(PELLORA_SAMPLES_RELATIVE)), folder);
    if (result.outcome == FolderSeedResult::Outcome::Created) {
        log.write(
            QStringLiteral("Copied %1 sample scripts to %2").arg(result.filesCopied).arg(folder));
    } else if (result.outcome == FolderSeedResult::Outcome::Failed) {
        log.write(QStringLiteral("Could not copy the sample scripts: %1").arg(result.problem));
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    // Many connections at once need many descriptors; scripts get the usual limit back.
    const auto openFileLimit = pellora::platform::raiseOpenFileLimit();
    // Qt's own event dispatcher instead of GLib's: fewer calls per wakeup of a run loop. Qt
    // reads the variable when it makes a thread's dispatcher: the main thread's here, the bus
    // thread's when the notification center connects. The scripts, which inherit the
    // environment, do not get it.
    const bool noGlibGiven = qEnvironmentVariableIsSet("QT_NO_GLIB");
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    using namespace pellora;

    platform::SystemLog log(QStringLiteral("pellora-server"));
    platform::QtRunLoop runLoop;
    platform::JsonDomainStore domains(platform::JsonDomainStore::userConfigDirectory(), log);
    platform::PosixIpv4Network network;
    platform::PosixProcessLauncher launcher;
    if (openFileLimit) {
        launcher.setChildOpenFileLimit(*openFileLimit);
    }
    platform::PosixAsyncSocketFactory sockets(runLoop);
    platform::TcpSocketOwners socketOwners;

    platform::DBusSecretServiceStore credentials(log, QStringLiteral("Pellora gateway key"));
    const auto nCenter = platform::DBusNotificationCenter::connectToSessionBus(log);
    if (!noGlibGiven) {
        qunsetenv("QT_NO_GLIB");
    }

    server::ServerHandler handler({runLoop, log, domains, &credentials, nCenter.get()});
    server::ScriptRunner scriptRunner(handler, launcher, scriptInterpreter());
    server::CommandListener commandListener(
        handler, sockets, scriptRunner,
        [&socketOwners](const platform::SocketEndpoint& source,
                        const platform::SocketEndpoint& destination) {
            return socketOwners.owner(source, destination);
        },
        getuid());
    handler.attachListener(&commandListener);
    server::LinkSupervisor link(handler, runLoop, network);
    handler.attachKeepalive(&link);

    provideSampleScripts(log);
    runLoop.callLater(2.0, [&handler] { handler.startServerHandler(); });

    // A stop by the service manager leaves through the destructors: connections close
    // cleanly and nothing is left half done.
    const platform::TerminationSignals termination([&log, &runLoop](int number) {
        log.write(QStringLiteral("Received signal %1, shutting down.").arg(number));
        runLoop.quit(0);
    });
    return runLoop.run();
}
