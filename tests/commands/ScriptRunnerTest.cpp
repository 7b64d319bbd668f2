#include "server/commands/ScriptRunner.h"

#include "platform/ManualRunLoop.h"
#include "platform/ProcessLauncher.h"
#include "server/core/ServerHandler.h"
#include "tests/support/Fakes.h"

#include <QDir>

#include <gtest/gtest.h>

#include <optional>

namespace pellora::server {
namespace {

const QString kInterpreter = QStringLiteral("/usr/libexec/pellora/osascript");

class RecordingLauncher final : public platform::ProcessLauncher {
public:
    platform::Status launch(const QString& program, const QStringList& arguments,
                            platform::ProcessEndHandler) override {
        launches.emplace_back(program, arguments);
        return failWith ? platform::Status::failure(*failWith) : platform::Status::success();
    }
    void releaseRunning() override {}
    std::vector<std::pair<QString, QStringList>> launches;
    std::optional<QString> failWith;
};

class ScriptRunnerTest : public ::testing::Test {
protected:
    void useScriptsFolder(const std::optional<QString>& folder) {
        QVariantMap domain{{QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.2")}};
        if (folder) {
            domain.insert(QStringLiteral("BPL_ScriptsLocation"), *folder);
        }
        domains.domains[QStringLiteral("de.brisel.pellora.prefpane")] = domain;
        handler.getPreferences();
        log.take();
    }

    platform::ManualRunLoop loop;
    testing::RecordingLog log;
    testing::MemoryDomainStore domains;
    ServerHandler handler{{loop, log, domains, nullptr, nullptr}};
    RecordingLauncher launcher;
    ScriptRunner runner{handler, launcher, kInterpreter};
};

struct LineCase {
    const char* name;
    QByteArray line;
    // Absent: refused, nothing launched.
    std::optional<QString> script;
    QStringList arguments;
};

class LineHandling : public ScriptRunnerTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineHandling, LaunchesTheInterpreterWithScriptPathAndArguments) {
    useScriptsFolder(QStringLiteral("/home/u/Scripts"));
    const LineCase& row = GetParam();
    runner.handleLine(row.line, -1);
    if (!row.script) {
        EXPECT_TRUE(launcher.launches.empty());
        EXPECT_TRUE(log.lines.contains(
            QStringLiteral("Extension not allowed or invalid command, execution aborted!")))
            << log.lines.join(u'\n').toStdString();
        return;
    }
    ASSERT_EQ(launcher.launches.size(), 1u) << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(launcher.launches[0].first, kInterpreter);
    const QStringList expected = QStringList{*row.script} + row.arguments;
    EXPECT_EQ(launcher.launches[0].second, expected)
        << launcher.launches[0].second.join(u'|').toStdString();
}

const QString kFolder = QStringLiteral("/home/u/Scripts");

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
    domains.domains.clear();
    handler.getPreferences();
    log.take();
    runner.handleLine("hello.scpt a b\n", -1);
    const QString script = QDir::homePath() + QStringLiteral("/Brisel Sample Scripts/hello.scpt");
    EXPECT_EQ(log.take(), (QStringList{
                              QStringLiteral("Socket -1 sent command: hello.scpt a b"),
                              QStringLiteral("Try to run ") + script + QStringLiteral(" a b"),
                              QStringLiteral("Extension allowed, try to execute..."),
                              QStringLiteral("Arguments: (\"a\", \"b\")"),
                              QStringLiteral("Launching applescript task..."),
                              QStringLiteral("Release applescript task..."),
                          }));
    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_EQ(launcher.launches[0].second, (QStringList{script, "a", "b"}));
}

TEST_F(ScriptRunnerTest, NoArgumentsLineWithoutAnArgumentPart) {
    useScriptsFolder(QStringLiteral("/s"));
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
    runner.handleLine("run.scptX\n", -2);
    EXPECT_TRUE(log.lines.contains(QStringLiteral("Arguments: ()")));
}

TEST_F(ScriptRunnerTest, ArgumentsLineEscapesQuotesAndControlCharacters) {
    EXPECT_EQ(ScriptRunner::describeArguments({"a \"b\"", "c\\d", "e\nf", QString(QChar(1))}),
              QStringLiteral(R"(("a \"b\"", "c\\d", "e\nf", "\x01"))"));
}

TEST_F(ScriptRunnerTest, ScriptsFolderWithScptInItsPathResolvesBesideIt) {
    useScriptsFolder(QStringLiteral("/data/x.scpts"));
    runner.handleLine("run.scpt a\n", -1);
    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_EQ(launcher.launches[0].second, (QStringList{"/data/x.scpt", "/run.scpt", "a"}));
}

TEST_F(ScriptRunnerTest, ScriptsFolderLosesItsOwnDots) {
    useScriptsFolder(QStringLiteral("/data/a..b/"));
    runner.handleLine("run.scpt\n", -1);
    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_EQ(launcher.launches[0].second, QStringList{"/data/ab/run.scpt"});
}

TEST_F(ScriptRunnerTest, TildeFolderIsTheHomeFolder) {
    useScriptsFolder(QStringLiteral("~/My Scripts"));
    runner.handleLine("run.scpt\n", -1);
    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_EQ(launcher.launches[0].second,
              QStringList{QDir::homePath() + QStringLiteral("/My Scripts/run.scpt")});
}

TEST_F(ScriptRunnerTest, MissingScriptsFolderRunsNothing) {
    useScriptsFolder(std::nullopt);
    runner.handleLine("run.scpt\n", -1);
    EXPECT_TRUE(launcher.launches.empty());
    EXPECT_EQ(log.take(),
              (QStringList{QStringLiteral("Socket -1 sent command: run.scpt"),
                           QStringLiteral("No scripts folder is set (BPL_ScriptsLocation); the "
                                          "command is not run.")}));
}

TEST_F(ScriptRunnerTest, BytesAbove127AreNotRun) {
    useScriptsFolder(QStringLiteral("/s"));
    runner.handleLine("run.scpt caf\xc3\xa9\n", -4);
    EXPECT_TRUE(launcher.launches.empty());
    EXPECT_EQ(log.take(), QStringList{QStringLiteral(
                              "Socket -4 sent a command that is not 7-bit ASCII; it is not run.")});
    runner.handleLine("run.scpt\n", -4);
    EXPECT_EQ(launcher.launches.size(), 1u);
}

TEST_F(ScriptRunnerTest, LaunchFailureIsLoggedBeforeTheRelease) {
    useScriptsFolder(QStringLiteral("/s"));
    launcher.failWith = QStringLiteral("No such file or directory");
    runner.handleLine("run.scpt\n", -1);
    const QStringList lines = log.take();
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.mid(lines.size() - 3),
              (QStringList{QStringLiteral("Launching applescript task..."),
                           QStringLiteral("Could not run applescript: No such file or directory"),
                           QStringLiteral("Release applescript task...")}));
}

TEST(CheckForSuffixes, FindsScptFirstThenApplescript) {
    const auto scpt = ScriptRunner::checkForSuffixes(QStringLiteral("/a/b.applescript x.scpt"));
    ASSERT_TRUE(scpt);
    EXPECT_EQ(scpt->position, 18);
    EXPECT_EQ(scpt->length, 5);
    const auto apple = ScriptRunner::checkForSuffixes(QStringLiteral("/a/b.applescript"));
    ASSERT_TRUE(apple);
    EXPECT_EQ(apple->position, 4);
    EXPECT_EQ(apple->length, 12);
    EXPECT_FALSE(ScriptRunner::checkForSuffixes(QStringLiteral("/a/b.Scpt")));
}

}  // namespace
}  // namespace pellora::server
