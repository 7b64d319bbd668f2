// pellora-ctl: asks pellora-server for its status, starts and stops its listener, makes it
// reload its settings, or follows its status messages, all over the control channel; sends
// script command lines to its command port; and shows and stops the runs of scripts through
// the service's runs interface, with the last runs from the service, its file or the journal.

#include "common/ControlWords.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "platform/CtlPlatform.h"
#include "platform/DomainStore.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/RunsClient.h"
#include "tools/ctl/CommandSender.h"
#include "tools/ctl/ControlClient.h"
#include "tools/ctl/History.h"
#include "tools/ctl/Runs.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>
#include <map>
#include <optional>

namespace {

const char* const kUsage =
    "Usage: pellora-ctl COMMAND\n"
    "       pellora-ctl send LINE...\n"
    "       pellora-ctl stop-run ID\n"
    "       pellora-ctl history [N] [--script NAME] [--failed] [--since TIME] [-f]\n"
    "\n"
    "Talks to pellora-server over the control channel, as the settings pane does.\n"
    "\n"
    "Commands:\n"
    "  status   print the listener's and the Corvane link's status\n"
    "  start    start the command listener and print the status messages that follow\n"
    "  stop     stop the command listener and print the status messages that follow\n"
    "  reload   make the service reload its settings, then print its status\n"
    "  watch    print every status message of the service until interrupted (Ctrl-C)\n"
    "  send     send each LINE as a script command to the command port (BPL_Port of the\n"
    "           settings, on 127.0.0.1) and wait until the service has read them all\n"
    "  runs     print the runs of scripts going on now: ID, PID (or \"queued\" while it\n"
    "           waits for its turn), when it started, script and arguments\n"
    "  stop-run end the run ID (SIGTERM to it and what it started, SIGKILL 5 s later) and\n"
    "           print how it ended\n"
    "  history  print the last N runs of scripts (default 20): when it started, script,\n"
    "           arguments, how it ended, run time; read from the service, or, when it does\n"
    "           not run, from its recent runs file, or else from the journal. --script NAME\n"
    "           shows only that script's runs (its path, or its name in the scripts\n"
    "           folder), --failed only those that failed (a status other than 0, a signal,\n"
    "           not started, timed out), --since TIME only those started since then\n"
    "           (\"2025-06-01 18:30\", \"18:30\", \"today\", \"yesterday\", \"-2h\", \"30m "
    "ago\");\n"
    "           -f (--follow) then prints each run that ends, until interrupted (Ctrl-C)\n"
    "\n"
    "Exit status: 0 done, 1 the service did not answer or the change failed, 2 bad usage.\n";

void writeLine(FILE* stream, const QString& text) {
    std::fputs(text.toUtf8().append('\n').constData(), stream);
    std::fflush(stream);
}

// Platform messages go to standard error, marked with the program's name.
class StderrLog final : public pellora::platform::Log {
public:
    void write(const QString& text) override {
        writeLine(stderr, QStringLiteral("pellora-ctl: ") + text);
    }
};

class QuietLog final : public pellora::platform::Log {
public:
    void write(const QString&) override {}
};

// "runs", "stop-run ID" and "history [N] [options]": through the service's runs interface, on
// the run loop; "history" reads the file and the journal when the service does not answer.
int runRuns(pellora::platform::CtlPlatform& system, const QStringList& arguments) {
    using namespace pellora;
    const QString& command = arguments[0];
    std::optional<ctl::HistoryQuery> query;
    std::optional<uint64_t> runId;
    if (command == QLatin1String("history")) {
        QString problem;
        query = ctl::parseHistoryArguments(arguments.mid(1), QDateTime::currentDateTime(), problem);
        if (!query) {
            writeLine(stderr, QStringLiteral("pellora-ctl: ") + problem);
            std::fputs(kUsage, stderr);
            return 2;
        }
    } else if (command == QLatin1String("stop-run")) {
        runId = arguments.size() == 2 ? ctl::parseRunId(arguments[1]) : std::nullopt;
        if (!runId) {
            writeLine(stderr, QStringLiteral("pellora-ctl: stop-run takes the ID of one run, a "
                                             "whole number from 1 up, as runs prints it."));
            return 2;
        }
    } else if (arguments.size() != 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The history does without a session bus: it reads the file and the journal then, and the
    // lack of one is not worth a line.
    StderrLog log;
    QuietLog quiet;
    const auto center = system.makeNotificationCenter(query ? static_cast<platform::Log&>(quiet)
                                                            : static_cast<platform::Log&>(log));
    const auto runLoop = system.makeRunLoop();
    const auto runs = center ? system.makeRunsClient(*center, words::kServiceBusName) : nullptr;
    ctl::RunsCommands commands(
        *runLoop, runs.get(), [](const QString& line) { writeLine(stdout, line); },
        [](const QString& line) { writeLine(stderr, line); });
    runLoop->callLater(platform::Duration::zero(), [&] {
        if (query) {
            commands.history(*query);
        } else if (runId) {
            commands.stopRun(*runId);
        } else {
            commands.listRunning();
        }
    });
    return runLoop->run();
}

// `send LINE...`: the port from the settings the service reads, its defaults when there are
// none.
int sendLines(pellora::platform::CtlPlatform& system, const QStringList& lines) {
    using namespace pellora;
    for (const QString& line : lines) {
        if (line.contains(u'\n') || line.contains(u'\r')) {
            writeLine(stderr, QStringLiteral("pellora-ctl: a LINE may not hold a line break; "
                                             "give each command as its own LINE."));
            return 2;
        }
    }
    StderrLog log;
    const auto domains = system.makeDomainStore(log);
    const auto domain = domains->persistentDomain(keys::kDomainName);
    const int32_t port =
        settings::readInt(domain ? *domain : settings::serviceDefaults(), keys::kBplPort);
    // The service binds the low 16 bits; 0 lets the system choose a port nobody can know.
    const auto bound = static_cast<uint16_t>(port & 0xFFFF);
    if (bound == 0) {
        writeLine(stderr, QStringLiteral("pellora-ctl: BPL_Port in the settings is %1, which "
                                         "names no fixed port to send to.")
                              .arg(port));
        return 1;
    }
    const ctl::SendResult result = ctl::sendCommandLines(bound, lines);
    if (!result.delivered) {
        writeLine(stderr, QStringLiteral("pellora-ctl: ") + result.problem);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    using namespace pellora;
    const auto system = platform::CtlPlatform::create();

    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() == 1 &&
        (arguments[0] == QStringLiteral("--help") || arguments[0] == QStringLiteral("-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (arguments.size() >= 2 && arguments[0] == QStringLiteral("send")) {
        return sendLines(*system, arguments.mid(1));
    }
    if (!arguments.isEmpty() &&
        (arguments[0] == QLatin1String("runs") || arguments[0] == QLatin1String("stop-run") ||
         arguments[0] == QLatin1String("history"))) {
        return runRuns(*system, arguments);
    }
    static const std::map<QString, ctl::Command> commands = {
        {QStringLiteral("status"), ctl::Command::Status},
        {QStringLiteral("start"), ctl::Command::Start},
        {QStringLiteral("stop"), ctl::Command::Stop},
        {QStringLiteral("reload"), ctl::Command::Reload},
        {QStringLiteral("watch"), ctl::Command::Watch},
    };
    const auto command = arguments.size() == 1 ? commands.find(arguments[0]) : commands.end();
    if (command == commands.end()) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    StderrLog log;
    const auto center = system->makeNotificationCenter(log);
    if (!center) {
        writeLine(stderr, QStringLiteral("pellora-ctl: pellora-server cannot be reached."));
        return 1;
    }
    const auto runLoop = system->makeRunLoop();
    ctl::ControlClient client(
        *runLoop, *center, [](const QString& line) { writeLine(stdout, line); },
        [](const QString& line) { writeLine(stderr, line); });
    // From inside the loop, so that a command that ends at once can quit it.
    runLoop->callLater(platform::Duration::zero(),
                       [&client, command] { client.begin(command->second); });
    return runLoop->run();
}
