#pragma once

// Turns one received command line into one run of a script from the scripts folder through the
// script interpreter, with the line's arguments. It waits for nothing and keeps no state
// besides the room its paths and log lines are put together in and the scripts folder's bytes
// for the settings it last looked in.
//
// A command is handled as bytes from its line to the launch: the line is ASCII, the scripts
// folder is taken in the bytes that name it as a file, and the log gets its lines as UTF-8,
// which those bytes are.

#include "common/Settings.h"
#include "platform/Lifetime.h"
#include "platform/Subscription.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace pellora::platform {
class ProcessEnvironment;
class ProcessLauncher;
struct ProcessEnd;
}  // namespace pellora::platform

namespace pellora::server {

class RunObserver;
class ServerHandler;

struct TextRange {
    qsizetype position = 0;
    qsizetype length = 0;
};

class ScriptRunner {
public:
    // `interpreter` is the program every script runs with, e.g. /usr/bin/osascript; every
    // script gets `environment`.
    ScriptRunner(ServerHandler& handler, platform::ProcessLauncher& launcher,
                 const QString& interpreter,
                 std::shared_ptr<const platform::ProcessEnvironment> environment);

    // Decodes, logs and runs one line (terminator included) read with `tag`.
    void handleLine(const QByteArray& line, int64_t tag);
    // Runs the script a command path names, with the arguments that follow its extension.
    // When the run ends, or cannot start, one line records it, with the script, its
    // arguments, the socket `tag`, how it ended and its run time as fields of the entry; then
    // every observer of runs learns of it.
    void taskForShellCommand(QByteArrayView commandPath, int64_t tag);
    // `observer` learns of every run that ends from now on, until the subscription goes.
    platform::Subscription observeRuns(RunObserver& observer);

    // The first ".scpt", else the first ".applescript", anywhere in the command path.
    static std::optional<TextRange> checkForSuffixes(QByteArrayView commandPath);
    // The argument list as the "Arguments" log line shows it: ("a", "b c").
    static QByteArray describeArguments(const QByteArrayList& arguments);

private:
    struct Run {
        QByteArray script;
        QByteArray arguments;  // as the "Arguments" line shows them
        qsizetype argumentCount = 0;
        int64_t tag = 0;
    };
    // The bytes that name the scripts folder as a file, if the settings name one.
    const std::optional<QByteArray>& scriptsLocationName();
    // The scripts folder joined with the command text, cleaned of "..", trimmed and
    // normalised; valid until the next call.
    QByteArrayView commandPath(QByteArrayView scriptsLocation, QByteArrayView commandText);
    // The parts (texts and numbers) joined in the runner's own buffer, which keeps its room
    // from one line to the next; valid until the next call.
    template <typename... Parts>
    QByteArrayView compose(const Parts&... parts);
    void recordEnd(const Run& run, const platform::ProcessEnd& end);
    void recordNotStarted(const Run& run, const QString& error);
    void tellObservers(const Run& run, const platform::ProcessEnd& end);

    ServerHandler& handler_;
    platform::ProcessLauncher& launcher_;
    QByteArray interpreter_;
    std::shared_ptr<const platform::ProcessEnvironment> environment_;
    std::optional<SettingsSnapshot> prefsSeen_;  // where the folder was last looked up
    std::optional<QByteArray> scriptsLocationName_;
    QByteArray path_;
    QByteArray lineText_;
    std::vector<RunObserver*> runObservers_;
    platform::LifetimeGuard lifetime_;
};

}  // namespace pellora::server
