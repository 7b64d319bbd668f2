// pellora-server: the per-user service. This file only puts the pieces together.

#include "common/ControlWords.h"
#include "common/DesktopNames.h"
#include "common/RecentRuns.h"
#include "common/Settings.h"
#include "platform/AsyncSocket.h"
#include "platform/CredentialStore.h"
#include "platform/DesktopNotifier.h"
#include "platform/DomainStore.h"
#include "platform/FolderSeed.h"
#include "platform/Ipv4Network.h"
#include "platform/Log.h"
#include "platform/NetworkWatch.h"
#include "platform/NotificationCenter.h"
#include "platform/PeerSocket.h"
#include "platform/ProcessLauncher.h"
#include "platform/RecordFile.h"
#include "platform/RunLoop.h"
#include "platform/ServerPlatform.h"
#include "platform/SleepWatch.h"
#include "platform/TerminationWatch.h"
#include "server/commands/CommandListener.h"
#include "server/commands/ScriptRunner.h"
#include "server/core/ServerHandler.h"
#include "server/history/RunHistory.h"
#include "server/link/LinkSupervisor.h"
#include "server/link/LinkWakeup.h"
#include "server/notices/DesktopNotices.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>

#include <optional>

#include <unistd.h>

namespace {

// The script interpreter: the build's absolute path, or the stand-in at its place relative to
// this executable, which is the same in the build tree and in the installed layout.
QString scriptInterpreter(const QString& ownDirectory) {
    const QString configured = QStringLiteral(PELLORA_INTERPRETER_PATH);
    if (!configured.isEmpty()) {
        return configured;
    }
    return QDir::cleanPath(ownDirectory + u'/' + QStringLiteral(PELLORA_INTERPRETER_RELATIVE));
}

// A new user's default scripts folder starts with the sample scripts installed beside the
// service, once: a folder that exists is never touched, and one the user removed stays gone.
void provideSampleScripts(const QString& ownDirectory, pellora::platform::Log& log) {
    pellora::platform::provideSampleScripts(
        QDir::cleanPath(ownDirectory + u'/' + QStringLiteral(PELLORA_SAMPLES_RELATIVE)),
        pellora::settings::defaultScriptsLocation(), pellora::settings::sampleScriptsRecord(), log);
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace pellora;
    using namespace std::chrono_literals;
    // Before the application object and any thread it starts.
    const auto system = platform::ServerPlatform::prepareProcess();
    QCoreApplication app(argc, argv);

    const auto log = system->makeLog(QStringLiteral("pellora-server"));
    const auto runLoop = system->makeRunLoop();
    // Before anything is read or made: a second instance ends at once, and touches nothing.
    const platform::SessionPresence session = system->joinSession(*log, words::kServiceBusName);
    if (session.name == platform::NameClaim::HeldByAnotherInstance) {
        log->write(QStringLiteral("pellora-server is already running for this user (it holds %1 "
                                  "on the session bus); this one ends.")
                       .arg(words::kServiceBusName));
        return 1;
    }
    platform::NotificationCenter* const nCenter = session.notifications.get();
    const auto desktopNotifier = system->makeDesktopNotifier(session, *log, desktop::kAppName,
                                                             desktop::kSettingsDesktopEntry);
    const auto domains = system->makeDomainStore(*log);
    const auto network = system->makeNetwork(*runLoop);
    const auto launcher = system->makeProcessLauncher(*runLoop);
    const auto sockets = system->makeSocketFactory(*runLoop);
    const auto socketOwners = system->makeSocketOwners();

    const auto credentials =
        system->makeCredentialStore(*log, QStringLiteral("Pellora gateway key"));

    server::ServerHandler handler({*runLoop, *log, *domains, credentials.get(), nCenter});
    const QString ownDirectory = system->programDirectory();
    server::ScriptRunner scriptRunner(handler, *launcher, scriptInterpreter(ownDirectory),
                                      system->programEnvironment());
    const auto recentRunsFile = system->makeRecordFile(recentruns::filePath());
    server::RunHistory history(*recentRunsFile, *log,
                               [] { return QDateTime::currentMSecsSinceEpoch(); });
    const platform::Subscription recordedRuns = scriptRunner.observeRuns(history);
    server::CommandListener commandListener(
        handler, *sockets, scriptRunner,
        [&socketOwners](const platform::SocketEndpoint& source,
                        const platform::SocketEndpoint& destination) {
            return socketOwners->lookup(source, destination);
        },
        getuid());
    server::LinkSupervisor link(handler, *runLoop, *network);
    const auto sleepWatch = system->makeSleepWatch(
        *log, QStringLiteral("Pellora"), QStringLiteral("Closing the link to the Corvane"));
    const auto networkWatch = system->makeNetworkWatch(*log);
    server::LinkWakeup wakeup(handler, link, *runLoop, sleepWatch.get(), networkWatch.get());
    // Without a session bus nobody sees notices.
    std::optional<server::DesktopNotices> notices;
    platform::Subscription failedRunNotices;
    if (desktopNotifier) {
        notices.emplace(handler, *runLoop, *desktopNotifier, *launcher,
                        ownDirectory + u'/' + desktop::kSettingsProgram,
                        system->programEnvironment());
        failedRunNotices = scriptRunner.observeRuns(*notices);
    }

    provideSampleScripts(ownDirectory, *log);
    runLoop->callLater(2s, [&handler] { handler.startServerHandler(); });

    // A stop by the service manager leaves through the destructors: connections close
    // cleanly and nothing is left half done.
    const auto termination = system->watchTermination([&log, &runLoop](int number) {
        log->write(QStringLiteral("Received signal %1, shutting down.").arg(number));
        runLoop->quit(0);
    });
    const int exitCode = runLoop->run();
    // Every script still running is recorded as such before the service goes.
    launcher->releaseRunning();
    return exitCode;
}
