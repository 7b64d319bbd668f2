/*
 * Runs parseArgumentRow() over a table of texts and compares the whole result, so that no row at
 * all (nullopt) and a row of empty arguments stay apart. The table also pins where a row ends
 * early: at a line break outside quotes, or at a quote out of place, with what was read before it
 * kept.
 */
#include "server/commands/ArgumentParser.h"

#include <gtest/gtest.h>

namespace pellora::server {
namespace {

struct RowCase {
    // Becomes part of the test's name, for which GoogleTest takes letters, digits and underscores
    // only.
    const char* name;
    QByteArray text;
    std::optional<QByteArrayList> row;
};

class ArgumentRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(ArgumentRows, SplitsAsTheGrammarSays) {
    EXPECT_EQ(parseArgumentRow(GetParam().text), GetParam().row);
}

// In four quotes the outer two enclose and the inner two stand for one, which gives a single
// argument of one quote.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ArgumentRows,
    ::testing::Values(RowCase{"Empty", "", std::nullopt},
                      RowCase{"StartsWithLineBreak", "\na b", std::nullopt},
                      RowCase{"Words", "a b c", QByteArrayList{"a", "b", "c"}},
                      RowCase{"LeadingSpaceGivesEmptyFirst", " a", QByteArrayList{"", "a"}},
                      RowCase{"TwoSpacesEncloseEmpty", "a  b", QByteArrayList{"a", "", "b"}},
                      RowCase{"LineBreakInsideQuotesBelongs", "\"a\nb\" c",
                              QByteArrayList{"a\nb", "c"}},
                      RowCase{"LineBreakOutsideQuotesEndsRow", "a\nb c", QByteArrayList{"a"}},
                      RowCase{"EmptyQuoted", "\"\" x", QByteArrayList{"", "x"}},
                      RowCase{"OnlyDoubledQuote", "\"\"\"\"", QByteArrayList{"\""}},
                      RowCase{"UnclosedQuote", "a \"b", QByteArrayList{"a", ""}},
                      RowCase{"QuoteInsideUnquoted", "ab\"cd ef", QByteArrayList{"ab"}},
                      RowCase{"CharacterAfterClosingQuote", "\"a\"b c", QByteArrayList{"a"}},
                      RowCase{"TabIsNoSeparator", "a\tb", QByteArrayList{"a\tb"}}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellora::server
