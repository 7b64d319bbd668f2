// pellora-ctl history over the service's recent runs file, with no journal to read: the built
// service and pellora-ctl in a temporary home, journalctl out of reach.

#include "common/RecentRuns.h"
#include "tests/commands/TestClient.h"
#include "tests/support/Ports.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TestHome.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace pellora::testing {
namespace {

// The first test waits for this text in the service's log once for each task line it sent, 300
// times in all.
const QString kRecorded = QStringLiteral("Release applescript task...");

struct CtlResult {
    // Stays -1 when the program did not end by itself: it never started, ran out of time or
    // crashed. A test that expects 0, 1 or 2 then fails.
    int exitCode = -1;
    QStringList lines;
    QString errors;
};

class HistoryTest : public ::testing::Test {
protected:
    // QFile creates no directories, so the scripts directory has to exist before writeScript()
    // opens a file in it.
    HistoryTest() {
        QDir().mkpath(scripts());
        QDir().mkpath(noJournal());
    }

    QString scripts() const { return home.path() + QStringLiteral("/Scripts"); }
    // A PATH with nothing on it: no journalctl, as where no journal can be read.
    QString noJournal() const { return home.path() + QStringLiteral("/empty-path"); }
    // Both sides meet at this path: the service writes it, writeRuns() can fill it in its place,
    // and pellora-ctl is expected to name it when there is nothing to read.
    QString runsFile() const {
        return home.path() + QStringLiteral("/.local/state/pellora/recent-runs.jsonl");
    }

    // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper:
    // the test is marked as failed, but its body goes on.
    void writeScript(const QString& name, const QByteArray& body) const {
        QFile file(scripts() + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    std::unique_ptr<ProgramRun> startService() const {
        // With port 0 the system picks a free port, so tests can run side by side; the caller has
        // to ask listeningPort() for the real one. The returned service may still be starting, so
        // callers first wait for its "started" line.
        home.writeSettings({{QStringLiteral("BPL_Port"), 0},
                            {QStringLiteral("BPL_RunAtStart"), true},
                            {QStringLiteral("BPL_ScriptsLocation"), scripts()},
                            {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.2")},
                            {QStringLiteral("BCV_Port"), 9}});
        auto service = std::make_unique<ProgramRun>(QStringLiteral(PELLORA_SERVER_PATH),
                                                    QStringList(), home.environment());
        return service;
    }

    // Runs pellora-ctl in the same home as the service, so both look at the same runs file. PATH
    // is replaced for the child process only.
    CtlResult history(const QStringList& arguments) const {
        QProcess ctl;
        QProcessEnvironment environment = home.environment();
        environment.insert(QStringLiteral("PATH"), noJournal());
        ctl.setProcessEnvironment(environment);
        ctl.start(QStringLiteral(PELLORA_CTL_PATH),
                  QStringList{QStringLiteral("history")} + arguments);
        // On a timeout the process is killed and waited for again, so that it is gone before
        // QProcess is destroyed. The result is then the default one, with exit code -1.
        if (!ctl.waitForFinished(15000)) {
            ctl.kill();
            ctl.waitForFinished(3000);
            return {};
        }
        // The exit code means something only after a normal exit. Skipping empty parts keeps the
        // final newline from counting as a line, so no output gives an empty list.
        return {ctl.exitStatus() == QProcess::NormalExit ? ctl.exitCode() : -1,
                QString::fromUtf8(ctl.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts),
                QString::fromUtf8(ctl.readAllStandardError())};
    }

    // Writes the recent runs file as the service does.
    void writeRuns(const std::vector<recentruns::Run>& runs) const {
        // The service has not run in the tests that call this, so the directory may not exist yet.
        QDir().mkpath(QFileInfo(runsFile()).path());
        QFile file(runsFile());
        // WriteOnly empties an existing file: each call replaces the whole record. Runs are stored
        // in the order given, so callers list the oldest first.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        for (const recentruns::Run& run : runs) {
            file.write(recentruns::encode(run));
        }
    }

    // The fixture is built anew for each test, so no runs carry over between tests, while two
    // services started in one test share this home.
    TestHome home;
};

// 300 runs, a restart of the service, and the failed ones come from the file.
TEST_F(HistoryTest, FailedRunsOfBeforeARestartComeFromTheFileWithoutAJournal) {
    writeScript(QStringLiteral("works.scpt"), "#!/bin/sh\nexit 0\n");
    // Ends with its first argument as the status, so each task line chooses how its run fails.
    writeScript(QStringLiteral("fails.scpt"), "#!/bin/sh\nexit \"$1\"\n");
    QByteArray lines;
    QStringList failures;
    for (int number = 0; number < 300; ++number) {
        // Picks 3, 13, up to 293: 30 failing runs. The status is 1 to 7 and never 0; number 13
        // gives 1 + 6 = 7. With the missing script, 31 failures are expected.
        if (number % 10 == 3) {
            const int status = 1 + number % 7;
            lines += "fails.scpt " + QByteArray::number(status) + '\n';
            // arg() fills both places marked %1, so number 3 gives fails.scpt ("4") with status 4.
            failures.append(QStringLiteral("/Scripts/fails.scpt (\"%1\")  status %1").arg(status));
        } else if (number == 299) {
            lines += "missing.scpt\n";
            // The interpreter starts, and ends with the shell's status for a missing file.
            failures.append(QStringLiteral("/Scripts/missing.scpt  status 127"));
        } else {
            lines += "works.scpt " + QByteArray::number(number) + '\n';
        }
    }
    {
        const auto service = startService();
        ASSERT_TRUE(
            service->waitForLine(QStringLiteral("Setting new server status: started."), 10000));
        const uint16_t port = listeningPort(static_cast<pid_t>(service->pid()));
        ASSERT_NE(port, 0);
        TestClient client(QStringLiteral("127.0.0.1"), port);
        ASSERT_TRUE(client.send(lines));
        // Its log is read meanwhile, so that it never waits for room to write it.
        ASSERT_TRUE(service->waitForLines(kRecorded, 300, 30000));
        ASSERT_TRUE(client.finish(10000));
        // Each run must have ended before the service is stopped, or its end could be absent from
        // the file. The missing script counts too, which makes 300.
        ASSERT_TRUE(service->waitForLines(QStringLiteral(" ended with status "), 300, 30000));
        EXPECT_EQ(service->stop(), 0);
    }
    // Started again, it adds to what is there.
    {
        const auto service = startService();
        ASSERT_TRUE(
            service->waitForLine(QStringLiteral("Setting new server status: started."), 10000));
        TestClient client(QStringLiteral("127.0.0.1"),
                          listeningPort(static_cast<pid_t>(service->pid())));
        // This run succeeds, so the list of failures stays as it was while the total grows to 301.
        ASSERT_TRUE(client.send("works.scpt after-restart\n"));
        ASSERT_TRUE(service->waitForLine(QStringLiteral(" ended with status "), 10000));
        ASSERT_TRUE(client.finish(10000));
        EXPECT_EQ(service->stop(), 0);
    }

    // The limit of 1000 is far above the 31 failures, so it cuts nothing off.
    const CtlResult failed = history({QStringLiteral("--failed"), QStringLiteral("1000")});
    ASSERT_EQ(failed.exitCode, 0) << failed.errors.toStdString();
    ASSERT_EQ(failed.lines.size(), failures.size()) << failed.lines.join(u'\n').toStdString();
    // Runs end in their own order: the lines are compared without it.
    const QRegularExpression line(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  %1(.*)  \\d+ ms$")
            .arg(QRegularExpression::escape(home.path())));
    QStringList shown;
    for (const QString& text : failed.lines) {
        // The home path is escaped in the pattern and left out of the captured part, which runs
        // from /Scripts/ to the end's wording, as in the expected list.
        const QRegularExpressionMatch match = line.match(text);
        EXPECT_TRUE(match.hasMatch()) << text.toStdString();
        shown.append(match.captured(1));
    }
    // Statuses repeat among the failures; sorted lists still compare how often each one occurs,
    // which a set would not.
    shown.sort();
    failures.sort();
    EXPECT_EQ(shown, failures);
    // All of them are in it, the newest last.
    const CtlResult all = history({QStringLiteral("1000")});
    ASSERT_EQ(all.lines.size(), 301);
    EXPECT_TRUE(all.lines.last().contains(QStringLiteral("works.scpt (\"after-restart\")")));
    const CtlResult last = history({});
    // Without a number the last 20 runs are shown: 301 - 281 = 20.
    EXPECT_EQ(last.lines, all.lines.mid(281));
    EXPECT_LE(QFileInfo(runsFile()).size(), 1024 * 1024);
}

struct QueryRow {
    QStringList arguments;
    QStringList scripts;  // of the lines shown, in order
};

class HistoryQueryTest : public HistoryTest, public ::testing::WithParamInterface<QueryRow> {};

TEST_P(HistoryQueryTest, ShowsTheLastRunsThatMatch) {
    // Read once, so that the ages of all runs count from the same moment.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const auto run = [now](const char* script, const char* end, int code, qint64 hoursAgo) {
        recentruns::Run made;
        made.startedMs = now - hoursAgo * 3600 * 1000;
        made.script = QStringLiteral("/home/me/Scripts/") + QLatin1String(script);
        made.end = QLatin1String(end);
        made.code = code;
        made.runTimeMs = 7;
        return made;
    };
    // Oldest first, from 50 hours ago to 1. Three count as failed: the status 2, the killed one
    // and the one not started. The run still going does not.
    writeRuns({run("a.scpt", "exited", 0, 50), run("tools/b.scpt", "exited", 2, 30),
               run("a.scpt", "killed", 15, 20), run("b.scpt", "not started", 0, 5),
               run("a.scpt", "still running", 0, 3), run("b.scpt", "exited", 0, 1)});
    const CtlResult shown = history(GetParam().arguments);
    ASSERT_EQ(shown.exitCode, 0) << shown.errors.toStdString();
    QStringList scripts;
    for (const QString& line : shown.lines) {
        // Two spaces separate the columns, and the time holds only single ones, so column 1 is the
        // script with its arguments. The first word drops the arguments, and mid(17) drops
        // "/home/me/Scripts/", leaving "tools/b.scpt" for example.
        scripts.append(line.section(QStringLiteral("  "), 1, 1).section(u' ', 0, 0).mid(17));
    }
    EXPECT_EQ(scripts, GetParam().scripts) << shown.lines.join(u'\n').toStdString();
}

// A bare name matches in any directory, so b.scpt also finds tools/b.scpt. The number applies
// after the filters: the newest run of all is b.scpt, yet a.scpt with 1 still gives a line. Since
// 4 hours ago only a running and a successful run remain, so --failed shows nothing.
INSTANTIATE_TEST_SUITE_P(
    Queries, HistoryQueryTest,
    ::testing::Values(QueryRow{{},
                               {"a.scpt", "tools/b.scpt", "a.scpt", "b.scpt", "a.scpt", "b.scpt"}},
                      QueryRow{{"2"}, {"a.scpt", "b.scpt"}},
                      QueryRow{{"--failed"}, {"tools/b.scpt", "a.scpt", "b.scpt"}},
                      QueryRow{{"--script", "b.scpt"}, {"tools/b.scpt", "b.scpt", "b.scpt"}},
                      QueryRow{{"--script=tools/b.scpt"}, {"tools/b.scpt"}},
                      QueryRow{{"--script", "/home/me/Scripts/a.scpt", "1"}, {"a.scpt"}},
                      QueryRow{{"--since", "-24h"}, {"a.scpt", "b.scpt", "a.scpt", "b.scpt"}},
                      QueryRow{{"--since=4h ago", "--failed"}, {}},
                      QueryRow{{"--failed", "--since", "-1d", "--script", "a.scpt"}, {"a.scpt"}}));

TEST_F(HistoryTest, AnEndAndALongArgumentListAreSaidInPlainWords) {
    recentruns::Run run;
    // Built from local time, because the time shown is expected in local time too.
    run.startedMs = QDateTime(QDate(2025, 6, 1), QTime(18, 30, 5)).toMSecsSinceEpoch();
    run.script = QStringLiteral("/s/x.scpt");
    // This makes 104 characters. The output is expected to keep the first 59, an opening bracket,
    // a quote and 57 letters, and to end with an ellipsis, 60 in all.
    run.arguments = QStringLiteral("(\"") + QString(100, u'y') + QStringLiteral("\")");
    run.end = QStringLiteral("killed");
    run.code = 9;
    run.runTimeMs = 2051;
    writeRuns({run});
    const CtlResult shown = history({});
    ASSERT_EQ(shown.lines.size(), 1);
    EXPECT_EQ(shown.lines[0], QStringLiteral("2025-06-01 18:30:05  /s/x.scpt (\"") +
                                  QString(57, u'y') +
                                  QStringLiteral("…  signal 9 (SIGKILL)  2051 ms"));
}

struct MisuseRow {
    QStringList arguments;
    const char* problem;
};

class HistoryMisuseTest : public HistoryTest, public ::testing::WithParamInterface<MisuseRow> {};

TEST_P(HistoryMisuseTest, IsRefusedWithWhatIsWrong) {
    const CtlResult shown = history(GetParam().arguments);
    // No runs file exists here, and a proper query would then end with 1, so 2 shows that the
    // arguments themselves were refused.
    EXPECT_EQ(shown.exitCode, 2);
    EXPECT_TRUE(shown.lines.isEmpty());
    // One line: what is wrong, and where the usage is told.
    QString problem = QLatin1String(GetParam().problem);
    // Some rows already end in a full stop; adding one only where it is absent lets both kinds
    // share the comparison below.
    if (!problem.endsWith(u'.')) {
        problem += u'.';
    }
    EXPECT_EQ(shown.errors, QStringLiteral("pellora-ctl: ") + problem +
                                QStringLiteral(" See 'pellora-ctl help history'.\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Misuses, HistoryMisuseTest,
    ::testing::Values(MisuseRow{{"0"}, "N must be a whole number from 1 up: 0"},
                      MisuseRow{{"--since", "soon"}, "--since does not name a time: soon"},
                      MisuseRow{{"--since"}, "--since needs a value."},
                      MisuseRow{{"--script="}, "--script needs a script's name."},
                      MisuseRow{{"--all"}, "history does not take --all"},
                      MisuseRow{{"5", "6"}, "history does not take 6"}));

TEST_F(HistoryTest, NoMatchIsSaidAndNoRecordAtAllSaysWhereToLook) {
    // Asked before any file is written, so neither the journal nor the file can answer; the
    // message has to name both places.
    const CtlResult none = history({});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(none.errors.contains(QStringLiteral("journalctl --user -u de.brisel.pellora")))
        << none.errors.toStdString();
    EXPECT_TRUE(none.errors.contains(runsFile()));

    recentruns::Run run;
    run.startedMs = QDateTime::currentMSecsSinceEpoch();
    run.script = QStringLiteral("/s/x.scpt");
    run.end = QStringLiteral("exited");
    writeRuns({run});
    const CtlResult unmatched = history({QStringLiteral("--failed")});
    // A record was read and merely held no match, so this is a success with a note on the error
    // output, unlike the 1 above.
    EXPECT_EQ(unmatched.exitCode, 0);
    EXPECT_TRUE(unmatched.lines.isEmpty());
    EXPECT_EQ(unmatched.errors,
              QStringLiteral("pellora-ctl: none of the 1 recorded runs looked at matches.\n"));
}

}  // namespace
}  // namespace pellora::testing
