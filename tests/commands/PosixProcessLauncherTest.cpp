#include "platform/posix/PosixProcessLauncher.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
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
#include <optional>
#include <string>
#include <thread>

#include <functional>
#include <map>

namespace pellora::platform {
namespace {

// Children of this process still known to the kernel, zombies included.
int childCount() {
    int count = 0;
    const QString self = QStringLiteral("/proc/%1/task").arg(getpid());
    for (const QString& task : QDir(self).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(self + u'/' + task + QStringLiteral("/children"));
        if (children.open(QIODevice::ReadOnly)) {
            count += static_cast<int>(
                QString::fromLatin1(children.readAll()).split(u' ', Qt::SkipEmptyParts).size());
        }
    }
    return count;
}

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
    std::vector<QByteArrayView> views(encoded.begin(), encoded.end());
    return launcher.launch(
        {.program = encodedProgram, .arguments = views, .environment = kEnvironment},
        std::move(onEnd));
}

bool processUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class PosixProcessLauncherTest : public ::testing::Test {
protected:
    // A child left running would be left to the next test as a zombie, since only its own
    // launcher reaps it.
    void TearDown() override {
        EXPECT_TRUE(processUntil([this] { return launcher.runningCount() == 0; }));
    }

    QString writeScript(const QString& name, const QByteArray& body, bool executable = true) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body);
        file.close();
        file.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                       : QFile::ReadOwner | QFile::WriteOwner);
        return path;
    }

    // A script that runs until told to go (tellToGo), and then leaves its ".done" file.
    void writeScriptThatWaitsForGo(QString& path) {
        path = writeScript(QStringLiteral("long"),
                           "#!/bin/sh\nread line <\"$0.go\"\n: >\"$0.done\"\n");
        ASSERT_EQ(mkfifo((path + QStringLiteral(".go")).toLocal8Bit().constData(), 0600), 0);
    }

    static bool tellToGo(const QString& script) {
        QFile go(script + QStringLiteral(".go"));
        if (!go.open(QIODevice::WriteOnly)) {
            return false;
        }
        return go.write("go\n") == 3;
    }

    QByteArray waitForFile(const QString& path) {
        QFile file(path);
        processUntil([&] { return QFile::exists(path + QStringLiteral(".done")); });
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

    QTemporaryDir dir;
    PosixProcessLauncher launcher;
};

TEST_F(PosixProcessLauncherTest, StartsTheProgramWithItsArgumentsAndNullInput) {
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString script =
        writeScript(QStringLiteral("record"),
                    "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >\"$0.out\"\n"
                    "readlink /proc/self/fd/0 >>\"$0.out\"\nulimit -n >>\"$0.out\"\n"
                    ": >\"$0.out.done\"\n");
    launcher.setChildOpenFileLimit(rlimit{256, 1024});
    const Status status =
        start(launcher, script, {QStringLiteral("a b"), QString(), QStringLiteral("$HOME;x")}, {});
    ASSERT_TRUE(status.ok()) << status.error().toStdString();
    EXPECT_EQ(waitForFile(script + QStringLiteral(".out")),
              QByteArray("[a b]\n[]\n[$HOME;x]\n/dev/null\n256\n"));
}

// Names reach the program as the file system spells them: what QFile::encodeName makes, the
// replacement for what UTF-16 cannot carry included.
TEST_F(PosixProcessLauncherTest, ArgumentsArriveAsTheirFileNameBytes) {
    const QString script =
        writeScript(QStringLiteral("record"),
                    "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >\"$0.out\"\n"
                    ": >\"$0.out.done\"\n");
    const QString accented = QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac");
    const QString loneSurrogate = QStringLiteral("a") + QChar(0xD800) + u'b';
    ASSERT_TRUE(start(launcher, script, {accented, loneSurrogate}, {}).ok());
    EXPECT_EQ(
        waitForFile(script + QStringLiteral(".out")),
        '[' + QFile::encodeName(accented) + "]\n[" + QFile::encodeName(loneSurrogate) + "]\n");
}

