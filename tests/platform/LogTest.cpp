#include "platform/Log.h"

#include <gtest/gtest.h>

namespace pellora::platform {
namespace {

TEST(SystemLog, LineCarriesDateTimeNameIdsAndTheTextUninterpreted) {
    const QByteArray line = SystemLog::formatLine(QStringLiteral("pellora-server"),
                                                  QStringLiteral("2026-12-18 10:20:30.123"), 42, 43,
                                                  QStringLiteral("100% done %s %@ %d"));
    EXPECT_EQ(line,
              QByteArray("2026-12-18 10:20:30.123 pellora-server[42:43] 100% done %s %@ %d\n"));
}

}  // namespace
}  // namespace pellora::platform
