// pellora-ctl: asks pellora-server for its status, starts and stops its listener, makes it
// reload its settings, or follows its status messages, all over the control channel; sends
// script command lines to its command socket; and shows the last runs of scripts from the journal.

#include "common/Settings.h"
#include "platform/CtlPlatform.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "tools/ctl/CommandSender.h"
#include "tools/ctl/ControlClient.h"
#include "tools/ctl/History.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>
#include <map>
#include <optional>

namespace {

const char* const kUsage =
    "Usage: pellora-ctl COMMAND\n"
    "       pellora-ctl send LINE...\n"
    "       pellora-ctl history [N] [--script NAME] [--failed] [--since TIME]\n"
    "\n"
    "Talks to pellora-server over the control channel, as the settings pane does.\n"
    "\n"
    "Commands:\n"
    "  status   print the listener's and the Corvane link's status\n"
    "  start    start the command listener and print the status messages that follow\n"
    "  stop     stop the command listener and print the status messages that follow\n"
    "  reload   make the service reload its settings, then print its status\n"
    "  watch    print every status message of the service until interrupted (Ctrl-C)\n"
    "  send     send each LINE as a script command to the service's command socket\n"
    "           ($XDG_RUNTIME_DIR/pellora/commands) and wait until it has read them all\n"
    "  history  print the last N runs of scripts (default 20): when it started, script,\n"
    "           arguments, how it ended, run time; read from the journal, or from the\n"
    "           service's recent runs file when the journal has none. --script NAME\n"
    "           shows only that script's runs (its path, or its name in the scripts\n"
    "           folder), --failed only those that failed (a status other than 0, a signal,\n"
    "           not started), --since TIME only those started since then (\"2025-06-01\n"
    "           18:30\", \"18:30\", \"today\", \"yesterday\", \"-2h\", \"30m ago\")\n"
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

// "history" takes an optional count, a whole number from 1 up, and the options that choose runs.
int runHistory(const QStringList& arguments) {
    QString problem;
    const auto query =
        pellora::ctl::parseHistoryArguments(arguments, QDateTime::currentDateTime(), problem);
    if (!query) {
        writeLine(stderr, QStringLiteral("pellora-ctl: ") + problem);
        std::fputs(kUsage, stderr);
        return 2;
    }
    return pellora::ctl::printHistory(*query);
}

// `send LINE...`: to the command socket of this user's service.
int sendLines(const QStringList& lines) {
    using namespace pellora;
    for (const QString& line : lines) {
        if (line.contains(u'\n') || line.contains(u'\r')) {
            writeLine(stderr, QStringLiteral("pellora-ctl: a LINE may not hold a line break; "
                                             "give each command as its own LINE."));
            return 2;
        }
    }
    const std::optional<QString> socketPath = settings::commandSocketPath();
    if (!socketPath) {
        writeLine(stderr, QStringLiteral("pellora-ctl: XDG_RUNTIME_DIR is not set, so the "
                                         "service's command socket cannot be found (it is "
                                         "$XDG_RUNTIME_DIR/pellora/commands)."));
        return 1;
    }
    const ctl::SendResult result = ctl::sendCommandLines(*socketPath, lines);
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
        return sendLines(arguments.mid(1));
    }
    if (!arguments.isEmpty() && arguments[0] == QStringLiteral("history")) {
        return runHistory(arguments.mid(1));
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