TEST_F(PosixProcessLauncherTest, ExecFailureInTheChildComesBackWithTheSystemsText) {
    const Status missing = start(launcher, dir.filePath(QStringLiteral("missing")), {}, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), QStringLiteral("No such file or directory"));

    const QString plain = writeScript(QStringLiteral("plain"), "#!/bin/sh\n", false);
    const Status denied = start(launcher, plain, {}, {});
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error(), QStringLiteral("Permission denied"));

    // The kernel takes an argument of up to 32 pages with its NUL, not one byte more.
    const Status longest =
        start(launcher, QStringLiteral("/bin/true"), {QString(131071, u'x')}, {});
    EXPECT_TRUE(longest.ok()) << longest.error().toStdString();
    const Status tooLong =
        start(launcher, QStringLiteral("/bin/true"), {QString(131072, u'x')}, {});
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error(), QStringLiteral("Argument list too long"));
    EXPECT_TRUE(processUntil([] { return childCount() == 0; }));
}

struct LateFailureCase {
    const char* name;
    bool folder;  // the program is a folder; otherwise a runnable file in no format exec knows
    const char* error;
};

class FailedExecs : public PosixProcessLauncherTest,
                    public ::testing::WithParamInterface<LateFailureCase> {};

// A program that is there and may be run, and that the exec still turns down: each launch of
// many in a row fails at once with the system's text, no end is told and no child is left.
TEST_P(FailedExecs, FailTheLaunchWithTheSystemsText) {
    const LateFailureCase& row = GetParam();
    QString program = dir.filePath(QStringLiteral("program"));
    if (row.folder) {
        ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("program")));
    } else {
        program = writeScript(QStringLiteral("program"), "neither a script nor a binary\n");
    }
    constexpr int kLaunches = 40;
    int ends = 0;
    for (int i = 0; i < kLaunches; ++i) {
        const Status status = start(launcher, program, {}, [&](const ProcessEnd&) { ++ends; });
        ASSERT_FALSE(status.ok()) << i;
        EXPECT_EQ(status.error(), QString::fromLatin1(row.error));
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(ends, 0);
    EXPECT_EQ(childCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Launcher, FailedExecs,
                         ::testing::Values(LateFailureCase{"UnknownFormat", false,
                                                           "Exec format error"},
                                           LateFailureCase{"Folder", true, "Permission denied"}),
                         [](const ::testing::TestParamInfo<LateFailureCase>& info) {
                             return std::string(info.param.name);
                         });

// Launches in a row with names of every length: each program gets its own, never those of the
// launch after it.
TEST_F(PosixProcessLauncherTest, LaunchesInARowEachPassTheirOwnNames) {
    const QString script = writeScript(
        QStringLiteral("echo"), "#!/bin/sh\nprintf '%s' \"$2\" >\"$0.$1\"\n: >\"$0.$1.done\"\n");
    constexpr int kLaunches = 60;
    const auto filler = [](int i) { return QString(i * i * 3, QChar(u'a' + i % 26)); };
    int ended = 0;
    for (int i = 0; i < kLaunches; ++i) {
        ASSERT_TRUE(
            start(launcher, script, {QString::number(i), filler(i)}, [&](const ProcessEnd&) {
                ++ended;
            }).ok());
    }
    ASSERT_TRUE(processUntil([&] { return ended == kLaunches; }));
    for (int i = 0; i < kLaunches; ++i) {
        EXPECT_EQ(waitForFile(script + u'.' + QString::number(i)), filler(i).toLatin1()) << i;
    }
}

// Launches while another thread keeps changing this process's environment and a third keeps
// allocating and freeing memory, as the bus thread does: every run starts, each with exactly the
// environment its launch gave and nothing of the process's own.
TEST_F(PosixProcessLauncherTest, EachRunGetsTheEnvironmentItsLaunchGave) {
    const QString script = writeScript(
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
    for (int i = 0; i < kLaunches; ++i) {
        const auto environment = ProcessEnvironment::fromEntries(
            {"PATH=/usr/bin:/bin:/run/" + QByteArray::number(i), "RUN=" + QByteArray::number(i)});
        const QByteArray program = QFile::encodeName(script);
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
    ASSERT_TRUE(processUntil([&] { return launcher.runningCount() == 0; }, 30000));
    EXPECT_EQ(ended, kLaunches);
    // Every run has ended: what each wrote is there.
    for (int i = 0; i < kLaunches; ++i) {
        QFile written(script + u'.' + QString::number(i));
        ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << i;
        EXPECT_EQ(written.readAll(),
                  QByteArray::number(i) + " unset /usr/bin:/bin:/run/" + QByteArray::number(i))
            << i;
    }
}

TEST_F(PosixProcessLauncherTest, RefusesArgumentsWithNulInsteadOfCuttingThem) {
    const Status status = start(launcher, QStringLiteral("/bin/true"),
                                {QStringLiteral("a") + QChar(u'\0') + "b"}, {});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), QStringLiteral("An argument contains a NUL character"));
}

void ignoreSignal(int) {}

// The started program keeps what this process ignores, gets no handler of ours and no blocked
// signal, whatever this process has installed. grep reads its own status: the shell itself
// blocks every signal while it waits for a child.
TEST_F(PosixProcessLauncherTest, ProgramKeepsIgnoredSignalsAndStartsWithNothingBlocked) {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    struct sigaction handled {};
    handled.sa_handler = ignoreSignal;
    struct sigaction previousUsr1 {};
    struct sigaction previousUsr2 {};
    sigaction(SIGUSR1, &handled, &previousUsr1);
    sigaction(SIGUSR2, &ignored, &previousUsr2);
    const QString script =
        writeScript(QStringLiteral("signals"),
                    "#!/bin/sh\ngrep -E '^Sig(Blk|Ign|Cgt):' /proc/self/status >\"$0.out\"\n"
                    ": >\"$0.out.done\"\n");
    const Status status = start(launcher, script, {}, {});
    sigaction(SIGUSR1, &previousUsr1, nullptr);
    sigaction(SIGUSR2, &previousUsr2, nullptr);
    ASSERT_TRUE(status.ok()) << status.error().toStdString();

    std::map<QString, unsigned long long> masks;
    for (const QByteArray& line : waitForFile(script + QStringLiteral(".out")).split('\n')) {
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

TEST_F(PosixProcessLauncherTest, FinishedChildrenAreReapedWithoutWaiting) {
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(start(launcher, QStringLiteral("/bin/true"), {}, {}).ok());
    }
    EXPECT_TRUE(processUntil([] { return childCount() == 0; })) << childCount() << " children left";
}

using namespace std::chrono_literals;

struct EndCase {
    const char* name;
    QByteArray body;
    ProcessEnd::Kind kind;
    int code;
};

class ReportedEnds : public PosixProcessLauncherTest,
                     public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReportedEnds, EachChildsEndComesBackOnceWithItsStatusAndRunTime) {
    const EndCase& row = GetParam();
    const QString script = writeScript(QStringLiteral("end"), row.body);
    std::vector<ProcessEnd> ends;
    ASSERT_TRUE(
        start(launcher, script, {}, [&](const ProcessEnd& end) { ends.push_back(end); }).ok());
    ASSERT_TRUE(processUntil([&] { return !ends.empty(); }));
    EXPECT_EQ(ends[0].kind, row.kind);
    EXPECT_EQ(ends[0].code, row.code);
    // Each script sleeps 0.2 s before it ends.
    EXPECT_GE(ends[0].runTime, 200ms);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_EQ(childCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, ReportedEnds,
    ::testing::Values(
        EndCase{"ExitZero", "#!/bin/sh\nsleep 0.2\nexit 0\n", ProcessEnd::Kind::Exited, 0},
        EndCase{"ExitThree", "#!/bin/sh\nsleep 0.2\nexit 3\n", ProcessEnd::Kind::Exited, 3},
        EndCase{"KilledBySignal", "#!/bin/sh\nsleep 0.2\nkill -KILL $$\n",
                ProcessEnd::Kind::KilledBySignal, SIGKILL},
        EndCase{"TerminatedBySignal", "#!/bin/sh\nsleep 0.2\nkill -TERM $$\n",
                ProcessEnd::Kind::KilledBySignal, SIGTERM}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// Another part of the process starts a child of its own: its end stays for it to collect,
// however many launched children the launcher reaps meanwhile.
TEST_F(PosixProcessLauncherTest, LeavesChildrenItDidNotStartToTheirOwner) {
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        _exit(7);
    }
    int ended = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(start(launcher, QStringLiteral("/bin/true"), {}, [&](const ProcessEnd&) {
                        ++ended;
                    }).ok());
    }
    ASSERT_TRUE(processUntil([&] { return ended == 20; }));
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(PosixProcessLauncherTest, ReleasingReportsTheRunningOnesAndLeavesThemRunning) {
    QString script;
    ASSERT_NO_FATAL_FAILURE(writeScriptThatWaitsForGo(script));
    std::vector<ProcessEnd> longEnds;
    std::vector<ProcessEnd> shortEnds;
    ASSERT_TRUE(
        start(launcher, script, {}, [&](const ProcessEnd& end) { longEnds.push_back(end); }).ok());
    ASSERT_TRUE(start(launcher, QStringLiteral("/bin/true"), {}, [&](const ProcessEnd& end) {
                    shortEnds.push_back(end);
                }).ok());
    ASSERT_TRUE(processUntil([&] { return !shortEnds.empty(); }));
    EXPECT_TRUE(longEnds.empty());

    launcher.releaseRunning();
    ASSERT_EQ(longEnds.size(), 1u);
    EXPECT_EQ(longEnds[0].kind, ProcessEnd::Kind::StillRunning);
    EXPECT_EQ(shortEnds.size(), 1u);

    // Still running: it goes on when told to, and nothing more is reported.
    ASSERT_TRUE(tellToGo(script));
    EXPECT_TRUE(processUntil([&] { return QFile::exists(script + QStringLiteral(".done")); }));
    EXPECT_EQ(longEnds.size(), 1u);
    // Released children are no longer the launcher's: they are collected here.
    while (waitpid(-1, nullptr, 0) > 0) {
    }
}

// The states of this process's children ('Z' for a zombie), from /proc.
QString childStates() {
    QString states;
    const QString self = QStringLiteral("/proc/%1/task").arg(getpid());
    for (const QString& task : QDir(self).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(self + u'/' + task + QStringLiteral("/children"));
        if (!children.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QString& child :
             QString::fromLatin1(children.readAll()).split(u' ', Qt::SkipEmptyParts)) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
            if (stat.open(QIODevice::ReadOnly)) {
                const QByteArray text = stat.readAll();
                states += QChar::fromLatin1(text.mid(text.lastIndexOf(')') + 2, 1).at(0));
            }
        }
    }
    return states;
}

// Launches that follow each other in one run-loop callback, as a burst of command lines does,
// each take the ended children with them: zombies never pile up until the loop runs again.
TEST_F(PosixProcessLauncherTest, EachLaunchReapsTheChildrenThatHaveEnded) {
    int ended = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(start(launcher, QStringLiteral("/bin/true"), {}, [&](const ProcessEnd&) {
                        ++ended;
                    }).ok());
        EXPECT_LE(childStates().size(), 1) << childStates().toStdString();
        QDeadlineTimer deadline(5000);
        // Until every child has ended and waits to be reaped.
        while (childStates().count(u'Z') != childStates().size() && !deadline.hasExpired()) {
            usleep(1000);
        }
    }
    EXPECT_EQ(ended, 0) << "ends are told from the run loop, not in the middle of a launch";
    ASSERT_TRUE(processUntil([&] { return ended == 20; }));
}

// One child that runs on among them holds up the reaping of none of those started after it.
TEST_F(PosixProcessLauncherTest, AChildThatRunsOnKeepsNoneOfTheLaterOnesAZombie) {
    QString script;
    ASSERT_NO_FATAL_FAILURE(writeScriptThatWaitsForGo(script));
    int ended = 0;
    ASSERT_TRUE(start(launcher, script, {}, [&](const ProcessEnd&) { ++ended; }).ok());
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(start(launcher, QStringLiteral("/bin/true"), {}, [&](const ProcessEnd&) {
                        ++ended;
                    }).ok());
        QDeadlineTimer deadline(5000);
        // Until this one has ended and waits to be reaped; the long one still runs.
        while (childStates().count(u'Z') != childStates().size() - 1 && !deadline.hasExpired()) {
            usleep(1000);
        }
        // This one, and at most the one before it, which the last launch left behind the long
        // one.
        EXPECT_LE(childStates().count(u'Z'), 2) << childStates().toStdString();
    }
    ASSERT_TRUE(processUntil([&] { return ended == 20; }));
    ASSERT_TRUE(tellToGo(script));
    EXPECT_TRUE(processUntil([&] { return ended == 21; }));
}

