// pellora-server: the per-user service. This file only puts the pieces together.

#include "common/Settings.h"
#include "platform/DBusNotificationCenter.h"
#include "platform/DomainStore.h"
#include "platform/FolderSeed.h"
#include "platform/Log.h"
#include "platform/LogindSleepWatch.h"
#include "platform/PosixAsyncSocket.h"
#include "platform/PosixIpv4Network.h"
#include "platform/PosixProcessLauncher.h"
#include "platform/QtRunLoop.h"
#include "platform/RtnetlinkNetworkWatch.h"
#include "platform/SecretServiceStore.h"
#include "platform/SocketOwner.h"
#include "platform/TerminationSignals.h"
#include "server/commands/CommandListener.h"
#include "server/commands/ScriptRunner.h"
#include "server/core/ServerHandler.h"
#include "server/link/LinkSupervisor.h"
#include "server/link/LinkWakeup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <malloc.h>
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
// service, once: a folder that exists is never touched, and one the user removed stays gone.
void provideSampleScripts(pellora::platform::Log& log) {
    using pellora::platform::FolderSeedResult;
    const QString folder = pellora::settings::defaultScriptsLocation();
    const FolderSeedResult result = pellora::platform::seedFolderOnce(
        QDir::cleanPath(ownDirectory() + u'/' + QStringLiteral(PELLORA_SAMPLES_RELATIVE)), folder,
        pellora::settings::sampleScriptsRecord());
    if (result.outcome == FolderSeedResult::Outcome::Created) {
        log.write(
            QStringLiteral("Copied %1 sample scripts to %2").arg(result.filesCopied).arg(folder));
    }
    if (result.outcome == FolderSeedResult::Outcome::Failed) {
        log.write(QStringLiteral("Could not copy the sample scripts: %1").arg(result.problem));
    } else if (!result.problem.isEmpty()) {
        log.write(result.problem);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before any library starts a thread, which inherits the mask: no thread is woken by the
    // end of a script, which the launcher learns of through its process descriptor.
    pellora::platform::blockChildSignal();
    // Buffers of long lines are mapped on their own, so that their memory goes back to the
    // system as soon as a line ends or its connection closes; a fixed threshold also keeps
    // malloc from raising it after the first such buffer is freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Many connections at once need many descriptors; scripts get the usual limit back.
    const auto openFileLimit = pellora::platform::raiseOpenFileLimit();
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

    platform::SecretServiceStore credentials(log, QStringLiteral("Pellora gateway key"));
    const auto nCenter = platform::DBusNotificationCenter::connectToSessionBus(log);

    server::ServerHandler handler({runLoop, log, domains, &credentials, nCenter.get()});
    server::ScriptRunner scriptRunner(handler, launcher, scriptInterpreter());
    server::CommandListener commandListener(
        handler, sockets, scriptRunner,
        [&socketOwners](const platform::SocketEndpoint& source,
                        const platform::SocketEndpoint& destination) {
            return socketOwners.lookup(source, destination);
        },
        getuid());
    server::LinkSupervisor link(handler, runLoop, network);
    const auto sleepWatch = platform::LogindSleepWatch::connectToSystemBus(
        log, QStringLiteral("Pellora"), QStringLiteral("Closing the link to the Corvane"));
    const auto networkWatch = platform::RtnetlinkNetworkWatch::open(log);
    server::LinkWakeup wakeup(handler, link, runLoop, sleepWatch.get(), networkWatch.get());

    provideSampleScripts(log);
    runLoop.callLater(2.0, [&handler] { handler.startServerHandler(); });

    // A stop by the service manager leaves through the destructors: connections close
    // cleanly and nothing is left half done.
    const platform::TerminationSignals termination([&log, &runLoop](int number) {
        log.write(QStringLiteral("Received signal %1, shutting down.").arg(number));
        runLoop.quit(0);
    });
    const int exitCode = runLoop.run();
    // Every script still running is recorded as such before the service goes.
    launcher.releaseRunning();
    return exitCode;
}
