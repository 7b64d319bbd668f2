/*
 * Checks that an environment made from a list of entries gives them back as a list, as a
 * null-ended block of C strings and by name, and that one copied from the process doesn't follow
 * later changes. Duplicate names stay in the list and the block, while a lookup takes the first.
 */
#include "platform/ProcessEnvironment.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace pellora::platform {
namespace {

TEST(ProcessEnvironment, KeepsItsEntriesInOrderAsExecTakesThem) {
    // PATH stands twice on purpose: both entries must survive in their places.
    const QByteArrayList given{"PATH=/usr/bin", "EMPTY=", "LANG=de_DE.UTF-8", "PATH=/second"};
    const auto environment = ProcessEnvironment::fromEntries(given);
    EXPECT_EQ(environment->entries(), given);
    char* const* block = environment->block();
    for (const QByteArray& entry : given) {
        ASSERT_NE(*block, nullptr);
        EXPECT_STREQ(*block++, entry.constData());
    }
    EXPECT_EQ(*block, nullptr);
}

TEST(ProcessEnvironment, AnEmptyOneHasOnlyTheEnd) {
    const auto environment = ProcessEnvironment::fromEntries({});
    EXPECT_EQ(environment->block()[0], nullptr);
    EXPECT_TRUE(environment->entries().isEmpty());
}

struct ValueCase {
    const char* name;
    std::optional<QByteArray> value;
};

class Values : public ::testing::TestWithParam<ValueCase> {};

// A name matches a whole name only; the first entry of a name counts, as getenv finds it.
TEST_P(Values, AreFoundByTheirWholeName) {
    const auto environment =
        ProcessEnvironment::fromEntries({"PATHS=x", "PATH=/usr/bin", "PATH=/second", "EMPTY="});
    EXPECT_EQ(environment->value(GetParam().name), GetParam().value);
}

// PAT is only the start of PATH and must find nothing, and PATHS, though it comes first, is not
// taken for PATH. EMPTY has an empty value, which differs from HOME's missing one.
INSTANTIATE_TEST_SUITE_P(ProcessEnvironment, Values,
                         ::testing::Values(ValueCase{"PATH", QByteArray("/usr/bin")},
                                           ValueCase{"PATHS", QByteArray("x")},
                                           ValueCase{"PAT", std::nullopt},
                                           ValueCase{"EMPTY", QByteArray("")},
                                           ValueCase{"HOME", std::nullopt}));

// A copy of the process's environment stays as it was taken when the process changes its own.
TEST(ProcessEnvironment, OfThisProcessIsASnapshot) {
    ASSERT_EQ(setenv("PELLORA_SNAPSHOT", "before", 1), 0);
    const auto environment = ProcessEnvironment::ofThisProcess();
    ASSERT_EQ(setenv("PELLORA_SNAPSHOT", "after", 1), 0);
    unsetenv("PELLORA_SNAPSHOT");
    EXPECT_EQ(environment->value("PELLORA_SNAPSHOT"), QByteArray("before"));
    // PATH has to be set where the tests run, or the lookup gives no value and this fails.
    EXPECT_EQ(environment->value("PATH"), QByteArray(getenv("PATH")));
}

}  // namespace
}  // namespace pellora::platform
