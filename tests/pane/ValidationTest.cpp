/*
 * Checks how typed text becomes a port or a host address and which values pass, mostly with tables
 * of cases fed to one test body each. Ports are first read as integers and the reading is then
 * judged; hosts are judged as text. Two judges are compared throughout, the live check
 * isCanonical() and the fuller checks, and the functions in the entry namespace have to agree with
 * the live check. The last tests pin down the number and white space rules on which the readings
 * rest.
 */
#include "pane/Validation.h"

#include <gtest/gtest.h>

#include <QVariant>

namespace pellora::pane {
namespace {

// One typed text, the integer it is read as, and whether that integer passes both port checks.
struct PortCase {
    const char* entry;
    int32_t reading;
    bool valid;
};

class PortEntry : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortEntry, ReadsAndJudgesLikeBothChecks) {
    const PortCase& c = GetParam();
    // The text itself is not judged here, so trailing junk does not make a port invalid: "80abc"
    // reads as 80 and passes.
    const int32_t reading = readInteger(QString::fromUtf8(c.entry));
    EXPECT_EQ(reading, c.reading);
    // The live check judges the reading as a number, the full check as a port.
    EXPECT_EQ(isCanonical(QVariant::fromValue(reading)), c.valid);
    EXPECT_EQ(portIsProper(reading), c.valid);
}

// The valid range is 0 to 65535, with a case on each side of both ends. Text without a leading
// number, the empty text included, reads as 0 and so passes. Numbers beyond 32 bits stop at the
// nearest limit instead of wrapping round, which could turn them into valid ports: 99999999999
// reads as 2147483647. The lowest limit is written as a subtraction because 2147483648 does not
// fit an int.
INSTANTIATE_TEST_SUITE_P(Table, PortEntry,
                         ::testing::Values(PortCase{"0", 0, true}, PortCase{"65535", 65535, true},
                                           PortCase{"65536", 65536, false},
                                           PortCase{"-1", -1, false}, PortCase{"", 0, true},
                                           PortCase{"80abc", 80, true}, PortCase{"abc", 0, true},
                                           PortCase{"99999999999", 2147483647, false},
                                           PortCase{"-99999999999", -2147483647 - 1, false},
                                           PortCase{"\t +7016", 7016, true}));

// The live and the full rule differ for hosts, so each has its own expected result.
struct HostCase {
    const char* entry;
    bool live;
    bool full;
};

class HostEntry : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostEntry, LiveAndFullRules) {
    const HostCase& c = GetParam();
    const QString entry = QString::fromUtf8(c.entry);
    // The variant has to hold a string: the same function judges a number as a port.
    EXPECT_EQ(isCanonical(QVariant(entry)), c.live) << "live rule";
    EXPECT_EQ(ipAddressIsProper(entry), c.full) << "full rule";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostEntry,
    ::testing::Values(HostCase{"1.2.3.4", true, true}, HostCase{"127.1.2.254", true, true},
                      HostCase{"127.1.2.255", false, true},
                      HostCase{"255.255.255.255", false, true},
                      // Dotted quads of no single computer: this computer's wildcard and the
                      // rest of 0/8, multicast, reserved.
                      HostCase{"0.0.0.0", false, true}, HostCase{"000.000.000.000", false, true},
                      HostCase{"0.1.2.3", false, true}, HostCase{"224.0.0.1", false, true},
                      HostCase{"239.254.254.254", false, true}, HostCase{"240.0.0.1", false, true},
                      HostCase{"254.1.2.3", false, true}, HostCase{"1.0.0.0", true, true},
                      HostCase{"223.254.254.254", true, true}, HostCase{"127.0.0.1", true, true},
                      HostCase{" 127.1.2.3 ", true, true}, HostCase{"127. 1.2.3", true, true},
                      HostCase{"127.001.002.003", true, true},
                      HostCase{"127.100.100.1000", false, false}, HostCase{"127.1.2", false, false},
                      HostCase{"127.1.2.3.4", false, true}, HostCase{"127.1.2.", false, false},
                      HostCase{"127..2.3", false, false}, HostCase{"a.b.c.d", false, false},
                      HostCase{"127.1.2.-1", false, false}, HostCase{"", false, false},
                      HostCase{"+7.1.2.3", true, true}, HostCase{"corvane.local", false, false}));

struct CanonicalCase {
    const char* text;
    const char* canonical;  // the text itself when it is no address by the rule
};

class CanonicalHost : public ::testing::TestWithParam<CanonicalCase> {};

