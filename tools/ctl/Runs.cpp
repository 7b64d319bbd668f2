/*
 * Carries out the commands that list, stop and follow runs by asking the runs client and printing
 * what its callbacks bring. Every path that ends a command goes through finish, which makes the
 * run loop quit with the exit code; a followed history stays open. Stopping and following
 * subscribe to ended runs before they send their request, and flags in the object then sort out
 * which of the two came first. Those flags are not reset, so one object serves one command.
 */
#include "tools/ctl/Runs.h"

#include <QDateTime>

#include <algorithm>
#include <utility>

namespace pellora::ctl {

namespace {

const QString kNotRunning = QStringLiteral("pellora-ctl: pellora-server is not running.");

QString problemText(const platform::RunsProblem& problem) {
    return problem.serviceAbsent
               ? kNotRunning
               : QStringLiteral("pellora-ctl: pellora-server did not answer: ") + problem.text;
}

// Follows the same rule as describeRun, so running and ended runs show their arguments alike: "()"
// shows as nothing, and 61 characters become 59 and the "…".
QString cutArguments(const QString& arguments) {
    QString shown = arguments == QLatin1String("()") ? QString() : arguments;
    if (shown.size() > kWidestArguments) {
        shown = shown.left(kWidestArguments - 1) + QStringLiteral("…");
    }
    return shown;
}

}  // namespace

QString describeRunning(const platform::RunReport& run) {
    const QString arguments = cutArguments(run.arguments);
    // A queued run shows the word "queued" in place of a process id. The last four texts are put
    // in by a single call, so a "%2" within a script's name is not taken for a placeholder.
    return QStringLiteral("%1  %2  %3  %4%5")
        .arg(run.id)
        .arg(run.queued ? QStringLiteral("queued") : QString::number(run.processId),
             QDateTime::fromMSecsSinceEpoch(run.startedMs)
                 .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
             run.script, arguments.isEmpty() ? QString() : u' ' + arguments);
}

std::optional<uint64_t> parseRunId(const QString& text) {
    bool valid = false;
    const qulonglong id = text.toULongLong(&valid);
    // 0 is refused because printRecent treats it as "no id". The conversion itself would accept
    // "+7" as 7, hence the separate check.
    if (!valid || id == 0 || text.startsWith(u'+')) {
        return std::nullopt;
    }
    return id;
}

// `runs` may be null, and each command checks for that before using it. It is not owned, so it has
// to outlive this object, as does the run loop.
RunsCommands::RunsCommands(platform::RunLoop& runLoop, platform::RunsClient* runs, Print printLine,
                           Print printError)
    : runLoop_(runLoop),
      runs_(runs),
      printLine_(std::move(printLine)),
      printError_(std::move(printError)) {}

// Only the first call counts, so its exit code stands. The timer and the subscription are dropped
// so that neither prints anything after the command is done.
void RunsCommands::finish(int exitCode) {
    if (finished_) {
        return;
    }
    finished_ = true;
    if (deadline_) {
        deadline_->invalidate();
    }
    following_.reset();
    runLoop_.quit(exitCode);
}

void RunsCommands::listRunning() {
    if (runs_ == nullptr) {
        printError_(kNotRunning);
        finish(1);
        return;
    }
    runs_->listRunning([this](const std::optional<platform::RunReports>& runs,
                              const platform::RunsProblem& problem) {
        if (!runs) {
            printError_(problemText(problem));
            finish(1);
            return;
        }
        // Having nothing to list is no failure: the note goes to the error output, so standard
        // output stays empty, and the exit code is 0.
        if (runs->empty()) {
            printError_(QStringLiteral("pellora-ctl: no script runs now."));
        }
        for (const platform::RunReport& run : *runs) {
            printLine_(describeRunning(run));
        }
        finish(0);
    });
}

void RunsCommands::stopRun(uint64_t id) {
    if (runs_ == nullptr) {
        printError_(kNotRunning);
        finish(1);
        return;
    }
    // Followed first, so that an end that comes right after the stop is not missed.
    following_ = runs_->follow({}, [this, id](const platform::RunReport& run) {
        // The end may come before or after the answer to the stop request. Here it is only stored
        // if the answer is still due, and stopAnswered then prints it; whichever comes second
        // finishes the command.
        if (run.id == id && !ended_) {
            ended_ = run;
            if (stopAnswered_) {
                printLine_(describeRun(runOf(*ended_)));
                finish(0);
            }
        }
    });
    runs_->stopRun(id, [this, id](const std::optional<platform::RunsProblem>& problem) {
        stopAnswered(id, problem);
    });
}

void RunsCommands::stopAnswered(uint64_t id, const std::optional<platform::RunsProblem>& problem) {
    if (problem) {
        printError_(problem->serviceAbsent ? kNotRunning
                                           : QStringLiteral("pellora-ctl: ") + problem->text);
        finish(1);
        return;
    }
    stopAnswered_ = true;
    if (ended_) {
        printLine_(describeRun(runOf(*ended_)));
        finish(0);
        return;
    }
    // The wait starts only once the service has accepted the stop. If the end arrives in time,
    // finish invalidates this timer.
    deadline_ = runLoop_.scheduleTimer(
        kStopWait,
        [this, id](platform::Timer&) {
            printError_(QStringLiteral("pellora-ctl: run %1 was told to stop, and has not ended "
                                       "within %2 s.")
                            .arg(id)
                            .arg(kStopWait.count()));
            finish(1);
        },
        QVariant(), false);
}

void RunsCommands::history(const HistoryQuery& query) {
    if (runs_ == nullptr) {
        printRecent(query, std::nullopt);
        return;
    }
    // Holds its own copy of the query, because the answer may come after the caller's is gone. The
    // problem is ignored on purpose: without runs, printHistory turns to the file and the journal.
    const auto ask = [this, query] {
        runs_->listRecent(
            kMostRecentAsked,
            [this, query](const std::optional<platform::RunReports>& runs,
                          const platform::RunsProblem&) { printRecent(query, runs); });
    };
    if (!query.follow) {
        ask();
        return;
    }
    // Followed before the recent runs are asked for: a run that ends meanwhile comes after
    // them, not never.
    following_ = runs_->follow({}, [this, query](const platform::RunReport& run) {
        // Runs that end before the recent ones are printed wait here, which keeps the output in
        // order and lets printRecent leave out those already listed.
        if (!recentPrinted_) {
            endedEarly_.push_back(run);
            return;
        }
        const recentruns::Run record = runOf(run);
        if (matches(record, query)) {
            printLine_(describeRun(record));
        }
    });
    ask();
}

void RunsCommands::printRecent(const HistoryQuery& query,
                               const std::optional<platform::RunReports>& fromService) {
    std::optional<std::vector<ShownRun>> records;
    if (fromService) {
        records.emplace();
        for (const platform::RunReport& run : *fromService) {
            records->push_back({runOf(run), {}, run.output});
        }
    }
    const int status = printHistory(query, records);
    if (!query.follow) {
        finish(status);
        return;
    }
    // Checked only now, so that the recorded runs are still shown before the command gives up on
    // following.
    if (runs_ == nullptr) {
        printError_(QStringLiteral("pellora-ctl: without a session bus no runs can be followed."));
        finish(1);
        return;
    }
    recentPrinted_ = true;
    // Those that ended while the last runs were asked for, unless they were among them.
    for (const platform::RunReport& run : std::exchange(endedEarly_, {})) {
        // Compared with all the runs the service listed, not just those printed: if it listed 4
        // and 5 while 5 and 6 were waiting, only 6 is considered here. A run with id 0 cannot be
        // recognised and counts as not shown.
        const bool shown =
            fromService && run.id != 0 &&
            std::any_of(fromService->begin(), fromService->end(),
                        [&run](const platform::RunReport& listed) { return listed.id == run.id; });
        const recentruns::Run record = runOf(run);
        if (!shown && matches(record, query)) {
            printLine_(describeRun(record));
        }
    }
}

}  // namespace pellora::ctl
