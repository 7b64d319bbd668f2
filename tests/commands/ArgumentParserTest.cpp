#include "server/commands/ArgumentParser.h"

#include <gtest/gtest.h>

namespace pellora::server {
namespace {

struct RowCase {
    const char* name;
    QString text;
    std::optional<QStringList> row;
};

class ArgumentRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(ArgumentRows, SplitsAsTheGrammarSays) {
    EXPECT_EQ(parseArgumentRow(GetParam().text), GetParam().row);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, ArgumentRows,
    ::testing::Values(RowCase{"Empty", "", std::nullopt},
                      RowCase{"StartsWithLineBreak", "\na b", std::nullopt},
                      RowCase{"Words", "a b c", QStringList{"a", "b", "c"}},
                      RowCase{"LeadingSpaceGivesEmptyFirst", " a", QStringList{"", "a"}},
                      RowCase{"TwoSpacesEncloseEmpty", "a  b", QStringList{"a", "", "b"}},
                      RowCase{"LineBreakInsideQuotesBelongs", "\"a\nb\" c",
                              QStringList{"a\nb", "c"}},
                      RowCase{"LineBreakOutsideQuotesEndsRow", "a\nb c", QStringList{"a"}},
                      RowCase{"EmptyQuoted", "\"\" x", QStringList{"", "x"}},
                      RowCase{"OnlyDoubledQuote", "\"\"\"\"", QStringList{"\""}},
                      RowCase{"UnclosedQuote", "a \"b", QStringList{"a", ""}},
                      RowCase{"QuoteInsideUnquoted", "ab\"cd ef", QStringList{"ab"}},
                      RowCase{"CharacterAfterClosingQuote", "\"a\"b c", QStringList{"a"}},
                      RowCase{"TabIsNoSeparator", "a\tb", QStringList{"a\tb"}}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellora::server