// The loop waits for events once a pass is over: the ends of the children of that pass still
// wake it, whether a child ends in the pass or after it, and one that runs on keeps none of
// the others of its pass as a zombie.
TEST_F(PosixProcessLauncherTest, EndsOfAPassWakeTheWaitingLoop) {
    QString script;
    ASSERT_NO_FATAL_FAILURE(writeScriptThatWaitsForGo(script));
    const QString slow = writeScript(QStringLiteral("slow"), "#!/bin/sh\nsleep 0.2\n");
    QEventLoop loop;
    std::vector<QString> ended;
    const auto note = [&](const QString& name) {
        return [&ended, &loop, name](const ProcessEnd&) {
            ended.push_back(name);
            if (ended.size() == 4) {
                loop.quit();
            }
        };
    };
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(start(launcher, script, {}, note(QStringLiteral("long"))).ok());
        ASSERT_TRUE(start(launcher, slow, {}, note(QStringLiteral("slow"))).ok());
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(
                start(launcher, QStringLiteral("/bin/true"), {}, note(QStringLiteral("true")))
                    .ok());
        }
    });
    // Only a failure gets here first.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_EQ(ended.size(), 4u);
    EXPECT_EQ(std::count(ended.begin(), ended.end(), QStringLiteral("true")), 3);
    EXPECT_EQ(ended.back(), QStringLiteral("slow"));
    EXPECT_EQ(childStates(), QStringLiteral("S"));

    ASSERT_TRUE(tellToGo(script));
    EXPECT_TRUE(processUntil([&] { return ended.size() == 5; }));
    EXPECT_EQ(ended.back(), QStringLiteral("long"));
}

