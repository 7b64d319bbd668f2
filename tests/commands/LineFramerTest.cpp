/*
 * Exercises a framer that cuts a byte stream into lines, with reads and clock values fed in by
 * hand, so no socket or real waiting is involved. Bytes go in through take(), and takeLine() hands
 * back one finished line per call, terminator included, until it gives nullopt. The tests query
 * lineTooLong(), deadline() and heldBytes() between those calls, because the answers depend on
 * which lines have already been taken.
 */
#include "server/commands/LineFramer.h"

#include <gtest/gtest.h>

#include <vector>

namespace pellora::server {
namespace {

using namespace std::chrono_literals;
using platform::TimePoint;

const TimePoint kStart{std::chrono::seconds(100)};

LineFramer::Rules lineFeed(qsizetype maxLength = 1 << 20) {
    return {"\n", maxLength, std::nullopt, std::nullopt};
}

// The two durations are separate limits: 5 s for the first line, counted from construction, and 2
// s for each later one, counted from when the line before it was taken.
LineFramer::Rules corvane() {
    return {"\r\n", 1 << 20, 5s, 2s};
}

// Every line the framer holds now.
QList<QByteArray> takeAll(LineFramer& framer, TimePoint now = kStart) {
    QList<QByteArray> lines;
    // The loop also ends at an overlong line, so an empty result alone does not tell "nothing
    // finished yet" from "too long".
    while (std::optional<QByteArray> line = framer.takeLine(now)) {
        lines.append(*line);
    }
    return lines;
}

TEST(LineFramer, GivesExactlyTheBytesUpToEachTerminatorAndKeepsTheRest) {
    LineFramer framer(lineFeed(), kStart);
    framer.take("one\ntwo\nthr");
    EXPECT_EQ(takeAll(framer), (QList<QByteArray>{"one\n", "two\n"}));
    framer.take("ee\r\n");
    EXPECT_EQ(takeAll(framer), QList<QByteArray>{"three\r\n"});
    EXPECT_TRUE(takeAll(framer).isEmpty());
}

TEST(LineFramer, FindsATwoByteTerminatorSplitAcrossReads) {
    LineFramer framer(corvane(), kStart);
    framer.take("ab\r");
    EXPECT_TRUE(takeAll(framer).isEmpty());
    // The first byte completes the terminator begun in the previous read. The line feed between c
    // and d has no carriage return before it, so it stays inside the line.
    framer.take("\nc\nd\r");
    EXPECT_EQ(takeAll(framer), QList<QByteArray>{"ab\r\n"});
    framer.take("\n");
    EXPECT_EQ(takeAll(framer), QList<QByteArray>{"c\nd\r\n"});
}

struct LengthCase {
    const char* name;
    std::vector<QByteArray> reads;  // one after the other, each looked at on its own
    QByteArray line;                // the line given; none: the line is too long
};

class LineLength : public ::testing::TestWithParam<LengthCase> {};

// The limit is 10 bytes, terminator included, and it holds on every read: also for a line
// that comes whole, with its end, in one read.
TEST_P(LineLength, IsCheckedOnEveryRead) {
    const LengthCase& row = GetParam();
    LineFramer framer(lineFeed(10), kStart);
    bool tooLong = false;
    QList<QByteArray> lines;
    for (const QByteArray& bytes : row.reads) {
        framer.take(bytes);
        // Asked before the lines are taken and kept across reads, so a limit broken on one read
        // still counts after later ones.
        tooLong = tooLong || framer.lineTooLong();
        lines += takeAll(framer);
    }
    // Empty can stand for "too long" because a framed line holds at least its terminator.
    if (row.line.isEmpty()) {
        EXPECT_TRUE(tooLong);
        EXPECT_TRUE(lines.isEmpty());
        return;
    }
    EXPECT_FALSE(tooLong);
    EXPECT_EQ(lines, QList<QByteArray>{row.line});
}

// Ten bytes without an end already fail, since the line feed would make eleven, while nine can
// still be completed. With "\r\n" after nine, the carriage return counts as content, giving 9 + 2
// = 11.
INSTANTIATE_TEST_SUITE_P(
    Framer, LineLength,
    ::testing::Values(LengthCase{"TenWithItsEnd", {"123456789\n"}, "123456789\n"},
                      LengthCase{"ElevenWithItsEndInOneRead", {"1234567890\n"}, {}},
                      LengthCase{"ElevenWithItsEndAndMoreInOneRead", {"1234567890\nx\n"}, {}},
                      LengthCase{"TenWithoutItsEndYet", {"1234567890"}, {}},
                      LengthCase{"NineThenItsEnd", {"123456789", "\n"}, "123456789\n"},
                      LengthCase{"TenThenItsEnd", {"1234567890", "\n"}, {}},
                      LengthCase{"NineThenTheTwoByteEndOfAnother", {"123456789", "\r\n"}, {}}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

TEST(LineFramer, ALineTooLongComesAfterTheLinesBeforeItAndStopsTheLines) {
    LineFramer framer(lineFeed(10), kStart);
    framer.take("short\n" + QByteArray(20, 'x') + "\nlater\n");
    // Only the next line to be taken is judged, and "short\n" is 6 bytes. The 21-byte line behind
    // it shows once that one is gone, and then blocks "later\n" although it is complete.
    EXPECT_FALSE(framer.lineTooLong());
    EXPECT_EQ(framer.takeLine(kStart), QByteArray("short\n"));
    EXPECT_TRUE(framer.lineTooLong());
    EXPECT_EQ(framer.takeLine(kStart), std::nullopt);
}

TEST(LineFramer, TheFirstLineIsWaitedForFromTheStartAndEachNextFromTheLineBefore) {
    LineFramer framer(corvane(), kStart);
    EXPECT_EQ(framer.deadline(), kStart + 5s);
    // Bytes of a line do not move its limit.
    framer.take("a.scpt");
    EXPECT_EQ(framer.deadline(), kStart + 5s);
    framer.take("\r\nb.scpt\r\nc");
    EXPECT_EQ(framer.takeLine(kStart + 4s), QByteArray("a.scpt\r\n"));
    // Taken at 4 s, plus 2 s for the next line, gives 6 s; the line taken at 4.5 s then moves it
    // to 6.5 s.
    EXPECT_EQ(framer.deadline(), kStart + 6s);
    EXPECT_EQ(framer.takeLine(kStart + 4500ms), QByteArray("b.scpt\r\n"));
    EXPECT_EQ(framer.deadline(), kStart + 6500ms);
    framer.take(".scpt");
    // A call that yields no line must not restart the limit, or the deadline would become 7 s.
    EXPECT_EQ(framer.takeLine(kStart + 5s), std::nullopt);
    EXPECT_EQ(framer.deadline(), kStart + 6500ms);
}

TEST(LineFramer, WithoutATimeLimitThereIsNoDeadline) {
    LineFramer framer(lineFeed(), kStart);
    EXPECT_EQ(framer.deadline(), std::nullopt);
    framer.take("a\n");
    ASSERT_TRUE(framer.takeLine(kStart + 1h).has_value());
    EXPECT_EQ(framer.deadline(), std::nullopt);
}

TEST(LineFramer, HoldsMemoryOnlyForAnUnfinishedLine) {
    LineFramer framer(lineFeed(), kStart);
    EXPECT_EQ(framer.heldBytes(), 0);
    framer.take(QByteArray(1000, 'x'));
    EXPECT_GE(framer.heldBytes(), 1000);
    framer.take("\n");
    EXPECT_EQ(takeAll(framer).size(), 1);
    // Exactly zero: the buffer for the 1001 bytes must be given up once the line is taken, not
    // kept for reuse.
    EXPECT_EQ(framer.heldBytes(), 0);
}

}  // namespace
}  // namespace pellora::server
