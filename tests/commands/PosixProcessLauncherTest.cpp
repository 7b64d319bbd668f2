#include "platform/posix/PosixProcessLauncher.h"

#include "platform/posix/ChildSignalWatch.h"
#include "platform/posix/QtRunLoop.h"
#include "tests/support/ManualRunLoop.h"
#include "tests/support/Processes.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellora::platform {
namespace {

using namespace std::chrono_literals;
using testing::ownChildCount;
using testing::ownChildren;
using testing::ownChildStates;

// The environment every test's program gets.
const std::shared_ptr<const ProcessEnvironment> kEnvironment =
    ProcessEnvironment::fromEntries({"PATH=/usr/bin:/bin"});

Status start(ProcessLauncher& launcher, const QString& program, const QStringList& arguments,
             ProcessEndHandler onEnd = {}) {
    const QByteArray encodedProgram = QFile::encodeName(program);
    QByteArrayList encoded;
    for (const QString& argument : arguments) {
        encoded.append(QFile::encodeName(argument));
    }
    const std::vector<QByteArrayView> views(encoded.begin(), encoded.end());
    return launcher.launch(
        {.program = encodedProgram, .arguments = views, .environment = kEnvironment},
        std::move(onEnd));
}

// The child of this process that is not among `before`: the one a launch just started.
pid_t newChild(const std::vector<pid_t>& before) {
    for (const pid_t child : ownChildren()) {
        if (std::find(before.begin(), before.end(), child) == before.end()) {
            return child;
        }
    }
    return 0;
}

// Scripts in a folder of their own.
class Scripts {
public:
    QString write(const QString& name, const QByteArray& body, bool executable = true) {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body);
        file.close();
        file.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                       : QFile::ReadOwner | QFile::WriteOwner);
        return path;
    }

    // A script that runs until told to go (tellToGo), then ends with the status it is given as
    // its first argument (0 without one).
    QString writeWaitingForGo() {
        const QString path =
            write(QStringLiteral("long"), "#!/bin/sh\nread line <\"$0.go\"\nexit ${1:-0}\n");
        EXPECT_EQ(mkfifo((path + QStringLiteral(".go")).toLocal8Bit().constData(), 0600), 0);
        return path;
    }

    static bool tellToGo(const QString& script) {
        QFile go(script + QStringLiteral(".go"));
        return go.open(QIODevice::WriteOnly) && go.write("go\n") == 3;
    }

    static QByteArray read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString path(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
};

// The launcher on the manual loop: ends are told only when the test lets the loop run.
class PosixProcessLauncherTest : public ::testing::Test {
protected:
    // A child left running would be left to the next test as a zombie, since only its own
    // launcher reaps it.
    void TearDown() override {
        EXPECT_TRUE(loop.runUntil([this] { return launcher.runningCount() == 0; }));
    }

    // Launches and runs the loop until the run has ended: its end.
    std::optional<ProcessEnd> run(const QString& program, const QStringList& arguments = {}) {
        std::optional<ProcessEnd> end;
        const Status status =
            start(launcher, program, arguments, [&end](const ProcessEnd& e) { end = e; });
        EXPECT_TRUE(status.ok()) << status.error().toStdString();
        if (status.ok()) {
            EXPECT_TRUE(loop.runUntil([&end] { return end.has_value(); }));
        }
        return end;
    }

    Scripts scripts;
    ManualRunLoop loop;
    PosixProcessLauncher launcher{loop};
};

TEST_F(PosixProcessLauncherTest, StartsTheProgramWithItsArgumentsAndNullInput) {
    const QString script =
        scripts.write(QStringLiteral("record"),
                      "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >\"$0.out\"\n"
                      "readlink /proc/self/fd/0 >>\"$0.out\"\nulimit -n >>\"$0.out\"\n");
    launcher.setChildOpenFileLimit(rlimit{256, 1024});
    const auto end = run(script, {QStringLiteral("a b"), QString(), QStringLiteral("$HOME;x")});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 0);
    EXPECT_EQ(Scripts::read(script + QStringLiteral(".out")),
              QByteArray("[a b]\n[]\n[$HOME;x]\n/dev/null\n256\n"));
}

