/*
 * Pins down how values are read from a settings snapshot and what the service's default set holds.
 * Each test takes one snapshot and asks the readers for its keys. Numbers and flags read a missing
 * key as 0 or false, whereas text keeps a missing key apart from an empty value.
 */
#include "common/Settings.h"

#include <gtest/gtest.h>

namespace pellora::settings {
namespace {

TEST(SettingsReading, IntegerKeys) {
    const SettingsSnapshot snapshot{{QStringLiteral("port"), 7016},
                                    {QStringLiteral("wide"), qint64{65536 + 80}},
                                    {QStringLiteral("huge"), qint64{0x1'0000'0050}},
                                    {QStringLiteral("negative"), -5},
                                    {QStringLiteral("flag"), true}};
    EXPECT_EQ(readInt(snapshot, QStringLiteral("port")), 7016);
    EXPECT_EQ(readInt(snapshot, QStringLiteral("wide")), 65616);
    // Only the low 32 bits are kept: 0x100000050 loses its top digit and leaves 0x50, that is 80.
    // The wide value above fits in 32 bits and stays 65616 rather than 80, so nothing is cut to 16
    // bits.
    EXPECT_EQ(readInt(snapshot, QStringLiteral("huge")), 0x50);
    EXPECT_EQ(readInt(snapshot, QStringLiteral("negative")), -5);
    EXPECT_EQ(readInt(snapshot, QStringLiteral("flag")), 1);
    EXPECT_EQ(readInt(snapshot, QStringLiteral("missing")), 0);
}

TEST(SettingsReading, BooleanKeysAreTrueWhenNonZero) {
    const SettingsSnapshot snapshot{{QStringLiteral("yes"), true},
                                    {QStringLiteral("no"), false},
                                    {QStringLiteral("one"), 1},
                                    {QStringLiteral("zero"), 0},
                                    {QStringLiteral("minus"), -3}};
    EXPECT_TRUE(readBool(snapshot, QStringLiteral("yes")));
    EXPECT_FALSE(readBool(snapshot, QStringLiteral("no")));
    EXPECT_TRUE(readBool(snapshot, QStringLiteral("one")));
    EXPECT_FALSE(readBool(snapshot, QStringLiteral("zero")));
    EXPECT_TRUE(readBool(snapshot, QStringLiteral("minus")));
    EXPECT_FALSE(readBool(snapshot, QStringLiteral("missing")));
}

TEST(SettingsReading, TextKeysReadAsStoredOrAbsent) {
    const SettingsSnapshot snapshot{{QStringLiteral("host"), QStringLiteral(" 127.0.0.1 ")},
                                    {QStringLiteral("empty"), QString()}};
    EXPECT_EQ(readText(snapshot, QStringLiteral("host")), QStringLiteral(" 127.0.0.1 "));
    // An absent key gives an empty optional, which never equals a string, so this also proves that
    // the key was found.
    EXPECT_EQ(readText(snapshot, QStringLiteral("empty")), QString());
    EXPECT_FALSE(readText(snapshot, QStringLiteral("missing")).has_value());
}

TEST(SettingsDefaults, ServiceDefaultSetHasSixKeys) {
    const SettingsSnapshot defaults = serviceDefaults();
    EXPECT_EQ(defaults.size(), 6);
    // Asked with contains, since readBool gives false for a missing key and for a stored false
    // alike.
    EXPECT_FALSE(defaults.contains(QStringLiteral("BPL_PrefPaneLocked")));
    EXPECT_EQ(readInt(defaults, QStringLiteral("BPL_Port")), 7016);
    EXPECT_EQ(readInt(defaults, QStringLiteral("BCV_Port")), 7003);
    EXPECT_FALSE(readBool(defaults, QStringLiteral("BPL_RunAtStart")));
    EXPECT_EQ(readText(defaults, QStringLiteral("BCV_GatewayKey")), QString());
    EXPECT_TRUE(readText(defaults, QStringLiteral("BPL_ScriptsLocation"))
                    ->endsWith(QStringLiteral("/Brisel Sample Scripts")));
}

}  // namespace
}  // namespace pellora::settings
