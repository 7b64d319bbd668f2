// pellora-ctl: asks pellora-server for its status, starts and stops its listener, makes it
// reload its settings, or follows its status messages, all over the control channel; sends
// script command lines to its command socket; and shows and stops the runs of scripts through
// the service's runs interface, with the last runs from the service, its file or the journal.

#include "common/CommandLine.h"
#include "common/ControlWords.h"
#include "common/Settings.h"
#include "platform/CtlPlatform.h"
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
#include <optional>

namespace {

using pellora::ctl::Command;

// What each command takes and does, for the help and for checking a call.
struct CommandInfo {
    // Matched whole and case-sensitively by findCommand. Main compares the same text again to pick
    // the branch for help, send, history, stop-run and runs, so a name changed here has to change
    // there too.
    QString name;
    // Shown, not parsed: the help texts put it after the name, while main checks the actual
    // arguments in each command's own branch. Empty for a command that takes none.
    QString arguments;  // as the usage shows them
    QString summary;    // one line, for the list of commands
    QString details;    // for the command's own help
    // Set for status, start, stop, reload and watch, which main hands to runOnControlChannel. Main
    // dereferences it at its end without a test, so a new row that leaves it empty needs its own
    // branch before that point.
    std::optional<Command> onControlChannel;
};

// The table is built on the first call and lives until the program ends, so the pointers
// findCommand hands out stay valid throughout main. The order of the rows is the order in the
// help.
const std::vector<CommandInfo>& commands() {
    static const std::vector<CommandInfo> table = {
        {QStringLiteral("status"),
         {},
         QStringLiteral("print the listener's and the Corvane link's status"),
         QStringLiteral("Asks pellora-server for the status of its command listener and of its\n"
                        "link to the Corvane, and prints both."),
         Command::Status},
        {QStringLiteral("start"),
         {},
         QStringLiteral("start the command listener and print the status messages that follow"),
         QStringLiteral("Asks pellora-server to start its command listener, and prints the status\n"
                        "messages that follow. Fails when the listener cannot be started."),
         Command::Start},
        {QStringLiteral("stop"),
         {},
         QStringLiteral("stop the command listener and print the status messages that follow"),
         QStringLiteral("Asks pellora-server to stop its command listener, and prints the status\n"
                        "messages that follow."),
         Command::Stop},
        {QStringLiteral("reload"),
         {},
         QStringLiteral("make the service reload its settings, then print its status"),
         QStringLiteral("Makes pellora-server read its settings and the gateway key again, then\n"
                        "prints its status."),
         Command::Reload},
        {QStringLiteral("watch"),
         {},
         QStringLiteral("print every status message of the service until interrupted (Ctrl-C)"),
         QStringLiteral("Prints every status message of pellora-server with its time, until\n"
                        "interrupted (Ctrl-C); also while the service is not running."),
         Command::Watch},
        {QStringLiteral("send"), QStringLiteral("LINE..."),
         QStringLiteral("send each LINE as a script command to the command socket"),
         QStringLiteral("Sends each LINE as a script command to the service's command socket\n"
                        "($XDG_RUNTIME_DIR/pellora/commands), ends its side of the connection and\n"
                        "waits, at most 2 s, until the service has read every line. Quote a LINE\n"
                        "that holds spaces; put -- before a LINE that begins with a dash."),
         std::nullopt},
        {QStringLiteral("runs"),
         {},
         QStringLiteral("print the runs of scripts going on now"),
         QStringLiteral("Prints the runs of scripts going on now, as the service's runs interface\n"
                        "tells them: ID, PID (or \"queued\" while it waits for its turn), when it\n"
                        "started, script and arguments."),
         std::nullopt},
        {QStringLiteral("stop-run"), QStringLiteral("ID"),
         QStringLiteral("end the run ID and print how it ended"),
         QStringLiteral("Asks pellora-server to end the run ID, as runs prints it (SIGTERM to it\n"
                        "and what it started, SIGKILL 5 s later), and prints how it ended."),
         std::nullopt},
        {QStringLiteral("history"),
         QStringLiteral("[N] [--script NAME] [--failed] [--since TIME] [-f]"),
         QStringLiteral("print the last N runs of scripts (default 20)"),
         QStringLiteral(
             "Prints the last N runs of scripts (default 20): when it started, script,\n"
             "arguments, how it ended, run time; read from the service, or, when it does\n"
             "not run, from its recent runs file, or else from the journal. --script NAME\n"
             "shows only that script's runs (its path, or its name in the scripts folder),\n"
             "--failed only those that failed (a status other than 0, a signal, not\n"
             "started, timed out), --since TIME only those started since then\n"
             "(\"2025-06-01 18:30\", \"18:30\", \"today\", \"yesterday\", \"-2h\", \"30m ago\").\n"
             "Under each run that failed, the last lines it wrote, where the journal keeps\n"
             "them. -f (--follow) then prints each run that ends, until interrupted (Ctrl-C)."),
         std::nullopt},
        {QStringLiteral("help"), QStringLiteral("[COMMAND]"),
         QStringLiteral("print this help, or the help of COMMAND"),
         QStringLiteral("Prints the help of pellora-ctl, or of one COMMAND."), std::nullopt},
    };
    return table;
}

// Walks the table row by row, which is enough for so few commands. The result points into the
// static table and is not to be freed; null means that no row has this name, and the callers test
// for it.
const CommandInfo* findCommand(const QString& name) {
    for (const CommandInfo& info : commands()) {
        if (info.name == name) {
            return &info;
        }
    }
    return nullptr;
}

// Builds the part of the general help below the options: one line for each row of the table, then
// the exit statuses. Those are written out by hand, so they must be kept in step with what the
// functions below return.
QString commandList() {
    QString text = QStringLiteral("Commands:\n");
    for (const CommandInfo& info : commands()) {
        // For a command without arguments the joining space would be left at the end; trimmed()
        // drops it.
        const QString call = (info.name + u' ' + info.arguments).trimmed();
        // Pads the call to 14 columns: "stop-run ID" has 11 characters and gets 3 spaces, "help
        // [COMMAND]" has exactly 14 and gets none. leftJustified does not cut a longer call, so
        // the summary of history simply begins further right.
        text += QStringLiteral("  %1  %2\n").arg(call.leftJustified(14), info.summary);
    }
    return text + QStringLiteral(
                      "\nExit status: 0 done, 1 the service is not running, did not answer within "
                      "2 s or\nthe change failed, 2 bad usage.\n");
}

// Both texts go into one arg() call, which fills the places in a single pass; a percent sign
// followed by a digit in the first text would therefore not be taken for a place to fill.
QString commandHelp(const CommandInfo& info) {
    return QStringLiteral("Usage: pellora-ctl %1\n\n%2\n")
        .arg((info.name + u' ' + info.arguments).trimmed(), info.details);
}

// The command list is put together here, from the table, so a new row shows up in the general help
// without a change to this function. Main still sets the parsing mode and the help of single
// commands on the result.
pellora::CommandLine makeCommandLine() {
    return pellora::CommandLine(
        QStringLiteral("pellora-ctl"), QStringLiteral("pellora-ctl [options] COMMAND [ARGUMENTS]"),
        QStringLiteral("Talks to pellora-server over the control channel, as the settings pane "
                       "does."),
        commandList());
}

// Flushes after each line, because standard output is buffered in blocks when it goes to a pipe or
// a file; without this, the lines of watch or history -f would reach a reader late. The text goes
// out as UTF-8 whatever the locale, unlike the help texts, which main converts with toLocal8Bit.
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

// What "runs", "stop-run ID" and "history [N] [options]" ask for.
struct RunsRequest {
    // At most one of the two fields is set by main. runRuns looks at history first, then at
    // stopRun, and takes a request with neither as "runs".
    std::optional<pellora::ctl::HistoryQuery> history;
    std::optional<uint64_t> stopRun;
};

// Through the service's runs interface, on the run loop; history reads the file and the
// journal when the service does not answer.
int runRuns(pellora::platform::CtlPlatform& system, const RunsRequest& request) {
    using namespace pellora;
    // The history does without a session bus: it reads the file and the journal then, and the
    // lack of one is not worth a line.
    StderrLog log;
    // Both logs are declared ahead of the session, so they are destroyed after it.
    QuietLog quiet;
    // The casts give both branches the common type Log&; StderrLog and QuietLog are siblings, and
    // the conditional operator would not find that type by itself.
    const platform::ControlSession session = system.joinSession(
        request.history ? static_cast<platform::Log&>(quiet) : static_cast<platform::Log&>(log),
        words::kServiceBusName);
    const auto runLoop = system.makeRunLoop();
    // Stays null when the session has no notifications, which RunsCommands allows for. The client
    // is owned here and lent as a plain pointer.
    const auto runs = session.notifications
                          ? system.makeRunsClient(*session.notifications, words::kServiceBusName)
                          : nullptr;
    // Declared after the loop and the client that it refers to, so it is destroyed before them.
    ctl::RunsCommands commands(
        *runLoop, runs.get(), [](const QString& line) { writeLine(stdout, line); },
        [](const QString& line) { writeLine(stderr, line); });
    // The command starts once run() is going, because it reports its end by telling the loop to
    // quit. Capturing by reference holds, as run() returns before the locals go away.
    runLoop->callLater(platform::Duration::zero(), [&] {
        if (request.history) {
            commands.history(*request.history);
        } else if (request.stopRun) {
            commands.stopRun(*request.stopRun);
        } else {
            commands.listRunning();
        }
    });
    // The status that the command gave to the loop when it quit becomes the exit status of the
    // program.
    return runLoop->run();
}

// `send LINE...`: to the command socket of this user's service.
int sendLines(const QStringList& lines) {
    using namespace pellora;
    // The path depends on XDG_RUNTIME_DIR; when there is none, the call ends with status 1 before
    // any connection is tried. Sending uses neither the session bus nor a run loop.
    const std::optional<QString> socketPath = settings::commandSocketPath();
    if (!socketPath) {
        writeLine(stderr, QStringLiteral("pellora-ctl: XDG_RUNTIME_DIR is not set, so the "
                                         "service's command socket cannot be found (it is "
                                         "$XDG_RUNTIME_DIR/pellora/commands)."));
        return 1;
    }
    // One call takes all the lines, so there is one result for the lot; its problem text is
    // printed just when they were not delivered.
    const ctl::SendResult result = ctl::sendCommandLines(*socketPath, lines);
    if (!result.delivered) {
        writeLine(stderr, QStringLiteral("pellora-ctl: ") + result.problem);
        return 1;
    }
    return 0;
}

// A command on the control channel; answers at once when the service is not running.
int runOnControlChannel(pellora::platform::CtlPlatform& system, Command command) {
    using namespace pellora;
    using Service = platform::ControlSession::Service;
    StderrLog log;
    const platform::ControlSession session = system.joinSession(log, words::kServiceBusName);
    // Tested before anything else, since the client below dereferences the notifications. Even
    // watch gives up here: without them it has nothing to listen on.
    if (!session.notifications) {
        writeLine(stderr, QStringLiteral("pellora-ctl: pellora-server cannot be reached."));
        return 1;
    }
    // Watch alone goes on when the service is not running, as it can wait for the first message.
    // For example, "status" prints the error and returns 1 without making a run loop, while
    // "watch" prints that it waits and continues below.
    if (session.service == Service::NotRunning) {
        if (command != Command::Watch) {
            writeLine(stderr, QStringLiteral("pellora-ctl: pellora-server is not running."));
            return 1;
        }
        writeLine(stderr, QStringLiteral("pellora-ctl: pellora-server is not running; waiting "
                                         "for it to start."));
    }
    const auto runLoop = system.makeRunLoop();
    ctl::ControlClient client(
        *runLoop, *session.notifications, [](const QString& line) { writeLine(stdout, line); },
        [](const QString& line) { writeLine(stderr, line); });
    // From inside the loop, so that a command that ends at once can quit it.
    runLoop->callLater(platform::Duration::zero(), [&client, command] { client.begin(command); });
    return runLoop->run();
}

}  // namespace