// Names reach the program as the file system spells them: what QFile::encodeName makes, the
// replacement for what UTF-16 cannot carry included.
TEST_F(PosixProcessLauncherTest, ArgumentsArriveAsTheirFileNameBytes) {
    const QString script =
        scripts.write(QStringLiteral("record"),
                      "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >\"$0.out\"\n");
    const QString accented = QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac");
    const QString loneSurrogate = QStringLiteral("a") + QChar(0xD800) + u'b';
    ASSERT_TRUE(run(script, {accented, loneSurrogate}));
    EXPECT_EQ(
        Scripts::read(script + QStringLiteral(".out")),
        '[' + QFile::encodeName(accented) + "]\n[" + QFile::encodeName(loneSurrogate) + "]\n");
}

struct FailureCase {
    const char* name;
    const char* kind;  // "missing", "plain", "folder", "noformat", "long"
    const char* error;
};

class FailedStarts : public PosixProcessLauncherTest,
                     public ::testing::WithParamInterface<FailureCase> {};

// Whatever keeps the program from running, each launch of many in a row fails at once with
// the system's text, no end is told and no child is left.
TEST_P(FailedStarts, FailTheLaunchWithTheSystemsText) {
    const FailureCase& row = GetParam();
    const QString kind = QString::fromLatin1(row.kind);
    QString program = scripts.path(QStringLiteral("program"));
    QStringList arguments;
    if (kind == u"plain") {
        program = scripts.write(QStringLiteral("program"), "#!/bin/sh\n", false);
    } else if (kind == u"folder") {
        ASSERT_TRUE(QDir().mkpath(program));
    } else if (kind == u"noformat") {
        program = scripts.write(QStringLiteral("program"), "neither a script nor a binary\n");
    } else if (kind == u"long") {
        // The kernel takes an argument of up to 32 pages with its NUL, not one byte more.
        program = QStringLiteral("/bin/true");
        arguments = {QString(131072, u'x')};
    }
    int ends = 0;
    for (int i = 0; i < 40; ++i) {
        const Status status =
            start(launcher, program, arguments, [&](const ProcessEnd&) { ++ends; });
        ASSERT_FALSE(status.ok()) << i;
        EXPECT_EQ(status.error(), QString::fromLatin1(row.error));
    }
    loop.runDue();
    EXPECT_EQ(ends, 0);
    EXPECT_EQ(ownChildCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, FailedStarts,
    ::testing::Values(FailureCase{"Missing", "missing", "No such file or directory"},
                      FailureCase{"NotExecutable", "plain", "Permission denied"},
                      FailureCase{"Folder", "folder", "Permission denied"},
                      FailureCase{"UnknownFormat", "noformat", "Exec format error"},
                      FailureCase{"ArgumentTooLong", "long", "Argument list too long"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(PosixProcessLauncherTest, TheLongestArgumentTheKernelTakesRuns) {
    const auto end = run(QStringLiteral("/bin/true"), {QString(131071, u'x')});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, ProcessEnd::Kind::Exited);
    EXPECT_EQ(end->code, 0);
}

// Launches in a row with names of every length: each program gets its own, never those of the
// launch after it.
TEST_F(PosixProcessLauncherTest, LaunchesInARowEachPassTheirOwnNames) {
    const QString script =
        scripts.write(QStringLiteral("echo"), "#!/bin/sh\nprintf '%s' \"$2\" >\"$0.$1\"\n");
    constexpr int kLaunches = 60;
    const auto filler = [](int i) { return QString(i * i * 3, QChar(u'a' + i % 26)); };
    int ended = 0;
    for (int i = 0; i < kLaunches; ++i) {
        ASSERT_TRUE(
            start(launcher, script, {QString::number(i), filler(i)}, [&](const ProcessEnd&) {
                ++ended;
            }).ok());
    }
    ASSERT_TRUE(loop.runUntil([&] { return ended == kLaunches; }));
    for (int i = 0; i < kLaunches; ++i) {
        EXPECT_EQ(Scripts::read(script + u'.' + QString::number(i)), filler(i).toLatin1()) << i;
    }
}

// Launches while another thread keeps changing this process's environment and a third keeps
// allocating and freeing memory, as the bus thread does: every run starts, each with exactly the
// environment its launch gave and nothing of the process's own.
TEST_F(PosixProcessLauncherTest, EachRunGetsTheEnvironmentItsLaunchGave) {
    const QString script = scripts.write(
        QStringLiteral("env"),
        "#!/bin/sh\nprintf '%s %s %s' \"$RUN\" \"${CHURN-unset}\" \"$PATH\" >\"$0.$RUN\"\n");
    std::atomic<bool> stop{false};
    std::thread changer([&stop] {
        for (int i = 0; !stop.load(); ++i) {
            // New names make the environment's array grow and move.
            const std::string name = "PELLORA_CHURN_" + std::to_string(i % 200);
            setenv(name.c_str(), std::string(static_cast<size_t>(i % 50), 'x').c_str(), 1);
            setenv("CHURN", std::to_string(i).c_str(), 1);
            if (i % 3 == 0) {
                unsetenv("CHURN");
                unsetenv(name.c_str());
            }
        }
    });
    std::thread allocator([&stop] {
        std::vector<std::unique_ptr<char[]>> blocks(64);
        for (size_t i = 0; !stop.load(); ++i) {
            blocks[i % blocks.size()] = std::make_unique<char[]>(16 + (i * 7919) % 4096);
        }
    });
    constexpr int kLaunches = 300;
    int ended = 0;
    const QByteArray program = QFile::encodeName(script);
    for (int i = 0; i < kLaunches; ++i) {
        const auto environment = ProcessEnvironment::fromEntries(
            {"PATH=/usr/bin:/bin:/run/" + QByteArray::number(i), "RUN=" + QByteArray::number(i)});
        const Status status = launcher.launch(
            {.program = program, .environment = environment}, [&](const ProcessEnd& end) {
                ended += end.kind == ProcessEnd::Kind::Exited && end.code == 0 ? 1 : 0;
            });
        EXPECT_TRUE(status.ok()) << i << ": " << status.error().toStdString();
    }
    stop = true;
    changer.join();
    allocator.join();
    for (int i = 0; i < 200; ++i) {
        unsetenv(("PELLORA_CHURN_" + std::to_string(i)).c_str());
    }
    unsetenv("CHURN");
    ASSERT_TRUE(loop.runUntil([&] { return launcher.runningCount() == 0; }, 60s));
    EXPECT_EQ(ended, kLaunches);
    for (int i = 0; i < kLaunches; ++i) {
        EXPECT_EQ(Scripts::read(script + u'.' + QString::number(i)),
                  QByteArray::number(i) + " unset /usr/bin:/bin:/run/" + QByteArray::number(i))
            << i;
    }
}

TEST_F(PosixProcessLauncherTest, RefusesArgumentsWithNulInsteadOfCuttingThem) {
    const Status status =
        start(launcher, QStringLiteral("/bin/true"), {QStringLiteral("a") + QChar(u'\0') + "b"});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), QStringLiteral("An argument contains a NUL character"));
}

void ignoreSignal(int) {}

class SignalsOfTheProgram : public PosixProcessLauncherTest,
                            public ::testing::WithParamInterface<bool> {};

// The started program keeps what this process ignores, gets no handler of ours and no blocked
// signal, whatever this process blocks, with and without handlers of its own. grep reads its
// own status: the shell itself blocks every signal while it waits for a child.
TEST_P(SignalsOfTheProgram, KeepIgnoredOnesAndStartWithNothingBlockedOrCaught) {
    const bool withHandler = GetParam();
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    struct sigaction handled {};
    handled.sa_handler = ignoreSignal;
    struct sigaction previousUsr1 {};
    struct sigaction previousUsr2 {};
    if (withHandler) {
        sigaction(SIGUSR1, &handled, &previousUsr1);
    }
    sigaction(SIGUSR2, &ignored, &previousUsr2);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGHUP);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    const QString script =
        scripts.write(QStringLiteral("signals"),
                      "#!/bin/sh\ngrep -E '^Sig(Blk|Ign|Cgt):' /proc/self/status >\"$0.out\"\n");
    const Status status = start(launcher, script, {});
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    if (withHandler) {
        sigaction(SIGUSR1, &previousUsr1, nullptr);
    }
    sigaction(SIGUSR2, &previousUsr2, nullptr);
    ASSERT_TRUE(status.ok()) << status.error().toStdString();
    ASSERT_TRUE(loop.runUntil([this] { return launcher.runningCount() == 0; }));

    std::map<QString, unsigned long long> masks;
    for (const QByteArray& line : Scripts::read(script + QStringLiteral(".out")).split('\n')) {
        const QList<QByteArray> parts = line.split(':');
        if (parts.size() == 2) {
            masks[QString::fromLatin1(parts[0])] = parts[1].trimmed().toULongLong(nullptr, 16);
        }
    }
    const auto bit = [](int signal) { return 1ULL << (signal - 1); };
    ASSERT_EQ(masks.size(), 3U);
    EXPECT_EQ(masks[QStringLiteral("SigBlk")], 0U);
    EXPECT_NE(masks[QStringLiteral("SigIgn")] & bit(SIGUSR2), 0U);
    EXPECT_EQ(masks[QStringLiteral("SigIgn")] & bit(SIGUSR1), 0U);
    EXPECT_EQ(masks[QStringLiteral("SigCgt")] & bit(SIGUSR1), 0U);
}

