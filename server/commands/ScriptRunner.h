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
#include "platform/ProcessLauncher.h"
#include "platform/RunLoop.h"
#include "platform/RunsProvider.h"
#include "platform/Status.h"
#include "platform/Subscription.h"
#include "server/core/RunObserver.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace pellora::platform {
class Log;
class RunOutput;
class SessionEnvironment;
}  // namespace pellora::platform

namespace pellora::server {

class ServerHandler;

struct TextRange {
    qsizetype position = 0;
    qsizetype length = 0;
};

// The runs of one script are bounded by the settings, read for each command: at most
// BPL_MaxRunsPerScript at once (0: any number), and meanwhile at most BPL_MaxQueuedPerScript
// commands for it waiting their turn (more are refused with a line); a run longer than
// BPL_RunTimeLimit seconds (0: no limit) is stopped. A stop is SIGTERM to the run's process
// group, and SIGKILL if it has not ended kStopGrace later. Commands for other scripts are never
// held up by one script's queue.
class ScriptRunner {
public:
    static constexpr std::chrono::seconds kStopGrace{5};

    // A run going on, or waiting for its turn; the views last until the runner changes.
    struct RunView {
        uint64_t id = 0;
        QByteArrayView script;
        QByteArrayView arguments;
        int64_t processId = 0;      // 0 while queued
        platform::TimePoint since;  // when it started, or was queued
        bool queued = false;
    };

    // `interpreter` is the program every script runs with, e.g. /usr/bin/osascript; every
    // script gets the session's environment as it is when the script starts, and its output
    // goes to `output`, under the name of its run.
    ScriptRunner(ServerHandler& handler, platform::RunLoop& runLoop, platform::Log& log,
                 platform::ProcessLauncher& launcher, const QString& interpreter,
                 platform::SessionEnvironment& environment, platform::RunOutput& output);
    ~ScriptRunner();
    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    // Decodes, logs and runs one line (terminator included) read with `tag`.
    void handleLine(const QByteArray& line, int64_t tag);
    // Runs the script a command path names, with the arguments that follow its extension.
    // When the run ends, or cannot start, one line records it, with the script, its
    // arguments, the socket `tag`, how it ended and its run time as fields of the entry; then
    // every observer of runs learns of it.
    void taskForShellCommand(QByteArrayView commandPath, int64_t tag);
    // Runs a command line as handleLine does, for `caller` (named in the log) instead of a
    // socket: the run's number, or why it is not run.
    platform::RunRequestOutcome runCommand(QByteArrayView command, const QString& caller);
    // `observer` learns of every run that starts and ends from now on, until the subscription
    // goes.
    platform::Subscription observeRuns(RunObserver& observer);

    // The runs going on, in the order they started, then those waiting, in their order.
    std::vector<RunView> runs() const;
    // Stops the run `id` (recorded as stopped), or takes it out of its queue; a failure when
    // there is no such run.
    platform::Status stopRun(uint64_t id);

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
        QByteArray outputName;  // where its output is kept under its name: "NAME#N"
        uint64_t id = 0;
        QByteArrayList argumentList;  // as the script gets them
        platform::TimePoint since{};  // when it was queued or started
    };
    struct ActiveRun {
        Run run;
        platform::ProcessId processId = 0;
        RunStop stop = RunStop::None;
        std::shared_ptr<platform::Timer> timeLimit;
        std::shared_ptr<platform::Timer> kill;  // after a stop's SIGTERM
    };
    // The runs of one script: those going on, and those waiting for their turn.
    struct ScriptRuns {
        int running = 0;
        std::deque<Run> waiting;
    };
    // Starts, queues or refuses the run the command path names: its number, or why not.
    platform::RunRequestOutcome acceptCommand(QByteArrayView commandPath, int64_t tag);
    void start(Run run);
    void ended(uint64_t id, const platform::ProcessEnd& end);
    // Starts what waits for `script`'s turn, as far as its limit allows.
    void startWaiting(const QByteArray& script);
    void stop(ActiveRun& active, RunStop why);
    // The bytes that name the scripts folder as a file, if the settings name one.
    const std::optional<QByteArray>& scriptsLocationName();
    // The scripts folder joined with the command text, cleaned of "..", trimmed and
    // normalised; valid until the next call.
    QByteArrayView commandPath(QByteArrayView scriptsLocation, QByteArrayView commandText);
    // The parts (texts and numbers) joined in the runner's own buffer, which keeps its room
    // from one line to the next; valid until the next call.
    template <typename... Parts>
    QByteArrayView compose(const Parts&... parts);
    void recordEnd(const Run& run, const platform::ProcessEnd& end, RunStop stop,
                   QByteArrayView firstPart);
    // `started` is false for a run taken out of its queue.
    void recordNotStarted(const Run& run, const QString& error, bool started = true);
    // `startError` tells a run that could not start.
    // `firstPart` is the first part of what it wrote, where that is kept.
    void tellObservers(const Run& run, const platform::ProcessEnd& end, RunStop stop,
                       const QString& startError = {}, bool started = true,
                       QByteArrayView firstPart = {});

    ServerHandler& handler_;
    platform::RunLoop& runLoop_;
    platform::Log& log_;
    platform::ProcessLauncher& launcher_;
    QByteArray interpreter_;
    platform::SessionEnvironment& environment_;
    platform::RunOutput& output_;
    int64_t runNumber_ = 0;                      // of the last run accepted
    std::optional<SettingsSnapshot> prefsSeen_;  // where the folder was last looked up
    std::optional<QByteArray> scriptsLocationName_;
    QByteArray path_;
    QByteArray lineText_;
    std::vector<RunObserver*> runObservers_;
    std::map<uint64_t, ActiveRun> active_;  // by number
    QHash<QByteArray, ScriptRuns> byScript_;
    platform::LifetimeGuard lifetime_;
};

}  // namespace pellora::server