// The number of the lowest descriptor not in use: every one below it is taken.
int lowestFreeDescriptor() {
    const int lowestFree = ::dup(STDIN_FILENO);
    ::close(lowestFree);
    return lowestFree;
}

// Out of descriptors once a child has started: its end still comes, it needs none.
TEST_F(PosixProcessLauncherTest, EndsComeWithNoDescriptorLeft) {
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    launcher.setChildOpenFileLimit(original);
    const int lowestFree = lowestFreeDescriptor();
    ASSERT_GE(lowestFree, 0);
    rlimit exhausted = original;
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
    std::vector<ProcessEnd> ends;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    const int probe = ::dup(STDIN_FILENO);
    const Status status = start(launcher, QStringLiteral("/bin/sh"), {"-c", "sleep 0.1; exit 4"},
                                [&](const ProcessEnd& end) { ends.push_back(end); });
    const bool ended = processUntil([&] { return !ends.empty(); });
    setrlimit(RLIMIT_NOFILE, &original);
    ASSERT_LT(probe, 0) << "descriptors were not exhausted";
    ASSERT_TRUE(status.ok()) << status.error().toStdString();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ends[0].kind, ProcessEnd::Kind::Exited);
    EXPECT_EQ(ends[0].code, 4);
    EXPECT_EQ(childCount(), 0);
}

