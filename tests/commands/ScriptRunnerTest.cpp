/*
 * Feeds command lines to a ScriptRunner and checks what comes out at its far side: the recorded
 * launches, the log lines with their fields and priorities, and the notices to run observers.
 * Settings travel through the domain store and become effective when handler.getPreferences()
 * reads them, so each test sets them before it sends a command. A script's end is played by
 * calling the end handler the launcher holds for it, and time passes just when a test advances the
 * manual loop. The parameterized tables hold the parsing rules and the record formats; the last
 * fixture adds time limits, queues and stops.
 */
#include "server/commands/ScriptRunner.h"

#include "common/RunRecord.h"

#include "platform/ProcessLauncher.h"
#include "server/core/RunObserver.h"
#include "server/core/ServerHandler.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualRunLoop.h"

#include <QDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <optional>

namespace pellora::server {
namespace {

// Compared with the program of each recorded launch; the script path is then the first argument,
// ahead of the script's own arguments.
const QString kInterpreter = QStringLiteral("/usr/libexec/pellora/osascript");

// The members are built from top to bottom and destroyed in reverse. The handler takes the loop,
// the log and the domains, and the runner takes nearly all of them, so the runner has to stay
// last.
class ScriptRunnerTest : public ::testing::Test {
protected:
    // Replaces the whole settings domain and makes the handler read it. With std::nullopt the
    // folder key is left out while the domain still exists, which is a different state from having
    // no domain at all: the first runs nothing, the second falls back to a folder under the home
    // folder.
    void useScriptsFolder(const std::optional<QString>& folder) {
        QVariantMap domain{{QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.2")}};
        if (folder) {
            domain.insert(QStringLiteral("BPL_ScriptsLocation"), *folder);
        }
        domains.domains[QStringLiteral("de.brisel.pellora.prefpane")] = domain;
        handler.getPreferences();
        // Drops what reading the settings logged, so that a test can compare the complete list of
        // lines its own command produced.
        log.take();
    }

    platform::ManualRunLoop loop;
    testing::RecordingLog log;
    testing::MemoryDomainStore domains;
    ServerHandler handler{{loop, log, domains, nullptr, nullptr}};
    // Keeps each launch in order, and an end handler for each run that started. A failed launch
    // leaves no handler, so the indexes of launches and endHandlers can differ after a failure.
    testing::RecordingLauncher launcher;
    testing::SettableSessionEnvironment environment{{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}};
    testing::RecordingRunOutput output;
    ScriptRunner runner{handler, loop, log, launcher, kInterpreter, environment, output};
};

struct LineCase {
    // Becomes the suffix of the test's name, so it must be unique within the table and hold just
    // letters, digits and underscores.
    const char* name;
    // The raw bytes as they come from the socket, with the line end still on them.
    QByteArray line;
    // Absent: refused, nothing launched.
    std::optional<QString> script;
    // What is expected after the script path. Not looked at in a row without a script.
    QStringList arguments;
};

class LineHandling : public ScriptRunnerTest, public ::testing::WithParamInterface<LineCase> {};

// The path is cleaned before it is used. Pairs of dots are taken out from left to right, so "..."
// leaves one dot, which then falls away as a "." component, while "a...b" keeps it as "a.b". From
// "../../../etc/x.scpt" the slashes remain, and they collapse to one below the scripts folder. The
// same cleaning reaches the arguments: "1..5" arrives as "15" and "x//y/" as "x/y".
TEST_P(LineHandling, LaunchesTheInterpreterWithScriptPathAndArguments) {
    useScriptsFolder(QStringLiteral("/home/u/Scripts"));
    const LineCase& row = GetParam();
    runner.handleLine(row.line, -1);
    if (!row.script) {
        // A refused line must leave both traces: no launch and the error line. The row's arguments
        // mean nothing then, hence the early return.
        EXPECT_TRUE(launcher.launches.empty());
        EXPECT_TRUE(log.lines.contains(
            QStringLiteral("Extension not allowed or invalid command, execution aborted!")))
            << log.lines.join(u'\n').toStdString();
        return;
    }
    // Fatal, because the lines below index the first launch.
    ASSERT_EQ(launcher.launches.size(), 1u) << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(launcher.launches[0].program, kInterpreter);
    // Script and arguments are compared as one list, so an argument that slipped into the path, or
    // the reverse, shows up as a difference.
    const QStringList expected = QStringList{*row.script} + row.arguments;
    EXPECT_EQ(launcher.launches[0].arguments, expected)
        << launcher.launches[0].arguments.join(u'|').toStdString();
}

// Must stay equal to the folder the test above sets, since the rows build their expected paths
// from it.
const QString kFolder = QStringLiteral("/home/u/Scripts");

// After the extension exactly one character is skipped, whatever it is, and the rest is split at
// single spaces. So "run.scptX y" leaves " y", which gives an empty argument and "y", just as two
// spaces do. Quotes group words and a doubled quote inside them stands for one. A quote in the
// middle of an unquoted field, or text right after a closing quote, ends the splitting and drops
// what follows: ab"cd ef gives "ab" alone. An unclosed quote yields one empty argument in place of
// its text.
INSTANTIATE_TEST_SUITE_P(
    Commands, LineHandling,
    ::testing::Values(
        LineCase{"ExtensionIsCaseSensitive", "run.SCPT\n", std::nullopt, {}},
        LineCase{"PlainScript", "run.scpt\n", kFolder + "/run.scpt", {}},
        LineCase{"AppleScriptExtension", "run.applescript\n", kFolder + "/run.applescript", {}},
        LineCase{"Subfolder", "tools/run.scpt\n", kFolder + "/tools/run.scpt", {}},
        LineCase{"TwoDotsRemoved", "../run.scpt\n", kFolder + "/run.scpt", {}},
        LineCase{"ThreeDotsLeaveOne", ".../run.scpt\n", kFolder + "/run.scpt", {}},
        LineCase{"FourDotsLeaveNone", "..../run.scpt\n", kFolder + "/run.scpt", {}},
        LineCase{"DotsInsideAName", "a..b.scpt\n", kFolder + "/ab.scpt", {}},
        LineCase{"ThreeDotsInsideAName", "a...b.scpt\n", kFolder + "/a.b.scpt", {}},
        LineCase{"DeepEscapeStaysInside", "../../../etc/x.scpt\n", kFolder + "/etc/x.scpt", {}},
        LineCase{"DotsInAnArgument", "run.scpt 1..5\n", kFolder + "/run.scpt", {"15"}},
        LineCase{"DoubleSlashesInAnArgument", "run.scpt x//y/\n", kFolder + "/run.scpt", {"x/y"}},
        LineCase{"DoubleSlashesInThePath", "//tools//run.scpt\n", kFolder + "/tools/run.scpt", {}},
        LineCase{"DotComponentsDropped", "./tools/./run.scpt\n", kFolder + "/tools/run.scpt", {}},
        LineCase{"TrailingSlashDropped", "run.scpt x/\n", kFolder + "/run.scpt", {"x"}},
        LineCase{"TrailingDotComponentDropped", "run.scpt x/.\n", kFolder + "/run.scpt", {"x"}},
        LineCase{"ExtensionInsideAWord", "run.scpt.old\n", kFolder + "/run.scpt", {"old"}},
        LineCase{"NoDotNoExtension", "runXscpt\n", std::nullopt, {}},
        LineCase{
            "CharacterAfterExtensionSkipped", "run.scptX y\n", kFolder + "/run.scpt", {"", "y"}},
        LineCase{"TwoSpacesGiveAnEmptyArgument", "run.scpt  y\n", kFolder + "/run.scpt", {"", "y"}},
        LineCase{"ScptWinsOverApplescript",
                 "b.applescript x.scpt\n",
                 kFolder + "/b.applescript x.scpt",
                 {}},
        LineCase{
            "FileNameWithSpaces", "my file.applescript\n", kFolder + "/my file.applescript", {}},
        LineCase{"QuotedArgumentWithSpace",
                 "run.scpt \"one two\" three\n",
                 kFolder + "/run.scpt",
                 {"one two", "three"}},
        LineCase{"DoubledQuotesInsideQuotes",
                 "run.scpt \"say \"\"hi\"\"\" x\n",
                 kFolder + "/run.scpt",
                 {"say \"hi\"", "x"}},
        LineCase{"QuoteInsideUnquotedFieldEndsTheRow",
                 "run.scpt ab\"cd ef\n",
                 kFolder + "/run.scpt",
                 {"ab"}},
        LineCase{"TextAfterClosingQuoteEndsTheRow",
                 "run.scpt \"a b\"c d\n",
                 kFolder + "/run.scpt",
                 {"a b"}},
        LineCase{
            "UnclosedQuoteGivesOneEmptyArgument", "run.scpt \"\n", kFolder + "/run.scpt", {""}},
        LineCase{
            "UnclosedQuoteAfterFields", "run.scpt a \"b c\n", kFolder + "/run.scpt", {"a", ""}},
        LineCase{"TrailingSpacesGiveNoArguments", "run.scpt   \n", kFolder + "/run.scpt", {}},
        LineCase{"EmptyArgumentPart", "run.scptX\n", kFolder + "/run.scpt", {}},
        LineCase{"TabBelongsToTheArgument", "run.scpt a\tb\n", kFolder + "/run.scpt", {"a\tb"}},
        LineCase{"CorvaneTerminatorTrimmed", "run.scpt on\r\n", kFolder + "/run.scpt", {"on"}},
        LineCase{"ControlCharactersAtTheEndsTrimmed",
                 "\x01run.scpt on\x7f\n",
                 kFolder + "/run.scpt",
                 {"on"}},
        LineCase{"LeadingSpaceStaysInTheName", " run.scpt\n", kFolder + "/ run.scpt", {}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(ScriptRunnerTest, HelloWithTwoArgumentsLogsEveryStepInOrder) {
    // No domain is stored at all here, which useScriptsFolder() cannot express. The runner then
    // uses the sample folder under the home folder, whereas a domain that lacks just the folder
    // key runs nothing.
    domains.domains.clear();
    handler.getPreferences();
    log.take();
    runner.handleLine("hello.scpt a b\n", -1);
    const QString script = QDir::homePath() + QStringLiteral("/Brisel Sample Scripts/hello.scpt");
    // The whole list is compared, so an extra line or a changed order fails. The release line
    // belongs to the launch and not to the script's end: it is there although no end handler has
    // been called.
    EXPECT_EQ(log.take(), (QStringList{
                              QStringLiteral("Socket -1 sent command: hello.scpt a b"),
                              QStringLiteral("Try to run ") + script + QStringLiteral(" a b"),
                              QStringLiteral("Extension allowed, try to execute..."),
                              QStringLiteral("Arguments: (\"a\", \"b\")"),
                              QStringLiteral("Launching applescript task..."),
                              QStringLiteral("Release applescript task..."),
                          }));
    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_EQ(launcher.launches[0].arguments, (QStringList{script, "a", "b"}));
}

TEST_F(ScriptRunnerTest, NoArgumentsLineWithoutAnArgumentPart) {
    useScriptsFolder(QStringLiteral("/s"));
    // The trailing spaces are still in the line that repeats the command but are gone from the
    // path. Nothing follows the extension then, so there is no "Arguments:" line.
    runner.handleLine("run.scpt  \n", 3);
    EXPECT_EQ(log.take(), (QStringList{
                              QStringLiteral("Socket 3 sent command: run.scpt  "),
                              QStringLiteral("Try to run /s/run.scpt"),
                              QStringLiteral("Extension allowed, try to execute..."),
                              QStringLiteral("Launching applescript task..."),
                              QStringLiteral("Release applescript task..."),
                          }));
}

TEST_F(ScriptRunnerTest, EmptyArgumentPartStillLogsAnEmptyList) {
    useScriptsFolder(QStringLiteral("/s"));
    // The X is the one skipped character. An argument part therefore exists but is empty, which is
    // logged as "()", unlike a line that stops at the extension.
    runner.handleLine("run.scptX\n", -2);
    EXPECT_TRUE(log.lines.contains(QStringLiteral("Arguments: ()")));
}

TEST_F(ScriptRunnerTest, ArgumentsLineEscapesQuotesAndControlCharacters) {
    // Quotes and backslashes get a backslash, a newline becomes \n and the byte 1 becomes \x01, so
    // the result stays on one line. The raw string literal shows the backslashes as they are in
    // the output.
    EXPECT_EQ(ScriptRunner::describeArguments({"a \"b\"", "c\\d", "e\nf", QByteArray(1, '\1')}),
              QByteArray(R"(("a \"b\"", "c\\d", "e\nf", "\x01"))"));
}

TEST_F(ScriptRunnerTest, ScriptsFolderWithScptInItsPathResolvesBesideIt) {
    // The extension is searched in the joined text "/data/x.scpts/run.scpt a", and the first hit
    // lies inside the folder's name, at position 7. The script becomes "/data/x.scpt", the "s" is
    // the skipped character, and "/run.scpt a" is split into two arguments.
    useScriptsFolder(QStringLiteral("/data/x.scpts"));
    runner.handleLine("run.scpt a\n", -1);
    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_EQ(launcher.launches[0].arguments, (QStringList{"/data/x.scpt", "/run.scpt", "a"}));
}

TEST_F(ScriptRunnerTest, ScriptsFolderLosesItsOwnDots) {
    // The removal of dot pairs covers the configured folder as well as the command, so "a..b"
    // turns into "ab". The folder's trailing slash does not double the separator.
    useScriptsFolder(QStringLiteral("/data/a..b/"));
    runner.handleLine("run.scpt\n", -1);
    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_EQ(launcher.launches[0].arguments, QStringList{"/data/ab/run.scpt"});
}

TEST_F(ScriptRunnerTest, TildeFolderIsTheHomeFolder) {
    // A leading "~" is replaced by the home folder before the script's name is joined to it.
    useScriptsFolder(QStringLiteral("~/My Scripts"));
    runner.handleLine("run.scpt\n", -1);
    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_EQ(launcher.launches[0].arguments,
              QStringList{QDir::homePath() + QStringLiteral("/My Scripts/run.scpt")});
}

TEST_F(ScriptRunnerTest, MissingScriptsFolderRunsNothing) {
    useScriptsFolder(std::nullopt);
    runner.handleLine("run.scpt\n", -1);
    EXPECT_TRUE(launcher.launches.empty());
    // The command is still logged first, then the reason; none of the later steps, such as the
    // "Try to run" line, appears.
    EXPECT_EQ(log.take(),
              (QStringList{QStringLiteral("Socket -1 sent command: run.scpt"),
                           QStringLiteral("No scripts folder is set (BPL_ScriptsLocation); the "
                                          "command is not run.")}));
}

TEST_F(ScriptRunnerTest, BytesAbove127AreNotRun) {
    useScriptsFolder(QStringLiteral("/s"));
    // The two bytes are one accented character in UTF-8. The log line tells of the refusal without
    // repeating the command. The restriction is on the command's bytes: a folder from the settings
    // may hold such characters.
    runner.handleLine("run.scpt caf\xc3\xa9\n", -4);
    EXPECT_TRUE(launcher.launches.empty());
    EXPECT_EQ(log.take(), QStringList{QStringLiteral(
                              "Socket -4 sent a command that is not 7-bit ASCII; it is not run.")});
    // The refusal concerns one line alone; the next one from the same socket runs.
    runner.handleLine("run.scpt\n", -4);
    EXPECT_EQ(launcher.launches.size(), 1u);
}

struct FolderCase {
    const char* name;
    QString folder;
    // The first launch argument. It is shorter than the folder where an extension inside the
    // folder's name ends the path early.
    QString script;
    // What the remainder of the joined path turns into once the script path has ended.
    QStringList arguments;
    QString argumentsLine;  // empty: none
};

class FolderNames : public ScriptRunnerTest, public ::testing::WithParamInterface<FolderCase> {};

// The folder's name may hold any character; the path, the log lines and the arguments carry
// them whole, also where an extension inside the folder's name ends the script path.
TEST_P(FolderNames, FolderNameReachesThePathTheLogAndTheArgumentsWhole) {
    const FolderCase& row = GetParam();
    useScriptsFolder(row.folder);
    runner.handleLine("run.scpt\r\n", -1);
    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_EQ(launcher.launches[0].arguments, QStringList{row.script} + row.arguments);
    const QStringList lines = log.take();
    // This line is logged with the joined path before it is cut at the extension, so it holds the
    // folder and the script's name in full even in the rows where the launch gets them in pieces.
    EXPECT_TRUE(
        lines.contains(QStringLiteral("Try to run ") + row.folder + QStringLiteral("/run.scpt")));
    if (!row.argumentsLine.isEmpty()) {
        EXPECT_TRUE(lines.contains(QStringLiteral("Arguments: ") + row.argumentsLine));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Characters, FolderNames,
    ::testing::Values(
        FolderCase{"Accented",
                   QStringLiteral("/srv/Skripte f\u00fcr Zuhause"),
                   QStringLiteral("/srv/Skripte f\u00fcr Zuhause/run.scpt"),
                   {},
                   {}},
        FolderCase{"OutsideTheBasicPlane",
                   QStringLiteral("/srv/\U0001F3E0 scripts"),
                   QStringLiteral("/srv/\U0001F3E0 scripts/run.scpt"),
                   {},
                   {}},
        // The one character after the extension is skipped, however many bytes it takes.
        FolderCase{"AccentedCharacterAfterAnExtension",
                   QStringLiteral("/d/a.scpt\u00fc b"),
                   QStringLiteral("/d/a.scpt"),
                   {QString(), QStringLiteral("b/run.scpt")},
                   QStringLiteral("(\"\", \"b/run.scpt\")")},
        FolderCase{"AccentedArgument",
                   QStringLiteral("/d/a.scpt \u00e9t\u00e9"),
                   QStringLiteral("/d/a.scpt"),
                   {QStringLiteral("\u00e9t\u00e9/run.scpt")},
                   QStringLiteral("(\"\u00e9t\u00e9/run.scpt\")")}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

TEST_F(ScriptRunnerTest, AChangedFolderIsUsedFromTheNextLine) {
    useScriptsFolder(QStringLiteral("/first"));
    runner.handleLine("run.scpt\n", -1);
    // The runner is not rebuilt or told of the change. It has to take the folder from the handler
    // for each line, and the first launch keeps the path it was given.
    useScriptsFolder(QStringLiteral("/second"));
    runner.handleLine("run.scpt\n", -1);
    ASSERT_EQ(launcher.launches.size(), 2u);
    EXPECT_EQ(launcher.launches[0].arguments, QStringList{QStringLiteral("/first/run.scpt")});
    EXPECT_EQ(launcher.launches[1].arguments, QStringList{QStringLiteral("/second/run.scpt")});
    // Removing the key takes effect in the same way: the former folder is not kept as a fallback.
    useScriptsFolder(std::nullopt);
    runner.handleLine("run.scpt\n", -1);
    EXPECT_EQ(launcher.launches.size(), 2u);
    EXPECT_TRUE(log.take().contains(
        QStringLiteral("No scripts folder is set (BPL_ScriptsLocation); the command is not run.")));
}

// Every run gets the session's environment as it is when the run starts, never the one of
// this process.
TEST_F(ScriptRunnerTest, EveryScriptGetsTheSessionsEnvironmentOfItsStart) {
    useScriptsFolder(QStringLiteral("/s"));
    runner.handleLine("one.scpt\n", -1);
    // Replaced between two launches, so a runner that took the environment once at its
    // construction would give the second script the old entries.
    environment.environment = platform::ProcessEnvironment::fromEntries(
        {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "DISPLAY=:1"});
    runner.handleLine("two.scpt a\n", -1);
    runner.handleLine("three.scpt\n", -1);
    ASSERT_EQ(launcher.launches.size(), 3u);
    // The first launch must still show the entries from before the change, and the two later ones
    // the new set, in the given order.
    const QList<QByteArrayList> expected = {
        {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
        {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "DISPLAY=:1"},
        {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "DISPLAY=:1"},
    };
    for (size_t i = 0; i < launcher.launches.size(); ++i) {
        // Fatal, because the next line dereferences the pointer.
        ASSERT_NE(launcher.launches[i].environment, nullptr);
        EXPECT_EQ(launcher.launches[i].environment->entries(), expected[static_cast<qsizetype>(i)])
            << i;
    }
}

TEST_F(ScriptRunnerTest, LaunchFailureIsLoggedBeforeTheRelease) {
    useScriptsFolder(QStringLiteral("/s"));
    launcher.failWith = QStringLiteral("No such file or directory");
    runner.handleLine("run.scpt\n", -1);
    const QStringList lines = log.take();
    // Keeps mid() below from starting at a negative position.
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.mid(lines.size() - 3),
              (QStringList{QStringLiteral("Launching applescript task..."),
                           QStringLiteral("Could not run applescript: No such file or directory"),
                           QStringLiteral("Release applescript task...")}));
}

struct RunEndCase {
    const char* name;
    // The meaning of its code depends on its kind: the exit status for Exited and the signal's
    // number for KilledBySignal.
    platform::ProcessEnd end;
    QString line;
    platform::LogPriority priority;
    std::map<QByteArray, QByteArray> fields;  // beside those every record has
};

class RunRecord : public ScriptRunnerTest, public ::testing::WithParamInterface<RunEndCase> {
protected:
    // Runs a command with two arguments and ends its script as the row says; the log then
    // holds the end's entries only.
    void runAndEnd() {
        useScriptsFolder(QStringLiteral("/s"));
        runner.handleLine("run.scpt on \"the lamp\"\n", -2);
        // A fatal failure here leaves this helper but not the test that called it, so callers wrap
        // the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(launcher.endHandlers.size(), 1u);
        log.take();
        // The lines and the entries are cleared separately. The tests count entries, and those of
        // the launch would otherwise be counted with the record.
        log.entries.clear();
        // Plays the end of the process, which makes the runner write the record.
        launcher.endHandlers[0](GetParam().end);
    }
};

TEST_P(RunRecord, EveryEndIsOneLineWithItsFields) {
    const RunEndCase& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(runAndEnd());
    ASSERT_EQ(log.entries.size(), 1u) << log.lines.join(u'\n').toStdString();
    const auto& entry = log.entries[0];
    EXPECT_EQ(entry.text, row.line);
    EXPECT_EQ(entry.priority, row.priority);
    std::map<QByteArray, QByteArray> expected{
        {"MESSAGE_ID", runrecord::kMessageId},
        {"SCRIPT", "/s/run.scpt"},
        {"ARGUMENTS", "(\"on\", \"the lamp\")"},
        {"ARGUMENT_COUNT", "2"},
        {"SOCKET", "-2"},
    };
    // insert() keeps a key that is already there, so a row cannot override one of the common
    // fields, just add to them.
    expected.insert(row.fields.begin(), row.fields.end());
    // The whole maps are compared, so a superfluous field fails too, such as an EXIT_STATUS on a
    // run that was killed or was still running.
    EXPECT_EQ(entry.fields, expected);
}

// A log that keeps no fields (standard error, syslog) gets the same line at the same priority.
TEST_P(RunRecord, ALogWithoutFieldsGetsTheSameLine) {
    const RunEndCase& row = GetParam();
    // Has to be set before runAndEnd(), which produces the record.
    log.keepFields = false;
    ASSERT_NO_FATAL_FAILURE(runAndEnd());
    ASSERT_EQ(log.entries.size(), 1u) << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(log.entries[0].text, row.line);
    EXPECT_EQ(log.entries[0].priority, row.priority);
    EXPECT_TRUE(log.entries[0].fields.empty());
}

using Kind = platform::ProcessEnd::Kind;
using Priority = platform::LogPriority;
using namespace std::chrono_literals;

// Status 0 and a run left over at the service's stop are notices; another status or a signal is a
// warning. Times stay in milliseconds however long they are, so 1500ms is written as "1500 ms" and
// not as seconds.
INSTANTIATE_TEST_SUITE_P(
    Ends, RunRecord,
    ::testing::Values(
        RunEndCase{"ExitZero",
                   {Kind::Exited, 0, 12ms},
                   "Script /s/run.scpt ended with status 0 after 12 ms.",
                   Priority::Notice,
                   {{"RUN_END", "exited"}, {"EXIT_STATUS", "0"}, {"RUN_TIME_MS", "12"}}},
        RunEndCase{"ExitThree",
                   {Kind::Exited, 3, 1500ms},
                   "Script /s/run.scpt ended with status 3 after 1500 ms.",
                   Priority::Warning,
                   {{"RUN_END", "exited"}, {"EXIT_STATUS", "3"}, {"RUN_TIME_MS", "1500"}}},
        RunEndCase{"KilledBySignal",
                   {Kind::KilledBySignal, 9, 40ms},
                   "Script /s/run.scpt was ended by signal 9 (SIGKILL) after 40 ms.",
                   Priority::Warning,
                   {{"RUN_END", "killed"}, {"SIGNAL", "9"}, {"RUN_TIME_MS", "40"}}},
        RunEndCase{"StillRunningAtStop",
                   {Kind::StillRunning, 0, 61000ms},
                   "Script /s/run.scpt was still running after 61000 ms when the service "
                   "stopped.",
                   Priority::Notice,
                   {{"RUN_END", "still running"}, {"RUN_TIME_MS", "61000"}}}),
    [](const ::testing::TestParamInfo<RunEndCase>& info) { return std::string(info.param.name); });

// The failed start's line, which is the run's record, for the script run.scpt on socket 4.
void expectNotStartedRecord(const testing::RecordingLog& log, const QString& error) {
    // Searched by its text because it is not the last entry: the release line follows it.
    const auto failure =
        std::find_if(log.entries.begin(), log.entries.end(), [&](const auto& entry) {
            return entry.text == QStringLiteral("Could not run applescript: ") + error;
        });
    ASSERT_NE(failure, log.entries.end()) << log.lines.join(u'\n').toStdString();
    // Holds for a command without arguments and with "/s" as the scripts folder, which the caller
    // must have set. A run that never started has a run time of 0 and carries the reason in
    // START_ERROR instead of a status or signal.
    EXPECT_EQ(failure->fields,
              (std::map<QByteArray, QByteArray>{{"MESSAGE_ID", runrecord::kMessageId},
                                                {"SCRIPT", "/s/run.scpt"},
                                                {"ARGUMENTS", "()"},
                                                {"ARGUMENT_COUNT", "0"},
                                                {"SOCKET", "4"},
                                                {"RUN_END", "not started"},
                                                {"START_ERROR", error.toUtf8()},
                                                {"RUN_TIME_MS", "0"}}));
}

// Where output is kept under the runs' names (the journal), each run writes to a destination
// of its own, named by the script's file name and the run's number, and its record names it.
TEST_F(ScriptRunnerTest, EachRunsOutputIsKeptUnderItsNameWhichItsRecordTells) {
    useScriptsFolder(QStringLiteral("/s"));
    // From here on the runner asks for a named destination for each run.
    output.keepNames = true;
    runner.handleLine("tools/lamp.scpt on\n", -1);
    output.refuse = true;
    runner.handleLine("lamp.scpt off\n", -1);
    output.refuse = false;
    runner.handleLine("lamp.scpt off\n", -1);
    // The refused name has used up its number: the third run gets 3, not 2 again. The "tools/"
    // part is not in the name, so scripts with the same file name in different folders are told
    // apart by the number.
    EXPECT_EQ(output.names, (QByteArrayList{"lamp.scpt#1", "lamp.scpt#2", "lamp.scpt#3"}));
    ASSERT_EQ(launcher.launches.size(), 3u);
    // A destination that cannot be had leaves the run the service's own output.
    EXPECT_FALSE(launcher.launches[0].ownOutput);
    EXPECT_TRUE(launcher.launches[1].ownOutput);
    EXPECT_FALSE(launcher.launches[2].ownOutput);

    // Removes the entries of the launches, leaving the three end records to be counted.
    log.entries.clear();
    // The ends come in launch order, so entry i below belongs to run i.
    for (size_t i = 0; i < launcher.endHandlers.size(); ++i) {
        launcher.endHandlers[i]({platform::ProcessEnd::Kind::Exited, 1, 5ms});
    }
    ASSERT_EQ(log.entries.size(), 3u);
    const auto outputName = [](const testing::RecordingLog::Entry& entry) {
        const auto found = entry.fields.find("OUTPUT_IDENTIFIER");
        // Makes a missing field visible as text, so that it can be compared like the others.
        return found == entry.fields.end() ? QByteArray("(none)") : found->second;
    };
    EXPECT_EQ(outputName(log.entries[0]), QByteArray("lamp.scpt#1"));
    // A run that writes to the service's own output must not name a destination, since nothing of
    // it would be found there.
    EXPECT_EQ(outputName(log.entries[1]), QByteArray("(none)"));
    EXPECT_EQ(outputName(log.entries[2]), QByteArray("lamp.scpt#3"));
}

// Off the journal every run writes where the service writes, as before.
TEST_F(ScriptRunnerTest, WhereOutputIsNotKeptEveryRunWritesWhereTheServiceWrites) {
    useScriptsFolder(QStringLiteral("/s"));
    runner.handleLine("lamp.scpt on\n", -1);
    // The name is not even asked for when the output does not keep names.
    EXPECT_TRUE(output.names.isEmpty());
    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_TRUE(launcher.launches[0].ownOutput);
}

TEST_F(ScriptRunnerTest, ScriptThatCannotStartIsRecordedByItsFailureLine) {
    useScriptsFolder(QStringLiteral("/s"));
    launcher.failWith = QStringLiteral("Permission denied");
    runner.handleLine("run.scpt\n", 4);
    expectNotStartedRecord(log, QStringLiteral("Permission denied"));
    // Without an end handler no later record can follow, so the failure line has to carry the
    // run's fields itself.
    EXPECT_TRUE(launcher.endHandlers.empty());
}

// Observers of runs learn of every end after its record, whichever way the run ended.
TEST_F(ScriptRunnerTest, ObserversLearnOfEveryEndedRunUntilTheyLeave) {
    struct Seen final : RunObserver {
        explicit Seen(testing::RecordingLog& log) : log(log) {}
        void runEnded(const EndedRun& run) override {
            // The text is built during the call because the run's script and arguments are views
            // that need not outlive it. The two-argument arg() fills both places at once, so a "%"
            // in the script cannot be taken for a place marker by the second.
            ended.push_back(
                QStringLiteral("%1 %2 %3 tag %4 kind %5 code %6 %7 ms %8")
                    .arg(QString::fromUtf8(run.script), QString::fromUtf8(run.arguments))
                    .arg(run.argumentCount)
                    .arg(run.tag)
                    .arg(static_cast<int>(run.end.kind))
                    .arg(run.end.code)
                    .arg(run.end.runTime.count())
                    .arg(run.startError));
            // Looks at the log at the moment of the notice: the last line must be the record
            // itself. For a failed start this also means that the observer is told before the
            // release line is written.
            recordLogged.push_back(log.lines.last().startsWith(QStringLiteral("Script ")) ||
                                   log.lines.last().startsWith(QStringLiteral("Could not run")));
        }
        testing::RecordingLog& log;
        QStringList ended;
        std::vector<bool> recordLogged;
    };
    useScriptsFolder(QStringLiteral("/s"));
    Seen first(log);
    Seen second(log);
    // Observation lasts as long as the subscription object, so it has to be held in a variable.
    // This one is not const because it is reset further down.
    platform::Subscription firstRuns = runner.observeRuns(first);
    const platform::Subscription secondRuns = runner.observeRuns(second);

    runner.handleLine("a.scpt x \"y z\"\n", -2);
    launcher.failWith = QStringLiteral("No such file or directory");
    runner.handleLine("b.scpt\n", 7);
    // Lets the later launch of c.scpt succeed.
    launcher.failWith.reset();
    ASSERT_EQ(launcher.endHandlers.size(), 1u);
    launcher.endHandlers[0]({Kind::KilledBySignal, 9, 40ms});
    // In order of ending, not of launching: b.scpt fails at once while a.scpt still runs. The
    // failed start reports kind 0, code 0 and 0 ms, and its reason comes last. For a.scpt that
    // reason is empty, which leaves the trailing space.
    const QStringList expected{
        QStringLiteral("/s/b.scpt () 0 tag 7 kind 0 code 0 0 ms No such file or directory"),
        QStringLiteral("/s/a.scpt (\"x\", \"y z\") 2 tag -2 kind 1 code 9 40 ms ")};
    EXPECT_EQ(first.ended, expected);
    EXPECT_EQ(second.ended, expected);
    EXPECT_EQ(first.recordLogged, (std::vector<bool>{true, true}));

    firstRuns.reset();
    runner.handleLine("c.scpt\n", 1);
    // Index 1 is c.scpt, since the failed b.scpt left no handler.
    launcher.endHandlers[1]({Kind::Exited, 0, 1ms});
    EXPECT_EQ(first.ended.size(), 2);
    EXPECT_EQ(second.ended.size(), 3);
}

// The record is a line of its own; a script's path with "%" signs stays as it is.
TEST_F(ScriptRunnerTest, RecordKeepsPercentSignsOfThePath) {
    // Had the record been built with chained arg() calls, the "%1" and "%2" in the path could be
    // replaced by the status or the run time.
    useScriptsFolder(QStringLiteral("/s/100%1"));
    runner.handleLine("a%2.scpt\n", -1);
    ASSERT_EQ(launcher.endHandlers.size(), 1u);
    launcher.endHandlers[0]({Kind::Exited, 0, 5ms});
    EXPECT_EQ(log.lines.last(), QStringLiteral("Script /s/100%1/a%2.scpt ended with status 0 "
                                               "after 5 ms."));
}

TEST_F(ScriptRunnerTest, ErrorLevelLinesHaveTheErrorPriority) {
    useScriptsFolder(QStringLiteral("/s"));
    runner.handleLine("run.txt\n", -1);
    runner.handleLine("run.scpt\n", -1);
    // Keyed by text, so where both commands log the same line the later priority remains. The
    // first command supplies the refusal, the second the lines of a normal launch.
    std::map<QString, Priority> priorities;
    for (const auto& entry : log.entries) {
        priorities[entry.text] = entry.priority;
    }
    EXPECT_EQ(
        priorities[QStringLiteral("Extension not allowed or invalid command, execution aborted!")],
        Priority::Error);
    // The launch and release lines have the error priority in an ordinary run too, while the other
    // steps are notices.
    EXPECT_EQ(priorities[QStringLiteral("Launching applescript task...")], Priority::Error);
    EXPECT_EQ(priorities[QStringLiteral("Release applescript task...")], Priority::Error);
    EXPECT_EQ(priorities[QStringLiteral("Extension allowed, try to execute...")], Priority::Notice);
    EXPECT_EQ(priorities[QStringLiteral("Try to run /s/run.scpt")], Priority::Notice);
}

// The position is that of the dot, and the length includes it. In the first text "/a/b" takes 4
// characters, ".applescript" 12 and " x" 2, so ".scpt" begins at 18. It wins although the other
// extension stands earlier; ".applescript" is found at 4 when there is no ".scpt". Case counts, so
// ".Scpt" is no match.
TEST(CheckForSuffixes, FindsScptFirstThenApplescript) {
    const auto scpt = ScriptRunner::checkForSuffixes("/a/b.applescript x.scpt");
    ASSERT_TRUE(scpt);
    EXPECT_EQ(scpt->position, 18);
    EXPECT_EQ(scpt->length, 5);
    const auto apple = ScriptRunner::checkForSuffixes("/a/b.applescript");
    ASSERT_TRUE(apple);
    EXPECT_EQ(apple->position, 4);
    EXPECT_EQ(apple->length, 12);
    EXPECT_FALSE(ScriptRunner::checkForSuffixes("/a/b.Scpt"));
}

// Runs of scripts with their limits: the settings besides the folder are the test's.
class RunControlTest : public ScriptRunnerTest {
protected:
    // Sets the scripts folder to "/s", which the expected paths in these tests rely on, and merges
    // the given limits over it. An empty map means that no limit key is stored at all. The store
    // is replaced whole, so nothing remains of an earlier call.
    void useSettings(const QVariantMap& limits) {
        QVariantMap domain{{QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.2")},
                           {QStringLiteral("BPL_ScriptsLocation"), QStringLiteral("/s")}};
        domain.insert(limits);
        domains.domains[QStringLiteral("de.brisel.pellora.prefpane")] = domain;
        handler.getPreferences();
        log.take();
    }
    // The RUN_END of the last record logged.
    QByteArray lastRunEnd() const {
        // Goes backwards and passes over entries without the field, because ordinary lines can
        // follow a record.
        for (auto entry = log.entries.rbegin(); entry != log.entries.rend(); ++entry) {
            const auto found = entry->fields.find("RUN_END");
            if (found != entry->fields.end()) {
                return found->second;
            }
        }
        return "(no record)";
    }
    // Keeps the order of sending, so comparing the result checks both which signals went out and
    // their sequence.
    std::vector<int> signalsTo(platform::ProcessId processId) const {
        std::vector<int> sent;
        for (const testing::RecordingLauncher::Signal& signal : launcher.signalsSent) {
            if (signal.processId == processId) {
                sent.push_back(signal.signal);
            }
        }
        return sent;
    }
    QStringList runsNow() const {
        QStringList listed;
        // Keeps the runner's own order: the runs that have a process first, then the waiting ones,
        // which have the process id 0.
        for (const ScriptRunner::RunView& run : runner.runs()) {
            listed.append(QStringLiteral("%1 %2 %3 %4")
                              .arg(run.id)
                              .arg(QString::fromUtf8(run.script))
                              .arg(run.processId)
                              .arg(run.queued ? QStringLiteral("queued") : QStringLiteral("runs")));
        }
        return listed;
    }

    struct Seen final : RunObserver {
        void runStarted(const StartedRun& run) override {
            started.push_back(QStringLiteral("%1 %2 pid %3")
                                  .arg(run.id)
                                  .arg(QString::fromUtf8(run.script))
                                  .arg(run.processId));
        }
        void runEnded(const EndedRun& run) override { ended.push_back(run); }
        QStringList started;
        std::vector<EndedRun> ended;  // its views are gone: only the plain members are read
    };
};

TEST_F(RunControlTest, StopSendsTermThenKillAfterTheGraceAndRecordsTheRunAsStopped) {
    useSettings({});
    Seen seen;
    const platform::Subscription observed = runner.observeRuns(seen);
    runner.handleLine("long.scpt\n", 3);
    runner.handleLine("other.scpt\n", 3);
    // Run numbers start at 1 and the launcher hands out process ids from 1001. The tests use the
    // first to stop a run and the second to end it.
    EXPECT_EQ(seen.started, (QStringList{QStringLiteral("1 /s/long.scpt pid 1001"),
                                         QStringLiteral("2 /s/other.scpt pid 1002")}));
    EXPECT_EQ(runsNow(), (QStringList{QStringLiteral("1 /s/long.scpt 1001 runs"),
                                      QStringLiteral("2 /s/other.scpt 1002 runs")}));

    ASSERT_TRUE(runner.stopRun(1).ok());
    EXPECT_EQ(signalsTo(1001), (std::vector<int>{SIGTERM}));
    // A second stop neither signals again nor moves the kill.
    loop.advance(2s);
    ASSERT_TRUE(runner.stopRun(1).ok());
    // Together with the 2 seconds above this reaches 1 ms before the end of the grace, counted
    // from the first stop. Had the second stop restarted the wait, the kill would not come with
    // the last millisecond.
    loop.advance(ScriptRunner::kStopGrace - 2s - 1ms);
    EXPECT_EQ(signalsTo(1001), (std::vector<int>{SIGTERM}));
    loop.advance(1ms);
    EXPECT_EQ(signalsTo(1001), (std::vector<int>{SIGTERM, SIGKILL}));
    EXPECT_TRUE(signalsTo(1002).empty());

    launcher.end(1001, {Kind::KilledBySignal, SIGKILL, 5000ms});
    // The request decides the record, not the signal that ended the process; otherwise this would
    // be "killed".
    EXPECT_EQ(lastRunEnd(), QByteArray("stopped"));
    ASSERT_EQ(seen.ended.size(), 1u);
    EXPECT_EQ(seen.ended[0].id, 1u);
    EXPECT_EQ(seen.ended[0].stop, RunStop::Requested);
    EXPECT_EQ(runsNow(), (QStringList{QStringLiteral("2 /s/other.scpt 1002 runs")}));

    // A run that ended, or never was, cannot be stopped.
    EXPECT_FALSE(runner.stopRun(1).ok());
    EXPECT_FALSE(runner.stopRun(99).ok());
}

TEST_F(RunControlTest, RunThatEndsAfterTermIsNotKilled) {
    useSettings({});
    runner.handleLine("long.scpt\n", 3);
    ASSERT_TRUE(runner.stopRun(1).ok());
    launcher.end(1001, {Kind::Exited, 0, 10ms});
    // Goes well past the moment of the kill. A wait that outlived the run would send SIGKILL to a
    // process id that no longer belongs to it.
    loop.advance(ScriptRunner::kStopGrace * 2);
    EXPECT_EQ(signalsTo(1001), (std::vector<int>{SIGTERM}));
    // It did what it was asked to, whichever way it ended.
    EXPECT_EQ(lastRunEnd(), QByteArray("stopped"));
}

TEST_F(RunControlTest, RunPastItsTimeLimitIsStoppedAndRecordedAsTimedOut) {
    // In seconds, as the log line below says.
    useSettings({{QStringLiteral("BPL_RunTimeLimit"), 3}});
    Seen seen;
    const platform::Subscription observed = runner.observeRuns(seen);
    runner.handleLine("long.scpt\n", 3);
    runner.handleLine("short.scpt\n", 3);
    loop.advance(1s);
    launcher.end(1002, {Kind::Exited, 0, 1000ms});
    // The clock stands at 2.999 s, just short of the limit; the next millisecond completes it. The
    // shorter run ended at 1 s and has had no signal.
    loop.advance(2s - 1ms);
    EXPECT_TRUE(launcher.signalsSent.empty());
    loop.advance(1ms);
    EXPECT_EQ(signalsTo(1001), (std::vector<int>{SIGTERM}));
    EXPECT_TRUE(log.lines.contains(QStringLiteral(
        "Run 1 of script /s/long.scpt has run for its limit of 3 s (BPL_RunTimeLimit); it is "
        "stopped.")))
        << log.lines.join(u'\n').toStdString();
    launcher.end(1001, {Kind::KilledBySignal, SIGTERM, 3000ms});
    EXPECT_EQ(lastRunEnd(), QByteArray("timed out"));
    ASSERT_EQ(seen.ended.size(), 2u);
    // The first end is that of the short run, which finished by itself; the second is the one the
    // limit stopped.
    EXPECT_EQ(seen.ended[0].stop, RunStop::None);
    EXPECT_EQ(seen.ended[1].stop, RunStop::TimeLimit);
}

// Without the limit keys every command runs at once and no run is ever stopped, as before.
TEST_F(RunControlTest, WithoutLimitsEveryCommandRunsAtOnceAndNoneIsStopped) {
    useSettings({});
    for (int i = 0; i < 300; ++i) {
        runner.handleLine("same.scpt\n", 3);
    }
    EXPECT_EQ(launcher.launches.size(), 300u);
    // Moves the manual loop's clock, so the day costs no waiting; it would fire a limit or kill
    // timer set within it.
    loop.advance(24h);
    EXPECT_TRUE(launcher.signalsSent.empty());
}

TEST_F(RunControlTest, RunsOfOneScriptBeyondItsLimitWaitAndOthersRunAtOnce) {
    useSettings({{QStringLiteral("BPL_MaxRunsPerScript"), 2},
                 {QStringLiteral("BPL_MaxQueuedPerScript"), 2}});
    Seen seen;
    const platform::Subscription observed = runner.observeRuns(seen);
    for (int i = 0; i < 5; ++i) {
        runner.handleLine("busy.scpt\n", 3);
    }
    runner.handleLine("other.scpt\n", 4);
    // Two run, two wait, the fifth is refused with a line; the other script runs at once.
    ASSERT_EQ(launcher.launches.size(), 3u);
    // The other script's command came last, yet it is the third launch: waiting runs of one script
    // do not hold up another.
    EXPECT_EQ(launcher.launches[2].arguments.first(), QStringLiteral("/s/other.scpt"));
    EXPECT_TRUE(log.lines.contains(
        QStringLiteral("Script /s/busy.scpt runs 2 times at once and has 2 commands waiting "
                       "already (BPL_MaxQueuedPerScript); this one is not run.")))
        << log.lines.join(u'\n').toStdString();
    // The refused fifth command has used no number, so the other script gets 5. Waiting runs have
    // their numbers already and can be stopped by them before they start.
    EXPECT_EQ(runsNow(), (QStringList{QStringLiteral("1 /s/busy.scpt 1001 runs"),
                                      QStringLiteral("2 /s/busy.scpt 1002 runs"),
                                      QStringLiteral("5 /s/other.scpt 1003 runs"),
                                      QStringLiteral("3 /s/busy.scpt 0 queued"),
                                      QStringLiteral("4 /s/busy.scpt 0 queued")}));

    // An end makes room for the next in line.
    launcher.end(1001, {Kind::Exited, 0, 5ms});
    ASSERT_EQ(launcher.launches.size(), 4u);
    EXPECT_EQ(seen.started.last(), QStringLiteral("3 /s/busy.scpt pid 1004"));

    // One taken out of its queue never runs, and is recorded as not started.
    ASSERT_TRUE(runner.stopRun(4).ok());
    EXPECT_EQ(lastRunEnd(), QByteArray("not started"));
    ASSERT_FALSE(seen.ended.empty());
    EXPECT_EQ(seen.ended.back().id, 4u);
    EXPECT_FALSE(seen.ended.back().started);
    // These ends free both places, but the queue is empty after the removal of run 4, so no launch
    // follows.
    launcher.end(1002, {Kind::Exited, 0, 5ms});
    launcher.end(1004, {Kind::Exited, 0, 5ms});
    EXPECT_EQ(launcher.launches.size(), 4u);
    EXPECT_EQ(runsNow(), (QStringList{QStringLiteral("5 /s/other.scpt 1003 runs")}));

    // The room is the script's again.
    runner.handleLine("busy.scpt\n", 3);
    EXPECT_EQ(launcher.launches.size(), 5u);
}

// Runs the launcher lets go of when the service stops make room for no waiting run.
TEST_F(RunControlTest, ReleasedRunsStartNoWaitingRun) {
    useSettings({{QStringLiteral("BPL_MaxRunsPerScript"), 1}});
    runner.handleLine("busy.scpt\n", 3);
    runner.handleLine("busy.scpt\n", 3);
    // With an ordinary end the second command would start here, as in the test above. StillRunning
    // means that the process goes on without the service, so its place is not given away.
    launcher.end(1001, {Kind::StillRunning, 0, 5ms});
    EXPECT_EQ(launcher.launches.size(), 1u);
}

TEST_F(RunControlTest, RunCommandGivesTheRunsNumberOrTheRefusal) {
    useSettings({});
    // The second argument takes the place of "Socket N" in the log line, and the command needs no
    // line end.
    const platform::RunRequestOutcome ran = runner.runCommand("../up/x.scpt a b", "bus peer :1.5");
    EXPECT_EQ(ran.id, 1u);
    ASSERT_EQ(launcher.launches.size(), 1u);
    // The path stays in the folder, as a command line's does.
    EXPECT_EQ(launcher.launches[0].arguments, (QStringList{"/s/up/x.scpt", "a", "b"}));
    EXPECT_TRUE(log.lines.contains(QStringLiteral("bus peer :1.5 sent command: ../up/x.scpt a b")))
        << log.lines.join(u'\n').toStdString();
    const platform::RunRequestOutcome refused = runner.runCommand("x.txt", "bus peer :1.5");
    // An id of 0 marks a refusal, which works because run numbers start at 1. The reason is the
    // same text that a refused command line logs.
    EXPECT_EQ(refused.id, 0u);
    EXPECT_EQ(refused.refusal,
              QStringLiteral("Extension not allowed or invalid command, execution aborted!"));
    // The rule of 7-bit ASCII holds on this way in as well, and the launch count below shows that
    // neither refusal started anything.
    EXPECT_EQ(runner.runCommand("\xc3\xa9.scpt", "bus peer :1.5").id, 0u);
    EXPECT_EQ(launcher.launches.size(), 1u);
}

}  // namespace
}  // namespace pellora::server