INSTANTIATE_TEST_SUITE_P(Launcher, SignalsOfTheProgram, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WithAHandler" : "WithoutHandlers");
                         });

TEST_F(PosixProcessLauncherTest, FinishedChildrenAreReapedWithoutWaiting) {
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(start(launcher, QStringLiteral("/bin/true"), {}).ok());
    }
    EXPECT_TRUE(loop.runUntil([] { return ownChildCount() == 0; }))
        << ownChildCount() << " children left";
}

struct EndCase {
    const char* name;
    const char* status;  // the script's first argument: its exit status
    int signal;          // sent to it instead, when not 0
    ProcessEnd::Kind kind;
    int code;
};

class ReportedEnds : public PosixProcessLauncherTest,
                     public ::testing::WithParamInterface<EndCase> {};

// Each end is told once, when the loop runs, with how the program ended and how long it ran on
// the loop's clock.
TEST_P(ReportedEnds, EachChildsEndComesBackOnceWithItsStatusAndRunTime) {
    const EndCase& row = GetParam();
    const QString script = scripts.writeWaitingForGo();
    std::vector<ProcessEnd> ends;
    const std::vector<pid_t> before = ownChildren();
    ASSERT_TRUE(
        start(launcher, script, {QString::fromLatin1(row.status)}, [&](const ProcessEnd& end) {
            ends.push_back(end);
        }).ok());
    const pid_t child = newChild(before);
    ASSERT_GT(child, 0);
    loop.advance(1500ms);
    EXPECT_TRUE(ends.empty());
    if (row.signal != 0) {
        ASSERT_EQ(::kill(child, row.signal), 0);
    } else {
        ASSERT_TRUE(Scripts::tellToGo(script));
    }
    ASSERT_TRUE(testing::waitForEnd(child));
    EXPECT_TRUE(ends.empty()) << "told before the loop ran";
    loop.runDue();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].kind, row.kind);
    EXPECT_EQ(ends[0].code, row.code);
    EXPECT_EQ(ends[0].runTime, 1500ms);
    loop.advance(1s);
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_EQ(ownChildCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, ReportedEnds,
    ::testing::Values(EndCase{"ExitZero", "0", 0, ProcessEnd::Kind::Exited, 0},
                      EndCase{"ExitThree", "3", 0, ProcessEnd::Kind::Exited, 3},
                      EndCase{"Killed", "0", SIGKILL, ProcessEnd::Kind::KilledBySignal, SIGKILL},
                      EndCase{"Terminated", "0", SIGTERM, ProcessEnd::Kind::KilledBySignal,
                              SIGTERM}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(PosixProcessLauncherTest, ReleasingReportsTheRunningOnesAndLeavesThemRunning) {
    const QString script = scripts.writeWaitingForGo();
    std::vector<ProcessEnd> longEnds;
    std::vector<ProcessEnd> shortEnds;
    ASSERT_TRUE(
        start(launcher, script, {}, [&](const ProcessEnd& end) { longEnds.push_back(end); }).ok());
    const pid_t longOne = newChild({});
    ASSERT_TRUE(start(launcher, QStringLiteral("/bin/true"), {}, [&](const ProcessEnd& end) {
                    shortEnds.push_back(end);
                }).ok());
    // The short one has ended but the loop has not told it yet: releasing tells it as it ended.
    ASSERT_TRUE(testing::waitForEnd(newChild({longOne})));
    loop.advance(3s);
    launcher.releaseRunning();
    ASSERT_EQ(longEnds.size(), 1u);
    EXPECT_EQ(longEnds[0].kind, ProcessEnd::Kind::StillRunning);
    EXPECT_EQ(longEnds[0].runTime, 3s);
    ASSERT_EQ(shortEnds.size(), 1u);
    EXPECT_EQ(shortEnds[0].kind, ProcessEnd::Kind::Exited);

    // Still running: it goes on when told to, and nothing more is reported.
    ASSERT_TRUE(Scripts::tellToGo(script));
    ASSERT_TRUE(testing::waitForEnd(longOne));
    loop.runDue();
    EXPECT_EQ(longEnds.size(), 1u);
    // Released children are no longer the launcher's: they are collected here.
    EXPECT_EQ(waitpid(longOne, nullptr, 0), longOne);
}

// Launches that follow each other in one run-loop callback, as a burst of command lines does,
// each take the ended children with them: zombies never pile up until the loop runs again, and
// the ends are told from the loop, not in the middle of a launch.
TEST_F(PosixProcessLauncherTest, EachLaunchReapsTheChildrenThatHaveEnded) {
    int ended = 0;
    for (int i = 0; i < 20; ++i) {
        const std::vector<pid_t> before = ownChildren();
        ASSERT_TRUE(start(launcher, QStringLiteral("/bin/true"), {}, [&](const ProcessEnd&) {
                        ++ended;
                    }).ok());
        EXPECT_LE(ownChildCount(), 1) << ownChildStates().toStdString();
        ASSERT_TRUE(testing::waitForEnd(newChild(before)));
    }
    EXPECT_EQ(ended, 0);
    loop.runDue();
    EXPECT_EQ(ended, 20);
    EXPECT_EQ(ownChildCount(), 0);
}

// One child that runs on among them holds up the reaping of none of those started after it.
TEST_F(PosixProcessLauncherTest, AChildThatRunsOnKeepsNoneOfTheLaterOnesAZombie) {
    const QString script = scripts.writeWaitingForGo();
    int ended = 0;
    ASSERT_TRUE(start(launcher, script, {}, [&](const ProcessEnd&) { ++ended; }).ok());
    for (int i = 0; i < 20; ++i) {
        const std::vector<pid_t> before = ownChildren();
        ASSERT_TRUE(start(launcher, QStringLiteral("/bin/true"), {}, [&](const ProcessEnd&) {
                        ++ended;
                    }).ok());
        // This one, and at most the one before it, which the last launch left behind the long
        // one.
        ASSERT_TRUE(testing::waitForEnd(newChild(before)));
        EXPECT_LE(ownChildStates().count(u'Z'), 2) << ownChildStates().toStdString();
    }
    ASSERT_TRUE(loop.runUntil([&] { return ended == 20; }));
    ASSERT_TRUE(Scripts::tellToGo(script));
    EXPECT_TRUE(loop.runUntil([&] { return ended == 21; }));
}

// The launcher on the Qt event loop, whose child sources read SIGCHLD from a signalfd.
class LauncherOnTheQtLoop : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(testing::waitUntil([this] { return launcher.runningCount() == 0; }));
    }

    Scripts scripts;
    QtRunLoop loop;
    PosixProcessLauncher launcher{loop};
};