// A launcher made with a single descriptor left gets the null device but no signalfd: it
// looks at its children on a timer, and their ends still come, the launch's own included.
TEST_F(PosixProcessLauncherTest, WithoutASignalfdChildrenAreLookedAtUntilTheyEnd) {
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    const int lowestFree = lowestFreeDescriptor();
    ASSERT_GE(lowestFree, 0);
    rlimit oneLeft = original;
    oneLeft.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &oneLeft), 0);
    PosixProcessLauncher polling;
    const int probe = ::dup(STDIN_FILENO);
    setrlimit(RLIMIT_NOFILE, &original);
    if (probe >= 0) {
        ::close(probe);
    }
    ASSERT_LT(probe, 0) << "a descriptor was left over";
    std::vector<int> codes;
    ASSERT_TRUE(
        start(polling, QStringLiteral("/bin/sh"), {"-c", "exit 5"}, [&](const ProcessEnd& end) {
            codes.push_back(end.code);
        }).ok());
    ASSERT_TRUE(start(polling, QStringLiteral("/bin/sh"), {"-c", "sleep 0.3; exit 6"},
                      [&](const ProcessEnd& end) { codes.push_back(end.code); })
                    .ok());
    ASSERT_TRUE(processUntil([&] { return codes.size() == 2; }));
    EXPECT_EQ(codes, (std::vector<int>{5, 6}));
    EXPECT_EQ(polling.runningCount(), 0u);
    EXPECT_EQ(childCount(), 0);
}

// With SIGCHLD blocked in every thread, as the service does from its start, ends still
// arrive: the launcher reads the blocked signal.
TEST_F(PosixProcessLauncherTest, EndsArriveWithTheChildSignalBlocked) {
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, nullptr, &previous);
    blockChildSignal();
    int ended = 0;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(start(launcher, QStringLiteral("/bin/true"), {}, [&](const ProcessEnd&) {
                        ++ended;
                    }).ok());
    }
    const bool allEnded = processUntil([&] { return ended == 50; });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_TRUE(allEnded) << ended;
    EXPECT_EQ(childCount(), 0);
}

}  // namespace
}  // namespace pellora::platform
