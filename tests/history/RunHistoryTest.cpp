// The recent runs file: its lines, and the history that keeps it within its bounds, on a real
// file in a temporary folder and on one that fails as the test says.

#include "server/history/RunHistory.h"

#include "common/RecentRuns.h"
#include "platform/posix/PosixRecordFile.h"
#include "tests/support/Fakes.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace pellora::server {
namespace {

using namespace std::chrono_literals;
using Kind = platform::ProcessEnd::Kind;

constexpr int64_t kNow = 1'750'000'000'000;  // 2025-06-15T15:06:40Z

// Decodes each line and silently skips what is no record, such as the empty piece that split
// leaves after the final newline. Tests that must notice stray lines therefore compare the number
// of runs with the number of newlines.
std::vector<recentruns::Run> recordsIn(const QByteArray& content) {
    std::vector<recentruns::Run> runs;
    for (const QByteArray& line : content.split('\n')) {
        if (const auto run = recentruns::decode(line)) {
            runs.push_back(*run);
        }
    }
    return runs;
}

// The quotes and the umlaut need escaping or UTF-8, and the negative socket needs its sign kept,
// so a plain copy of the text into the line would not pass.
TEST(RecentRunsLine, ARecordComesBackAsItWasWritten) {
    recentruns::Run run;
    run.startedMs = kNow;
    run.script = QStringLiteral("/home/me/Skripte/Tür \"auf\".scpt");
    run.arguments = QStringLiteral("(\"a\", \"b c\")");
    run.argumentCount = 2;
    run.socket = -4;
    run.end = QStringLiteral("not started");
    run.code = 2;
    run.startError = QStringLiteral("No such file or directory");
    run.runTimeMs = 0;
    const QByteArray line = recentruns::encode(run);
    ASSERT_TRUE(line.endsWith('\n'));
    // The single newline is the one at the end: a newline inside a record would split it in two
    // for a reader that goes line by line.
    EXPECT_EQ(line.count('\n'), 1);
    // Keys are in alphabetical order, so argumentCount comes first although the start time was set
    // first.
    EXPECT_TRUE(line.startsWith("{\"argumentCount\":2,")) << line.toStdString();
    EXPECT_TRUE(line.contains("\"started\":\"2025-06-15T15:06:40.000Z\""));
    const auto back = recentruns::decode(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->startedMs, run.startedMs);
    EXPECT_EQ(back->script, run.script);
    EXPECT_EQ(back->arguments, run.arguments);
    EXPECT_EQ(back->argumentCount, 2);
    EXPECT_EQ(back->socket, -4);
    EXPECT_EQ(back->end, run.end);
    EXPECT_EQ(back->code, 2);
    EXPECT_EQ(back->startError, run.startError);
    EXPECT_EQ(back->runTimeMs, 0);
}

// A line is what Qt's JSON writer makes of the record (compact, keys in order), for texts that
// need escaping, times on the edges of days, months and leap years, and every number's sign.
TEST(RecentRunsLine, ALineIsTheRecordInCompactJson) {
    // QJsonObject sorts its keys, so the order of the list below does not matter; the encoder has
    // to produce the sorted order itself to match byte for byte.
    const auto reference = [](const recentruns::Run& run) {
        QJsonObject object{
            {QStringLiteral("started"),
             QDateTime::fromMSecsSinceEpoch(run.startedMs, Qt::UTC).toString(Qt::ISODateWithMs)},
            {QStringLiteral("script"), run.script},
            {QStringLiteral("arguments"), run.arguments},
            {QStringLiteral("argumentCount"), static_cast<qint64>(run.argumentCount)},
            {QStringLiteral("socket"), static_cast<qint64>(run.socket)},
            {QStringLiteral("end"), run.end},
            {QStringLiteral("code"), static_cast<qint64>(run.code)},
            {QStringLiteral("runTimeMs"), static_cast<qint64>(run.runTimeMs)},
        };
        // The start error is in the line only when there is one, and signalled only when it is
        // true; for other runs the keys are absent rather than empty or false.
        if (!run.startError.isEmpty()) {
            object.insert(QStringLiteral("startError"), run.startError);
        }
        if (run.signalled) {
            object.insert(QStringLiteral("signalled"), true);
        }
        return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    };
    struct Case {
        int64_t startedMs;
        const char* script;
        const char* arguments;
        int64_t numbers;  // the argument count, socket, code and run time take it, or its negative
        const char* end;
        const char* startError;
    };
    // The times are the last millisecond of 29 February 2000, the same of 29 February 2024, the
    // first of 2100 and the last of 9999, besides the epoch and kNow. The numbers reach the 64-bit
    // maximum and its negative, but not the minimum, because each is also negated below and the
    // minimum has no positive counterpart.
    const Case cases[] = {
        {kNow, "/home/me/Scripts/lights.scpt", "(\"on\")", 1, "exited", ""},
        {0, "/s/quote \" and \\ back", "(\"a\\b\", \"\tc\")", -1, "killed", ""},
        {951'868'799'999, "/s/\x01\x1f\x7f\b\f\n\r.scpt", "()", 0, "not started",
         "No such file or directory"},
        {1'709'251'199'999, "/home/me/Skripte/Tür \"auf\" — ✓.scpt", "(\"ü\")",
         9'223'372'036'854'775'807LL, "still running", ""},
        {4'102'444'800'000, "/s/a.scpt", "(\"\")", -9'223'372'036'854'775'807LL, "exited",
         "Permission \"denied\"\n"},
        {253'402'300'799'999, "/s/last.scpt", "()", 42, "exited", ""},
    };
    for (const Case& c : cases) {
        recentruns::Run run;
        run.startedMs = c.startedMs;
        run.script = QString::fromUtf8(c.script);
        run.arguments = QString::fromUtf8(c.arguments);
        run.argumentCount = c.numbers;
        run.socket = -c.numbers;
        run.end = QString::fromUtf8(c.end);
        run.code = c.numbers;
        run.startError = QString::fromUtf8(c.startError);
        run.runTimeMs = -c.numbers;
        // A run stopped by a signal says so.
        run.signalled = run.end == QStringLiteral("killed");
        EXPECT_EQ(recentruns::encode(run), reference(run)) << c.script;
    }
}

// Both texts are longer than their limits: the script takes 10008 bytes in UTF-8, since each ä
// takes two, and the arguments take 2004, one for each character.
TEST(RecentRunsLine, LongTextsAreCutAtACharacterAndMarked) {
    recentruns::Run run;
    run.script = QStringLiteral("/s/") + QString(5000, u'ä') + QStringLiteral(".scpt");
    run.arguments = QStringLiteral("(\"") + QString(2000, u'x') + QStringLiteral("\")");
    run.end = QStringLiteral("exited");
    const auto back = recentruns::decode(recentruns::encode(run));
    ASSERT_TRUE(back);
    // The limit counts UTF-8 bytes, not characters, and includes the three bytes of the ellipsis
    // that marks the cut.
    EXPECT_LE(back->script.toUtf8().size(), recentruns::kLongestScript);
    // The cut may fall a little short of the limit, because half of a two-byte ä must not be kept;
    // the 8 bytes of slack still catch a cut that throws away much more than it has to.
    EXPECT_GT(back->script.toUtf8().size(), recentruns::kLongestScript - 8);
    EXPECT_TRUE(back->script.endsWith(QStringLiteral("ää…")));
    // With one-byte characters each position is a character boundary, so here the cut has to fill
    // the limit exactly.
    EXPECT_EQ(back->arguments.toUtf8().size(), recentruns::kLongestArguments);
    EXPECT_TRUE(back->arguments.startsWith(QStringLiteral("(\"xxx")));
    EXPECT_TRUE(back->arguments.endsWith(QStringLiteral("x…")));
}

TEST(RecentRunsLine, WhatIsNotAWholeRecordIsNoRecord) {
    recentruns::Run run;
    run.startedMs = kNow;
    run.script = QStringLiteral("/s/a.scpt");
    run.end = QStringLiteral("exited");
    const QByteArray line = recentruns::encode(run);
    // In order: a line torn in half, a block of zeros, an empty line, JSON that is no object, then
    // objects without a start, without a script and with a start that is no time.
    const QByteArray rows[] = {
        line.first(line.size() / 2),
        QByteArray(40, '\0'),
        "",
        "[]",
        "{\"script\":\"/s/a.scpt\",\"end\":\"exited\",\"runTimeMs\":1}",  // no start
        "{\"started\":\"2025-06-15T15:06:40.000Z\",\"end\":\"exited\",\"runTimeMs\":1}",
        "{\"started\":\"yesterday\",\"script\":\"/s\",\"end\":\"exited\",\"runTimeMs\":1}",
    };
    for (const QByteArray& row : rows) {
        EXPECT_FALSE(recentruns::decode(row)) << row.toStdString();
    }
    // A later version's fields are left alone.
    QByteArray newer = line;
    // This replaces every opening brace, which is just the first one, since the record's texts
    // hold none. The doubled backslashes put JSON escapes into the value, so the record remains
    // one line.
    newer.replace("{", "{\"output\":\"line 1\\nline 2\",");
    EXPECT_TRUE(recentruns::decode(newer));
}

// A record file that fails when told, with its content in memory.
class MemoryRecordFile final : public platform::RecordFile {
public:
    QString path() const override { return QStringLiteral("/memory/recent-runs.jsonl"); }
    // The content is handed over even when the read fails, so a caller has to go by the status and
    // not by whether it got bytes.
    platform::Status read(QByteArray& into) override {
        into = content;
        return fails ? platform::Status::failure(QStringLiteral("disk on fire"))
                     : platform::Status::success();
    }
    // A failing append leaves the content untouched; this file does not imitate a write that stops
    // halfway.
    platform::Status append(QByteArrayView lines) override {
        if (fails) {
            return platform::Status::failure(QStringLiteral("disk on fire"));
        }
        content.append(lines);
        return platform::Status::success();
    }
    platform::Status replace(QByteArrayView whole) override {
        if (fails) {
            return platform::Status::failure(QStringLiteral("disk on fire"));
        }
        content = whole.toByteArray();
        // Counted only after a successful replacement, so a refused attempt to compact does not
        // show up in the number.
        ++replacements;
        return platform::Status::success();
    }
    // Succeeds even while fails is set: the flag governs reading, appending and replacing only.
    platform::Status keepOpenForAppends() override { return platform::Status::success(); }
    QByteArray content;
    bool fails = false;
    int replacements = 0;
};

// One way for a run to end and what the record must say of it. The start error defaults to empty,
// so rows for runs that did start can leave it out.
struct EndRow {
    platform::ProcessEnd end;
    const char* recordedEnd;
    int64_t code;
    QString startError{};
};

class RecordedEnds : public ::testing::TestWithParam<EndRow> {};

// The history gets the run only when it has ended, so it has to work out the start from the clock
// and the run time.
TEST_P(RecordedEnds, EachRunIsOneLineWithWhenItStartedAndHowItEnded) {
    MemoryRecordFile file;
    testing::RecordingLog log;
    // The clock stands still, which makes the expected start exact.
    RunHistory history(file, log, [] { return kNow; });
    history.runEnded({"/s/lights.scpt", "(\"on\")", 1, -1, GetParam().end, GetParam().startError});
    const auto runs = recordsIn(file.content);
    ASSERT_EQ(runs.size(), 1u);
    // The clock gives the moment of the end. For the row of 1500 ms the start must be
    // 1'749'999'998'500, which is kNow less 1500.
    EXPECT_EQ(runs[0].startedMs, kNow - GetParam().end.runTime.count());
    EXPECT_EQ(runs[0].script, QStringLiteral("/s/lights.scpt"));
    EXPECT_EQ(runs[0].arguments, QStringLiteral("(\"on\")"));
    EXPECT_EQ(runs[0].argumentCount, 1);
    EXPECT_EQ(runs[0].socket, -1);
    EXPECT_EQ(runs[0].end, QLatin1String(GetParam().recordedEnd));
    EXPECT_EQ(runs[0].code, GetParam().code);
    EXPECT_EQ(runs[0].startError, GetParam().startError);
    EXPECT_EQ(runs[0].runTimeMs, GetParam().end.runTime.count());
    EXPECT_TRUE(log.lines.isEmpty());
}

// The last row has the same kind and code as the first; only its start error makes it "not
// started". The error therefore has to be looked at before the kind of end.
INSTANTIATE_TEST_SUITE_P(
    Ends, RecordedEnds,
    ::testing::Values(
        EndRow{{Kind::Exited, 0, 40ms}, "exited", 0},
        EndRow{{Kind::Exited, 3, 1500ms}, "exited", 3},
        EndRow{{Kind::KilledBySignal, 9, 2051ms}, "killed", 9},
        EndRow{{Kind::StillRunning, 0, 61234ms}, "still running", 0},
        EndRow{{Kind::Exited, 0, 0ms}, "not started", 0, QStringLiteral("No such file")}));

class RunHistoryFileTest : public ::testing::Test {
protected:
    // Reads the disk directly rather than through the record file under test. A file that cannot
    // be opened gives an empty array, the same as an empty file.
    QByteArray contents() const {
        QFile raw(path);
        return raw.open(QIODevice::ReadOnly) ? raw.readAll() : QByteArray();
    }

