// The built service's runs through pellora-ctl on a private session bus, in a temporary home;
// the processes the runs start are counted from /proc. Every settings domain here points the
// Corvane at loopback.

#include "tests/commands/TestClient.h"
#include "tests/support/BusPeer.h"
#include "tests/support/Ports.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ServiceFixture.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace pellora::testing {
namespace {

const QString kCtl = QStringLiteral(PELLORA_CTL_PATH);
const QString kStarted = QStringLiteral("Setting new server status: started.");

// The processes whose parent is `parent` and whose command line holds `text`.
int childrenRunning(qint64 parent, const QByteArray& text) {
    int count = 0;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool isNumber = false;
        entry.toLongLong(&isNumber);
        if (!isNumber) {
            continue;
        }
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!stat.open(QIODevice::ReadOnly) || !commandLine.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "PID (NAME) STATE PPID ...": the name may hold spaces, the fields after it do not.
        const QByteArray statText = stat.readAll();
        const QList<QByteArray> fields = statText.mid(statText.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields[0] == "Z" || fields[1].toLongLong() != parent) {
            continue;
        }
        if (commandLine.readAll().contains(text)) {
            ++count;
        }
    }
    return count;
}

bool processExists(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = stat.readAll();
    // A zombie has ended; only its parent's wait is missing.
    return !text.mid(text.lastIndexOf(')') + 2).startsWith('Z');
}

class RunsService : public ServiceFixture {
protected:
    // One that other users may join too, as the runs interface must turn them away itself.
    RunsService() : ServiceFixture(true) {}

    void start(const QVariantMap& settings) {
        ServiceFixture::start(settings);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(server->waitForLine(kStarted, 10000));
        port = listeningPort(static_cast<pid_t>(server->pid()));
        ASSERT_NE(port, 0);
    }

    void send(const QByteArray& lines) {
        TestClient client(QStringLiteral("127.0.0.1"), port);
        ASSERT_TRUE(client.send(lines));
        ASSERT_TRUE(client.finish(10000));
    }

    ProgramResult ctl(const QStringList& arguments) {
        return runProgram(kCtl, arguments, home.environment(bus.address()));
    }