// The loop waits for events once a pass is over: the ends of the children of that pass still
// wake it, whether a child ends in the pass or after it, and one that runs on keeps none of the
// others of its pass as a zombie.
TEST_F(LauncherOnTheQtLoop, EndsOfAPassWakeTheWaitingLoop) {
    const QString longer = scripts.writeWaitingForGo();
    std::vector<QString> ended;
    const auto note = [&](const QString& name) {
        return [&ended, this, name, longer](const ProcessEnd&) {
            ended.push_back(name);
            // The last of the first pass is let go once the three short ones have ended.
            if (ended.size() == 3) {
                EXPECT_TRUE(Scripts::tellToGo(longer));
            }
            if (ended.size() == 4) {
                loop.quit();
            }
        };
    };
    const QString runsOn =
        scripts.write(QStringLiteral("runsOn"), "#!/bin/sh\nread line <\"$0.go\"\n");
    ASSERT_EQ(mkfifo((runsOn + QStringLiteral(".go")).toLocal8Bit().constData(), 0600), 0);
    loop.callLater(0ms, [&] {
        ASSERT_TRUE(start(launcher, runsOn, {}, note(QStringLiteral("runsOn"))).ok());
        ASSERT_TRUE(start(launcher, longer, {}, note(QStringLiteral("longer"))).ok());
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(
                start(launcher, QStringLiteral("/bin/true"), {}, note(QStringLiteral("true")))
                    .ok());
        }
    });
    // Only a failure gets here first.
    loop.callLater(20s, [this] { loop.quit(); });
    loop.run();
    ASSERT_EQ(ended.size(), 4u);
    EXPECT_EQ(std::count(ended.begin(), ended.end(), QStringLiteral("true")), 3);
    EXPECT_EQ(ended.back(), QStringLiteral("longer"));
    EXPECT_EQ(ownChildStates(), QStringLiteral("S"));

    ASSERT_TRUE(Scripts::tellToGo(runsOn));
    EXPECT_TRUE(testing::waitUntil([&] { return ended.size() == 5; }));
    EXPECT_EQ(ended.back(), QStringLiteral("runsOn"));
}