    // A run with arguments of `argumentBytes` bytes, ended with status `number` % 256.
    void run(RunHistory& history, int number, qsizetype argumentBytes = 8) {
        const QByteArray script = "/s/run-" + QByteArray::number(number) + ".scpt";
        const QByteArray arguments = "(\"" + QByteArray(argumentBytes, 'a') + "\")";
        // The remainder keeps the status within 0 to 255, the range of a process's exit status,
        // however high the run's number goes.
        history.runEnded({script, arguments, 1, -1, {Kind::Exited, number % 256, 5ms}});
    }

    // The order of these members matters: the path is built from the folder and the file from the
    // path, and in reverse order the folder is removed last.
    QTemporaryDir dir;
    // The fixture does not create the subfolder pellora; only the temporary folder above it exists
    // at first.
    const QString path = dir.path() + QStringLiteral("/pellora/recent-runs.jsonl");
    platform::PosixRecordFile file{path};
    testing::RecordingLog log;
    int64_t now = kNow;
    // Each reading is one millisecond after the last. As all runs here take 5 ms and each reads
    // the clock once, the starts of successive runs differ by exactly 1, and a gap shows a lost
    // run. The clock belongs to the fixture, so it goes on across a restart of the history.
    std::function<int64_t()> clock = [this] { return now++; };
};

// Runs of every length: the file never holds more than its bounds, and the newest runs are
// always in it, the last 500 of them when their lines are of usual length.
TEST_F(RunHistoryFileTest, TheFileNeverGrowsPastItsBoundsAndKeepsTheNewestRuns) {
    RunHistory history(file, log, clock);
    qint64 largest = 0;
    qsizetype mostLines = 0;
    for (int number = 0; number < 3000; ++number) {
        // Usual runs, then a stretch of runs with the longest arguments kept, then usual again.
        const bool long_ = number >= 1200 && number < 1800;
        // The 5000 bytes are beyond what a record keeps of its arguments, so the lines in this
        // stretch are cut to the limit and the bound on bytes comes into play, not only the bound
        // on runs.
        run(history, number, long_ ? 5000 : 8);
        const qint64 size = QFileInfo(path).size();
        largest = std::max(largest, size);
        // Checked after each run rather than at the end, because the file may not pass its bound
        // even for a moment between an append and the compaction that follows.
        ASSERT_LE(size, RunHistory::kMostBytes) << "after run " << number;
        // The history keeps its own count of bytes. If it drifted from the real size, later
        // decisions on when to compact would rest on a wrong number.
        ASSERT_EQ(history.bytesInFile(), size);
        ASSERT_LE(history.runsInFile(), RunHistory::kMostRunsInFile);
        mostLines = std::max(mostLines, history.runsInFile());
        // Reading and decoding the whole file is slow, so it is done after every 50th run only:
        // numbers 49, 99 and so on up to 2999.
        if (number % 50 != 49) {
            continue;
        }
        const QByteArray content = contents();
        ASSERT_EQ(history.runsInFile(), content.count('\n'));
        const auto runs = recordsIn(content);
        // The newest run has to be there even when its own arrival caused a compaction.
        ASSERT_EQ(runs.back().script, QStringLiteral("/s/run-%1.scpt").arg(number));
        // The long runs end at 1799, so from here on the newest kKeptRuns are all of usual length.
        // Earlier the bound on bytes may leave room for fewer.
        if (number >= 1800 + RunHistory::kKeptRuns) {
            ASSERT_GE(runs.size(), static_cast<std::size_t>(RunHistory::kKeptRuns));
        }
    }
    EXPECT_LE(mostLines, RunHistory::kMostRunsInFile);
    // Equality shows that the bound was reached. Without it the checks above would also pass for a
    // history that cut the file far too early.
    EXPECT_EQ(mostLines, RunHistory::kMostRunsInFile);  // it did fill up, and was compacted
    // The same for bytes: the long runs did bring the file past half its bound.
    EXPECT_GT(largest, RunHistory::kMostBytes / 2);
    // In order, oldest first, with none lost in between.
    const auto runs = recordsIn(contents());
    // Runs may be dropped only from the front, so what is left has to be an unbroken sequence of
    // starts one millisecond apart.
    for (std::size_t i = 1; i < runs.size(); ++i) {
        ASSERT_EQ(runs[i].startedMs, runs[i - 1].startedMs + 1);
    }
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join(u'\n').toStdString();
}

// The inner scope ends the first history, so the second can know of the 900 runs only from the
// file. If it began counting at zero, it would let the file grow past its bound.
TEST_F(RunHistoryFileTest, ARestartedServiceGoesOnWithinTheSameBounds) {
    {
        RunHistory history(file, log, clock);
        for (int number = 0; number < 900; ++number) {
            run(history, number);
        }
    }
    RunHistory again(file, log, clock);
    EXPECT_EQ(again.runsInFile(), 900);
    for (int number = 900; number < 1200; ++number) {
        run(again, number);
        // Counts the lines on disk rather than asking the history, whose own count is what a
        // restart might get wrong.
        ASSERT_LE(contents().count('\n'), RunHistory::kMostRunsInFile);
    }
    const auto runs = recordsIn(contents());
    // The file must end with run 1199 and hold an unbroken stretch before it, so its size gives
    // its first run: with 700 records left, that is run 500.
    EXPECT_EQ(runs.front().script, QStringLiteral("/s/run-%1.scpt").arg(1200 - runs.size()));
    EXPECT_EQ(runs.back().script, QStringLiteral("/s/run-1199.scpt"));
}

TEST_F(RunHistoryFileTest, ALineLeftHalfWrittenIsDroppedWhenTheServiceStarts) {
    {
        RunHistory history(file, log, clock);
        for (int number = 0; number < 3; ++number) {
            run(history, number);
        }
    }
    QByteArray content = contents();
    // A crash in the middle of the fourth line, and a line of zeros a file system left.
    content.append(QByteArray(30, '\0') + '\n');
    // Half of the first line, without a newline, stands in for the fourth.
    content.append(content.first(content.indexOf('\n') / 2));
    ASSERT_TRUE(file.replace(content).ok());

    // The repair has to happen before the first append, since a new record would otherwise
    // continue the half line and both would be unreadable.
    RunHistory history(file, log, clock);
    run(history, 3);
    const QByteArray now = contents();
    // Four newlines are the three whole records and the new one. The line of zeros ended in a
    // newline too, so it has to be gone as well.
    EXPECT_EQ(now.count('\n'), 4);
    const auto runs = recordsIn(now);
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[3].script, QStringLiteral("/s/run-3.scpt"));
}