    QByteArray readFile(const QString& name) const {
        QFile file(home.path() + u'/' + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    uint16_t port = 0;
};

// The script leaves a child of its own in its process group: the stop ends both.
TEST_F(RunsService, ALongScriptShowsInCtlRunsAndStopRunEndsItAndWhatItStarted) {
    writeScript(QStringLiteral("long.scpt"),
                "#!/bin/sh\nsleep 300 &\necho $! > \"$HOME/child\"\n"
                "echo $$ > \"$HOME/script\"\nwait\n");
    start({});
    send("long.scpt one\n");
    ASSERT_TRUE(
        waitFor([this] { return readFile(QStringLiteral("script")).endsWith('\n'); }, 10000));
    const qint64 scriptPid = readFile(QStringLiteral("script")).trimmed().toLongLong();
    const qint64 childPid = readFile(QStringLiteral("child")).trimmed().toLongLong();
    ASSERT_TRUE(processExists(scriptPid));
    ASSERT_TRUE(processExists(childPid));

    const ProgramResult runs = ctl({QStringLiteral("runs")});
    ASSERT_EQ(runs.exitCode, 0) << runs.errors.toStdString();
    const QStringList listed = runs.output.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(listed.size(), 1) << runs.output.toStdString();
    // ID  PID  STARTED  SCRIPT ARGUMENTS; the interpreter became the script, under its PID.
    const QStringList columns = listed[0].split(QStringLiteral("  "));
    ASSERT_GE(columns.size(), 4) << listed[0].toStdString();
    EXPECT_EQ(columns[1].toLongLong(), scriptPid) << listed[0].toStdString();
    EXPECT_TRUE(listed[0].endsWith(scripts() + QStringLiteral("/long.scpt (\"one\")")))
        << listed[0].toStdString();

    const ProgramResult stopped = ctl({QStringLiteral("stop-run"), columns[0]});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.errors.toStdString();
    EXPECT_TRUE(stopped.output.contains(QStringLiteral("stopped (")))
        << stopped.output.toStdString();
    EXPECT_TRUE(
        waitFor([&] { return !processExists(scriptPid) && !processExists(childPid); }, 10000));

    const ProgramResult after = ctl({QStringLiteral("runs")});
    EXPECT_EQ(after.exitCode, 0);
    EXPECT_TRUE(after.output.isEmpty()) << after.output.toStdString();
    const ProgramResult history = ctl({QStringLiteral("history")});
    EXPECT_TRUE(
        history.output.contains(scripts() + QStringLiteral("/long.scpt (\"one\")  stopped")))
        << history.output.toStdString();
    // A run that is gone cannot be stopped again.
    EXPECT_NE(ctl({QStringLiteral("stop-run"), columns[0]}).exitCode, 0);
}

TEST_F(RunsService, AnotherUsersCallsAreRefusedAndStopNothing) {
    writeScript(QStringLiteral("long.scpt"),
                "#!/bin/sh\necho $$ > \"$HOME/script\"\nexec sleep 300\n");
    start({});
    send("long.scpt\n");
    ASSERT_TRUE(
        waitFor([this] { return readFile(QStringLiteral("script")).endsWith('\n'); }, 10000));
    const qint64 scriptPid = readFile(QStringLiteral("script")).trimmed().toLongLong();
    for (const QStringList& call : {QStringList{QStringLiteral("runs")},
                                    QStringList{QStringLiteral("stop-run"), QStringLiteral("1")}}) {
        const ProgramResult foreign =
            runProgram(QStringLiteral("setpriv"),
                       QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                   QStringLiteral("--clear-groups"), kCtl} +
                           call,
                       home.environment(bus.address()));
        EXPECT_NE(foreign.exitCode, 0) << call.join(u' ').toStdString();
        EXPECT_TRUE(foreign.errors.contains(
            QStringLiteral("Only the service's own user may reach its runs.")))
            << foreign.errors.toStdString();
        EXPECT_FALSE(foreign.output.contains(QStringLiteral("long.scpt")))
            << foreign.output.toStdString();
    }
    EXPECT_TRUE(processExists(scriptPid));
    const ProgramResult own = ctl({QStringLiteral("runs")});
    EXPECT_EQ(own.exitCode, 0) << own.errors.toStdString();
    EXPECT_TRUE(own.output.contains(QStringLiteral("long.scpt"))) << own.output.toStdString();
}

TEST_F(RunsService, ARunPastItsTimeLimitIsStoppedAndRecordedAsTimedOut) {
    writeScript(QStringLiteral("hangs.scpt"),
                "#!/bin/sh\necho $$ > \"$HOME/script\"\nexec sleep 300\n");
    start({{QStringLiteral("BPL_RunTimeLimit"), 1}});
    send("hangs.scpt\n");
    ASSERT_TRUE(server->waitForLine(QStringLiteral("has run for its limit of 1 s"), 10000));
    ASSERT_TRUE(server->waitForLine(QStringLiteral("hangs.scpt was ended by signal 15"), 10000));
    const qint64 scriptPid = readFile(QStringLiteral("script")).trimmed().toLongLong();
    EXPECT_FALSE(processExists(scriptPid));
    const ProgramResult history = ctl({QStringLiteral("history")});
    EXPECT_TRUE(history.output.contains(QStringLiteral("hangs.scpt  timed out (signal 15")))
        << history.output.toStdString();
}

// A storm of commands for one script: never more than its limit at once, all of them run in
// the end, and a command for another script runs meanwhile.
TEST_F(RunsService, AStormForOneScriptRunsAtMostItsLimitAtOnceAndHoldsUpNoOtherScript) {
    constexpr int kCommands = 200;
    constexpr int kAtOnce = 4;
    writeScript(QStringLiteral("busy.scpt"), "#!/bin/sh\nsleep 0.1\necho x >> \"$HOME/busy\"\n");
    writeScript(QStringLiteral("quick.scpt"), "#!/bin/sh\necho x >> \"$HOME/quick\"\n");
    start({{QStringLiteral("BPL_MaxRunsPerScript"), kAtOnce},
           {QStringLiteral("BPL_MaxQueuedPerScript"), kCommands}});
    QByteArray storm;
    for (int i = 0; i < kCommands; ++i) {
        storm += "busy.scpt\n";
    }
    // The senders stay until the service has read them (its owner is looked up by its open
    // socket); meanwhile the test reads the service's log, which would fill its pipe otherwise.
    TestClient stormSender(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(stormSender.send(storm));
    ASSERT_TRUE(server->waitForLine(QStringLiteral("run 200 waits for its turn"), 20000));
    TestClient quickSender(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(quickSender.send("quick.scpt\n"));
    int mostAtOnce = 0;
    qsizetype busyDoneWhenQuickDone = -1;
    const bool allDone = waitFor(
        [&] {
            mostAtOnce = std::max(mostAtOnce, childrenRunning(server->pid(), "busy.scpt"));
            const qsizetype busyDone = readFile(QStringLiteral("busy")).count('\n');
            if (busyDoneWhenQuickDone < 0 && !readFile(QStringLiteral("quick")).isEmpty()) {
                busyDoneWhenQuickDone = busyDone;
            }
            return busyDone == kCommands;
        },
        60000);
    EXPECT_TRUE(allDone) << readFile(QStringLiteral("busy")).count('\n');
    EXPECT_LE(mostAtOnce, kAtOnce);
    // The counting saw the runs at all.
    EXPECT_GE(mostAtOnce, 1);
    EXPECT_GE(busyDoneWhenQuickDone, 0)
        << server->messages().filter(QStringLiteral("Socket 2")).join(u'\n').toStdString();
    EXPECT_LT(busyDoneWhenQuickDone, kCommands / 2);
    EXPECT_FALSE(server->messages().join(u'\n').contains(QStringLiteral("this one is not run")));
}

// Beyond its queue's bound a command is refused with a line, and the others still run.
TEST_F(RunsService, ACommandBeyondTheQueueIsRefusedWithALine) {
    writeScript(QStringLiteral("slow.scpt"), "#!/bin/sh\nsleep 0.5\necho x >> \"$HOME/slow\"\n");
    start({{QStringLiteral("BPL_MaxRunsPerScript"), 1},
           {QStringLiteral("BPL_MaxQueuedPerScript"), 2}});
    send("slow.scpt\nslow.scpt\nslow.scpt\nslow.scpt\n");
    ASSERT_TRUE(server->waitForLine(
        QStringLiteral("Script %1/slow.scpt runs 1 times at once and has 2 commands waiting "
                       "already (BPL_MaxQueuedPerScript); this one is not run.")
            .arg(scripts()),
        10000));
    EXPECT_TRUE(
        waitFor([this] { return readFile(QStringLiteral("slow")).count('\n') == 3; }, 15000));
}

}  // namespace
}  // namespace pellora::testing