// Another part of the process starts a child of its own, which has ended before: its end stays
// for it to collect, however many launched children the loop reaps meanwhile.
TEST_F(LauncherOnTheQtLoop, LeavesChildrenItDidNotStartToTheirOwner) {
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        _exit(7);
    }
    ASSERT_TRUE(testing::waitForEnd(other));
    int ended = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(start(launcher, QStringLiteral("/bin/true"), {}, [&](const ProcessEnd&) {
                        ++ended;
                    }).ok());
    }
    ASSERT_TRUE(testing::waitUntil([&] { return ended == 20; }));
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, WNOHANG), other);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

// The number of the lowest descriptor not in use: every one below it is taken.
int lowestFreeDescriptor() {
    const int lowestFree = ::dup(STDIN_FILENO);
    ::close(lowestFree);
    return lowestFree;
}

// Runs once, while there are descriptors, every call a launch and its end make on a launcher
// on the Qt loop: a child reaped at the next launch and one told from the loop. The tests that
// leave no descriptor need it under UndefinedBehaviorSanitizer, whose type check of a call
// takes a pipe the first time it meets a type; nothing else depends on it.
void makeEveryCallOfALaunchOnce() {
    QtRunLoop loop;
    PosixProcessLauncher launcher(loop);
    int ended = 0;
    const auto count = [&ended](const ProcessEnd&) { ++ended; };
    const std::vector<pid_t> before = ownChildren();
    ASSERT_TRUE(start(launcher, QStringLiteral("/bin/true"), {}, count).ok());
    ASSERT_TRUE(testing::waitForEnd(newChild(before)));
    ASSERT_TRUE(start(launcher, QStringLiteral("/bin/true"), {}, count).ok());
    ASSERT_TRUE(testing::waitUntil([&ended] { return ended == 2; }));
    // And the timer's of a loop that looks at its children on one.
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(200);
    timer->start();
    EXPECT_TRUE(timer->isActive());
    timer->stop();
}

