#include "platform/Log.h"

#include <gtest/gtest.h>

namespace pellora::platform {
namespace {

TEST(SystemLog, LineCarriesDateTimeNameIdsAndTheTextUninterpreted) {
    const QByteArray line =
        SystemLog::formatLine("pellora-server", "2026-12-18 10:20:30.123", 42, 43,
                              QStringLiteral("100% done %s %@ %d").toUtf8());
    EXPECT_EQ(line,
              QByteArray("2026-12-18 10:20:30.123 pellora-server[42:43] 100% done %s %@ %d\n"));
}

std::tm localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

TEST(SystemLog, TimestampPadsEveryFieldToItsWidth) {
    struct Case {
        std::tm localTime;
        long milliseconds;
        const char* expected;
    };
    const Case cases[] = {
        {localTime(2026, 1, 2, 3, 4, 5), 7, "2026-01-02 03:04:05.007"},
        {localTime(1999, 12, 31, 23, 59, 59), 999, "1999-12-31 23:59:59.999"},
        {localTime(2030, 7, 1, 0, 0, 0), 0, "2030-07-01 00:00:00.000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SystemLog::formatTimestamp(c.localTime, c.milliseconds), QByteArray(c.expected));
    }
}

}  // namespace
}  // namespace pellora::platform