// The one reading both programs give an address: the pane when it saves, the service when it
// reads the settings for the link and the listener.
TEST_P(CanonicalHost, IsTheDottedQuadOfTheDecimalReadingOrTheTextUnchanged) {
    const CanonicalCase& c = GetParam();
    const QString text = QString::fromUtf8(c.text);
    const QString canonical = entry::canonicalHost(text);
    EXPECT_EQ(canonical, QString::fromUtf8(c.canonical));
    // Holds for each case, valid or not, so the two programs cannot drift apart on what a host is.
    EXPECT_EQ(entry::isHostAddress(text), isCanonical(QVariant(text)));
    if (entry::isDottedQuad(text)) {
        // Canonical texts are valid, their own canonical form, and plain decimal quads.
        EXPECT_EQ(entry::canonicalHost(canonical), canonical);
        // Rewriting must not change the verdict, or an address could be refused when typed and
        // accepted once saved.
        EXPECT_EQ(isCanonical(QVariant(canonical)), entry::isHostAddress(text));
    } else {
        EXPECT_EQ(canonical, text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalHost,
    ::testing::Values(
        CanonicalCase{"127.1.2.3", "127.1.2.3"}, CanonicalCase{"127.001.002.003", "127.1.2.3"},
        CanonicalCase{"127.000.000.010", "127.0.0.10"}, CanonicalCase{"000.0.00.0", "0.0.0.0"},
        CanonicalCase{" 127.1.2.3 ", "127.1.2.3"}, CanonicalCase{"\t127. 1.2.3\u00a0", "127.1.2.3"},
        CanonicalCase{"+1.+2.+3.+4", "1.2.3.4"}, CanonicalCase{"1e2.1.1.1", "1.1.1.1"},
        CanonicalCase{"127.1.2.254", "127.1.2.254"}, CanonicalCase{"127.1.2.255", "127.1.2.255"},
        CanonicalCase{"127.1.2.-1", "127.1.2.-1"}, CanonicalCase{"127.1.2", "127.1.2"},
        CanonicalCase{"127.1.2.3.4", "127.1.2.3.4"}, CanonicalCase{"127..2.3", "127..2.3"},
        CanonicalCase{"127.100.100.1000", "127.100.100.1000"},
        CanonicalCase{"corvane.local", "corvane.local"}, CanonicalCase{"", ""}));

struct NonUnicastCase {
    const char* text;
    bool nonUnicast;
};

class NonUnicastAddress : public ::testing::TestWithParam<NonUnicastCase> {};

// Read as the system reads an address for a connection, short and octal forms included.
TEST_P(NonUnicastAddress, NamesNoSingleComputer) {
    const NonUnicastCase& c = GetParam();
    EXPECT_EQ(entry::isNonUnicastAddress(QString::fromUtf8(c.text)), c.nonUnicast);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NonUnicastAddress,
    ::testing::Values(NonUnicastCase{"0.0.0.0", true}, NonUnicastCase{" 0.0.0.0\t", true},
                      NonUnicastCase{"0", true}, NonUnicastCase{"0x0", true},
                      NonUnicastCase{"0.255.255.255", true}, NonUnicastCase{"224.0.0.1", true},
                      NonUnicastCase{"239.255.255.255", true}, NonUnicastCase{"240.0.0.0", true},
                      NonUnicastCase{"255.255.255.255", true}, NonUnicastCase{"4294967295", true},
                      NonUnicastCase{"0340.0.0.1", true}, NonUnicastCase{"1.0.0.0", false},
                      NonUnicastCase{"127.1", false}, NonUnicastCase{"192.168.1.200", false},
                      NonUnicastCase{"223.255.255.255", false}, NonUnicastCase{"10.1.2.255", false},
                      NonUnicastCase{"corvane.local", false}, NonUnicastCase{"", false},
                      NonUnicastCase{"::", false}));

TEST(LiveRule, JudgesNumbersAsPortsAndEverythingElseAsInvalid) {
    EXPECT_TRUE(isCanonical(QVariant(65535)));
    EXPECT_FALSE(isCanonical(QVariant(65536)));
    // An empty variant is neither a number nor a text.
    EXPECT_FALSE(isCanonical(QVariant()));
    // The address in the list would pass by itself; it is the list type that is refused.
    EXPECT_FALSE(isCanonical(QVariant(QStringList{QStringLiteral("1.2.3.4")})));
}

TEST(IsNumeric, AcceptsADecimalNumberWithOptionalExponentBetweenSpaces) {
    EXPECT_TRUE(isNumeric(QStringLiteral("12")));
    EXPECT_TRUE(isNumeric(QStringLiteral(" \t-12 ")));
    // Line ends count as surrounding space here, unlike in trimString() and readInteger().
    EXPECT_TRUE(isNumeric(QStringLiteral("\n1e5\r\n")));
    EXPECT_TRUE(isNumeric(QStringLiteral("2E-3")));
    EXPECT_FALSE(isNumeric(QStringLiteral("")));
    EXPECT_FALSE(isNumeric(QStringLiteral("+")));
    // An exponent sign needs digits after it.
    EXPECT_FALSE(isNumeric(QStringLiteral("1e")));
    EXPECT_FALSE(isNumeric(QStringLiteral("12a")));
    EXPECT_FALSE(isNumeric(QStringLiteral("1 2")));
}

TEST(TrimString, RemovesTabsAndSpaceSeparatorsButNotLineEnds) {
    // The space between x and y stays: only the ends are trimmed.
    EXPECT_EQ(trimString(QStringLiteral("\t\u00a0 x y\u3000 ")), QStringLiteral("x y"));
    EXPECT_EQ(trimString(QStringLiteral("\nx\n")), QStringLiteral("\nx\n"));
}

TEST(IntegerReading, SkipsOnlyWhiteSpaceBeforeTheNumber) {
    // The escape takes exactly four hex digits, so this is a no-break space followed by 42.
    EXPECT_EQ(readInteger(QStringLiteral("\u00a042")), 42);
    // A line end is not skipped, so no number is found and the reading is 0.
    EXPECT_EQ(readInteger(QStringLiteral("\n42")), 0);
    // The digits have to follow the sign directly.
    EXPECT_EQ(readInteger(QStringLiteral("- 42")), 0);
}

}  // namespace
}  // namespace pellora::pane