// Out of descriptors once children are watched: the next one's end still comes, it needs none.
TEST_F(LauncherOnTheQtLoop, EndsComeWithNoDescriptorLeft) {
    ASSERT_NO_FATAL_FAILURE(makeEveryCallOfALaunchOnce());
    std::vector<ProcessEnd> ends;
    int firstEnds = 0;
    ASSERT_TRUE(start(launcher, QStringLiteral("/bin/true"), {}, [&](const ProcessEnd&) {
                    ++firstEnds;
                }).ok());
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    launcher.setChildOpenFileLimit(original);
    const int lowestFree = lowestFreeDescriptor();
    ASSERT_GE(lowestFree, 0);
    rlimit exhausted = original;
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    const int probe = ::dup(STDIN_FILENO);
    const Status status = start(launcher, QStringLiteral("/bin/sh"), {"-c", "exit 4"},
                                [&](const ProcessEnd& end) { ends.push_back(end); });
    const bool ended = testing::waitUntil([&] { return ends.size() == 1 && firstEnds == 1; });
    setrlimit(RLIMIT_NOFILE, &original);
    ASSERT_LT(probe, 0) << "descriptors were not exhausted";
    ASSERT_TRUE(status.ok()) << status.error().toStdString();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ends[0].kind, ProcessEnd::Kind::Exited);
    EXPECT_EQ(ends[0].code, 4);
    EXPECT_EQ(ownChildCount(), 0);
}