// The order of the steps matters: general options first, then the command's name, its help, the
// "--" separator, and last the branch of each command. Bad usage returns through badCall before
// anything is sent or asked of the service.
int main(int argc, char* argv[]) {
    // Has to exist before QCoreApplication::arguments() is called below.
    QCoreApplication app(argc, argv);
    using namespace pellora;

    CommandLine commandLine = makeCommandLine();
    // What follows the command is the command's own: its LINEs, or history's options.
    commandLine.parser().setOptionsAfterPositionalArgumentsMode(
        QCommandLineParser::ParseAsPositionalArguments);
    // "--help COMMAND" is that command's help.
    commandLine.setTopicHelp([](const QStringList& positional) {
        const CommandInfo* const topic =
            positional.isEmpty() ? nullptr : findCommand(positional.front());
        return topic == nullptr ? QString() : commandHelp(*topic);
    });
    // A value means that the call is already dealt with, and is the exit status; no value means to
    // go on with the command.
    if (const auto done = commandLine.parse(QCoreApplication::arguments())) {
        return *done;
    }
    // The command and all that follows it, options included: "history 5 --failed" gives "history",
    // "5" and "--failed".
    const QStringList positional = commandLine.parser().positionalArguments();
    if (positional.isEmpty()) {
        return commandLine.badCall(QStringLiteral("no command given"),
                                   QStringLiteral("pellora-ctl help"));
    }
    const CommandInfo* const command = findCommand(positional[0]);
    if (command == nullptr) {
        return commandLine.badCall(QStringLiteral("unknown command \"%1\"").arg(positional[0]),
                                   QStringLiteral("pellora-ctl help"));
    }
    // May be empty; the checks below test for that before they call front().
    QStringList arguments = positional.mid(1);
    const QString commandHelpCall = QStringLiteral("pellora-ctl help ") + command->name;
    // "COMMAND --help" too.
    if (!arguments.isEmpty() && (arguments.front() == QStringLiteral("--help") ||
                                 arguments.front() == QStringLiteral("-h"))) {
        // Looks at the first argument alone, and before "--" is removed. So "send --help" prints
        // the help, while "send -- --help" sends the LINE "--help"; with the two steps swapped,
        // both would print the help.
        std::fputs(commandHelp(*command).toLocal8Bit().constData(), stdout);
        return 0;
    }
    // "--" ends the options before a LINE that begins with a dash.
    if (!arguments.isEmpty() && arguments.front() == QStringLiteral("--")) {
        // Removes one "--" at most, so "send -- --" still sends the LINE "--". This happens for
        // each command, not just for send.
        arguments.removeFirst();
    }

    if (command->name == QStringLiteral("help")) {
        if (arguments.isEmpty()) {
            std::fputs(commandLine.helpText().toLocal8Bit().constData(), stdout);
            return 0;
        }
        // With two or more arguments the topic stays null, so "help runs send" is refused like an
        // unknown name, and the message quotes both words.
        const CommandInfo* const topic =
            arguments.size() == 1 ? findCommand(arguments[0]) : nullptr;
        if (topic == nullptr) {
            return commandLine.badCall(QStringLiteral("no help for \"%1\"; help takes one COMMAND")
                                           .arg(arguments.join(u' ')),
                                       QStringLiteral("pellora-ctl help"));
        }
        std::fputs(commandHelp(*topic).toLocal8Bit().constData(), stdout);
        return 0;
    }
    // Created after the help branches, so that printing help or refusing an unknown command does
    // not need the platform.
    const auto system = platform::CtlPlatform::create();
    if (command->name == QStringLiteral("send")) {
        // Also catches "send --", whose only argument was removed above.
        if (arguments.isEmpty()) {
            return commandLine.badCall(QStringLiteral("send needs at least one LINE"),
                                       commandHelpCall);
        }
        // Checks all the LINEs before the first is sent, so a bad one in third place does not
        // leave two commands already delivered.
        for (const QString& line : arguments) {
            if (line.contains(u'\n') || line.contains(u'\r')) {
                return commandLine.badCall(QStringLiteral("a LINE may not hold a line break; give "
                                                          "each command as its own LINE"),
                                           commandHelpCall);
            }
        }
        return sendLines(arguments);
    }
    if (command->name == QStringLiteral("history")) {
        QString problem;
        // The time is read once and passed in, so that relative times such as "-2h" have one fixed
        // moment to count from. When there is no query, problem holds the text for the usage
        // error.
        const auto query =
            ctl::parseHistoryArguments(arguments, QDateTime::currentDateTime(), problem);
        if (!query) {
            return commandLine.badCall(problem, commandHelpCall);
        }
        return runRuns(*system, {.history = query, .stopRun = std::nullopt});
    }
    if (command->name == QStringLiteral("stop-run")) {
        // A missing ID, a second one and text that is not a run number all end as an empty id, so
        // one message covers the three cases.
        const std::optional<uint64_t> id =
            arguments.size() == 1 ? ctl::parseRunId(arguments[0]) : std::nullopt;
        if (!id) {
            return commandLine.badCall(QStringLiteral("stop-run takes the ID of one run, a whole "
                                                      "number from 1 up, as runs prints it"),
                                       commandHelpCall);
        }
        return runRuns(*system, {.history = std::nullopt, .stopRun = id});
    }
    // Reached by runs and the commands of the control channel, none of which takes arguments.
    // "status now" is refused with the word it was given instead of being run without it.
    if (!arguments.isEmpty()) {
        return commandLine.badCall(QStringLiteral("%1 takes no arguments, but was given \"%2\"")
                                       .arg(command->name, arguments.join(u' ')),
                                   commandHelpCall);
    }
    if (command->name == QStringLiteral("runs")) {
        return runRuns(*system, RunsRequest());
    }
    // The branches above have returned for each row of the table without a control channel
    // command, so the value is present here.
    return runOnControlChannel(*system, *command->onControlChannel);
}
