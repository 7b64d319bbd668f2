// pellora-server: the per-user service. This file only puts the pieces together.

#include "common/CommandLine.h"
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
#include "platform/RunOutput.h"
#include "platform/RunsProvider.h"
#include "platform/ServerPlatform.h"
#include "platform/ServiceNotifier.h"
#include "platform/SessionEnvironment.h"
#include "platform/SleepWatch.h"
#include "platform/TerminationWatch.h"
#include "server/commands/CommandListener.h"
#include "server/commands/ScriptRunner.h"
#include "server/core/ServerHandler.h"
#include "server/core/ServiceReport.h"
#include "server/history/RunHistory.h"
#include "server/link/LinkSupervisor.h"
#include "server/link/LinkWakeup.h"
#include "server/notices/DesktopNotices.h"
#include "server/runs/RunsOverview.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>

#include <optional>

#include <unistd.h>

#include <optional>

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

// --help and --version print and end the program; it takes nothing else.
std::optional<int> readCommandLine(int argc, char* argv[]) {
    pellora::CommandLine commandLine(
        QStringLiteral("pellora-server"), QStringLiteral("pellora-server [options]"),
        QStringLiteral(
            "The per-user Pellora service: listens for the Corvane's script commands, runs\n"
            "each named script from the scripts folder, and keeps its keepalive link to the\n"
            "Corvane. The systemd user unit de.brisel.pellora.service starts it; it takes no\n"
            "arguments."),
        QStringLiteral(
            "Settings: ${XDG_CONFIG_HOME:-~/.config}/de.brisel.pellora.prefpane.json, written by\n"
            "pellora-preferences; the gateway key in the Secret Service.\n"
            "Log: journalctl --user -u de.brisel.pellora (started by hand: standard error).\n"
            "Exit status: 0 stopped in order, 1 another instance runs for this user, 2 bad "
            "usage.\n"));
    if (const auto done = commandLine.parse(pellora::argumentsOf(argc, argv))) {
        return done;
    }
    if (!commandLine.parser().positionalArguments().isEmpty()) {
        return commandLine.badCall(QStringLiteral("takes no arguments, but was given \"%1\"")
                                       .arg(commandLine.parser().positionalArguments().join(u' ')));
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace pellora;
    using namespace std::chrono_literals;
    // Before anything is made, read or changed.
    if (const auto done = readCommandLine(argc, argv)) {
        return *done;
    }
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
    const auto notifier = system->makeServiceNotifier();
    server::ServiceReport report(handler, *notifier);
    const QString ownDirectory = system->programDirectory();
    const auto sessionEnvironment = system->followSessionEnvironment(*log);
    const auto runOutput = system->makeRunOutput(*runLoop, *log);
    server::ScriptRunner scriptRunner(handler, *runLoop, *log, *launcher,
                                      scriptInterpreter(ownDirectory), *sessionEnvironment,
                                      *runOutput);
    const auto recentRunsFile = system->makeRecordFile(recentruns::filePath());
    server::RunHistory history(*recentRunsFile, *log,
                               [] { return QDateTime::currentMSecsSinceEpoch(); });
    const platform::Subscription recordedRuns = scriptRunner.observeRuns(history);
    // After the history, so that a run that ended is in the recent runs when it is told.
    server::RunsOverview runsOverview(scriptRunner, history, *runLoop,
                                      [] { return QDateTime::currentMSecsSinceEpoch(); });
    const platform::Subscription overviewRuns = scriptRunner.observeRuns(runsOverview);
    const auto runsExport = system->exportRuns(session, runsOverview, *log);
    platform::Subscription publishedRuns;
    if (runsExport) {
        publishedRuns = runsOverview.publishTo(*runsExport);
    }
    server::CommandListener commandListener(handler, *runLoop, *log, *sockets, scriptRunner,
                                            *socketOwners, getuid(), settings::commandSocketPath());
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
                        ownDirectory + u'/' + desktop::kSettingsProgram, *sessionEnvironment);
        failedRunNotices = scriptRunner.observeRuns(*notices);
    }

    provideSampleScripts(ownDirectory, *log);
    runLoop->callLater(2s, [&handler, &report] {
        handler.startServerHandler();
        report.startupDone();
    });

    // A stop by the service manager leaves through the destructors: connections close
    // cleanly and nothing is left half done.
    const auto termination = system->watchTermination([&log, &runLoop, &report](int number) {
        log->write(QStringLiteral("Received signal %1, shutting down.").arg(number));
        report.stopping();
        runLoop->quit(0);
    });
    const int exitCode = runLoop->run();
    // Every script still running is recorded as such before the service goes, and what it
    // writes from now on is kept as before.
    launcher->releaseRunning();
    runOutput->handOver();
    return exitCode;
}
