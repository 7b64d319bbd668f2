// The recent runs the service offers: a failed run's first lines, handed from its output to its
// record when it ends, on fakes of the launcher and the run output and the manual clock.

#include "server/runs/RunsOverview.h"

#include "platform/posix/PosixRecordFile.h"
#include "server/commands/ScriptRunner.h"
#include "server/core/ServerHandler.h"
#include "server/history/RunHistory.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualRunLoop.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace pellora::server {
namespace {

using namespace std::chrono_literals;
using Kind = platform::ProcessEnd::Kind;

struct EndedReports final : platform::RunsPublisher {
    void runStarted(const platform::RunReport& run) override { static_cast<void>(run); }
    void runEnded(const platform::RunReport& run) override { ended.push_back(run); }
    platform::RunReports ended;
};

class RunsOverviewTest : public ::testing::Test {
protected:
    RunsOverviewTest() {
        domains.domains[QStringLiteral("de.brisel.pellora.prefpane")] =
            QVariantMap{{QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.2")},
                        {QStringLiteral("BPL_ScriptsLocation"), QStringLiteral("/s")}};
        handler.getPreferences();
        output.keepNames = true;
    }

    platform::ManualRunLoop loop;
    testing::RecordingLog log;
    testing::MemoryDomainStore domains;
    ServerHandler handler{{loop, log, domains, nullptr, nullptr}};
    testing::RecordingLauncher launcher;
    testing::SettableSessionEnvironment environment{{"PATH=/usr/bin:/bin"}};
    testing::RecordingRunOutput output;
    ScriptRunner runner{handler,     loop,  log, launcher, QStringLiteral("/usr/bin/osascript"),
                        environment, output};
    QTemporaryDir dir;
    platform::PosixRecordFile file{dir.filePath(QStringLiteral("recent-runs.jsonl"))};
    RunHistory history{file, log, [] { return int64_t{1'700'000'000'000}; }};
    const platform::Subscription recorded = runner.observeRuns(history);
    RunsOverview overview{runner, history, loop, [] { return int64_t{1'700'000'000'000}; }};
    const platform::Subscription told = runner.observeRuns(overview);
};

// What a failed run wrote first reaches the recent runs and the signal of its end; a run that
// did not fail shows none, and the recent runs file keeps none.
TEST_F(RunsOverviewTest, AFailedRunsFirstLinesAreInTheRecentRuns) {
    EndedReports reports;
    const platform::Subscription published = overview.publishTo(reports);
    struct Case {
        const char* line;
        const char* outputName;
        platform::ProcessEnd end;
        QString shown;
    };
    const std::vector<Case> cases{
        {"lamp.scpt\n", "lamp.scpt#1", {Kind::Exited, 1, 5ms}, QStringLiteral("no lamp\nat all\n")},
        {"door.scpt\n", "door.scpt#2", {Kind::Exited, 0, 5ms}, QString()},
        {"fan.scpt\n", "fan.scpt#3", {Kind::KilledBySignal, 9, 5ms}, QStringLiteral("spinning\n")},
    };
    for (const Case& run : cases) {
        runner.handleLine(run.line, -1);
        output.firstParts[run.outputName] =
            run.shown.isEmpty() ? "all is well\n" : run.shown.toUtf8();
    }
    ASSERT_EQ(launcher.endHandlers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        launcher.endHandlers[i](cases[i].end);
    }
    const platform::RunReports recent = overview.recentRuns(10);
    ASSERT_EQ(recent.size(), cases.size());
    ASSERT_EQ(reports.ended.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(recent[i].output, cases[i].shown) << cases[i].line;
        EXPECT_EQ(reports.ended[i].output, cases[i].shown) << cases[i].line;
    }
    // Taken at the end: none is left behind.
    EXPECT_TRUE(output.firstParts.isEmpty());
    QFile written(file.path());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_FALSE(written.readAll().contains("no lamp"));
}

// Off the journal nothing is kept: the field stays empty.
TEST_F(RunsOverviewTest, WhereOutputIsNotKeptAFailedRunShowsNone) {
    output.keepNames = false;
    runner.handleLine("lamp.scpt\n", -1);
    output.firstParts["lamp.scpt#1"] = "no lamp\n";
    ASSERT_EQ(launcher.endHandlers.size(), 1u);
    launcher.endHandlers[0]({Kind::Exited, 1, 5ms});
    const platform::RunReports recent = overview.recentRuns(10);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].end, QStringLiteral("exited"));
    EXPECT_TRUE(recent[0].output.isEmpty());
}

}  // namespace
}  // namespace pellora::server
