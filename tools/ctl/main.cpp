// pellora-ctl: asks pellora-server for its status, starts and stops its listener, makes it
// reload its settings, or follows its status messages, all over the control channel; and
// shows the last runs of scripts from the journal.

#include "platform/DBusNotificationCenter.h"
#include "platform/Log.h"
#include "platform/QtRunLoop.h"
#include "tools/ctl/ControlClient.h"
#include "tools/ctl/History.h"

#include <QCoreApplication>

#include <cstdio>
#include <map>

namespace {

const char* const kUsage =
    "Usage: pellora-ctl COMMAND\n"
    "       pellora-ctl history [N]\n"
    "\n"
    "Talks to pellora-server over the control channel, as the settings pane does.\n"
    "\n"
    "Commands:\n"
    "  status   print the listener's and the Corvane link's status\n"
    "  start    start the command listener and print the status messages that follow\n"
    "  stop     stop the command listener and print the status messages that follow\n"
    "  reload   make the service reload its settings, then print its status\n"
    "  watch    print every status message of the service until interrupted (Ctrl-C)\n"
    "  history  print the last N runs of scripts (default 20): time, script, arguments,\n"
    "           how it ended, run time; read from the journal\n"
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

// "history" takes one optional count, a whole number from 1 up.
int runHistory(const QStringList& arguments) {
    int count = pellora::ctl::kDefaultHistoryLength;
    if (arguments.size() == 1) {
        bool valid = false;
        count = arguments[0].toInt(&valid);
        if (!valid || count < 1) {
            std::fputs(kUsage, stderr);
            return 2;
        }
    } else if (arguments.size() > 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return pellora::ctl::printHistory(count);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    using namespace pellora;

    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() == 1 &&
        (arguments[0] == QStringLiteral("--help") || arguments[0] == QStringLiteral("-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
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
    const auto center = platform::DBusNotificationCenter::connectToSessionBus(log);
    if (!center) {
        writeLine(stderr, QStringLiteral("pellora-ctl: pellora-server cannot be reached."));
        return 1;
    }
    platform::QtRunLoop runLoop;
    ctl::ControlClient client(
        runLoop, *center, [](const QString& line) { writeLine(stdout, line); },
        [](const QString& line) { writeLine(stderr, line); });
    // From inside the loop, so that a command that ends at once can quit it.
    runLoop.callLater(0, [&client, command] { client.begin(command->second); });
    return runLoop.run();
}