// A loop that first watches a child with a single descriptor left gets no signalfd: it looks
// at its children on a timer, and their ends still come, the launch's own included.
TEST(QtLoopChildSources, WithoutASignalfdChildrenAreLookedAtUntilTheyEnd) {
    ASSERT_NO_FATAL_FAILURE(makeEveryCallOfALaunchOnce());
    QtRunLoop polling;
    PosixProcessLauncher pollingLauncher(polling);
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    const int lowestFree = lowestFreeDescriptor();
    ASSERT_GE(lowestFree, 0);
    // The null device is open already: the signalfd would take the one left, and the child's
    // exec needs none of ours.
    rlimit none = original;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    std::vector<int> codes;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const Status first = start(pollingLauncher, QStringLiteral("/bin/sh"), {"-c", "exit 5"},
                               [&](const ProcessEnd& end) { codes.push_back(end.code); });
    const int probe = ::dup(STDIN_FILENO);
    setrlimit(RLIMIT_NOFILE, &original);
    if (probe >= 0) {
        ::close(probe);
    }
    ASSERT_LT(probe, 0) << "a descriptor was left over";
    ASSERT_TRUE(first.ok()) << first.error().toStdString();
    ASSERT_TRUE(start(pollingLauncher, QStringLiteral("/bin/sh"), {"-c", "exit 6"},
                      [&](const ProcessEnd& end) { codes.push_back(end.code); })
                    .ok());
    ASSERT_TRUE(testing::waitUntil([&] { return codes.size() == 2; }));
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{5, 6}));
    EXPECT_EQ(pollingLauncher.runningCount(), 0u);
    EXPECT_EQ(ownChildCount(), 0);
}

// SIGCHLD that this thread does not block would be taken by its default action and never reach
// the loop's signalfd: the loop blocks it where it reads it, and the ends arrive.
TEST(QtLoopChildSources, BlockTheChildSignalTheyRead) {
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigset_t previous;
    pthread_sigmask(SIG_UNBLOCK, &childSignal, &previous);
    int ended = 0;
    {
        QtRunLoop loop;
        PosixProcessLauncher launcher(loop);
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(start(launcher, QStringLiteral("/bin/true"), {}, [&](const ProcessEnd&) {
                            ++ended;
                        }).ok());
        }
        EXPECT_TRUE(testing::waitUntil([&] { return ended == 50; })) << ended;
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        EXPECT_EQ(sigismember(&now, SIGCHLD), 1);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(ownChildCount(), 0);
}

}  // namespace
}  // namespace pellora::platform