// What another program put into the file while the service ran is no record of its runs: the
// compaction keeps records only, whoever wrote the lines around them.
TEST_F(RunHistoryFileTest, LinesAddedBehindTheServicesBackAreNotKeptByTheCompaction) {
    RunHistory history(file, log, clock);
    for (int number = 0; number < 600; ++number) {
        run(history, number);
    }
    QFile other(path);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly | QIODevice::Append));
    // Two lines that are no records: plain text, and JSON that breaks off inside a string. Both
    // end in a newline, so the service's next record still starts on its own line.
    other.write("not a record\n{\"script\": \"half\n");
    other.close();
    // Until the compaction, and one past it.
    for (int number = 600; history.runsInFile() >= 600; ++number) {
        run(history, number);
    }
    const QByteArray content = contents();
    // recordsIn skips what it cannot decode, so equal numbers mean that each line left is a
    // record.
    EXPECT_EQ(static_cast<qsizetype>(recordsIn(content).size()), content.count('\n'));
    EXPECT_FALSE(content.contains("not a record"));
    EXPECT_FALSE(content.contains("half"));
}

TEST(RunHistory, AFileThatCannotBeWrittenIsOneLineAndNoRunGrowsItPastItsBounds) {
    MemoryRecordFile file;
    testing::RecordingLog log;
    int64_t now = kNow;
    RunHistory history(file, log, [&now] { return now++; });
    // Each call is a run of 1 ms that exited with 0; the script's name alone tells the records
    // apart.
    const auto ended = [&history](const QByteArray& script) {
        history.runEnded({script, "()", 0, 1, {Kind::Exited, 0, 1ms}});
    };
    ended("/s/one.scpt");
    file.fails = true;
    // Five lost runs in a row may yield one message only, so a full disk does not fill the log as
    // well.
    for (int i = 0; i < 5; ++i) {
        ended("/s/lost.scpt");
    }
    EXPECT_EQ(log.take(),
              (QStringList{QStringLiteral("Cannot write the recent runs file "
                                          "/memory/recent-runs.jsonl: disk on fire; runs are not "
                                          "added to it until it can be written.")}));
    file.fails = false;
    ended("/s/two.scpt");
    // Two records, not seven: the runs that ended while the file failed are not kept back and
    // added later.
    const auto runs = recordsIn(file.content);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].script, QStringLiteral("/s/two.scpt"));
    // Failing again after it worked is told again.
    file.fails = true;
    ended("/s/lost.scpt");
    EXPECT_EQ(log.take().size(), 1);

    // Full and unreadable: nothing is added rather than passing the bounds.
    file.fails = false;
    // The strict comparison stops the loop with the file exactly at its bound, the last state
    // before a further run would call for a compaction.
    while (file.content.count('\n') < RunHistory::kMostRunsInFile) {
        ended("/s/many.scpt");
    }
    ASSERT_EQ(file.content.count('\n'), RunHistory::kMostRunsInFile);
    file.fails = true;
    // Making room needs a read and a replacement, and both fail now. The run has to be given up,
    // because adding it without making room would pass the bound.
    ended("/s/over.scpt");
    file.fails = false;
    EXPECT_EQ(file.content.count('\n'), RunHistory::kMostRunsInFile);
    // No replacement succeeded at any point, so filling the file exactly to its bound did not
    // cause a compaction, and the run beyond it did not rewrite the file.
    EXPECT_EQ(file.replacements, 0);
}

}  // namespace
}  // namespace pellora::server
