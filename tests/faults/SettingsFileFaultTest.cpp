// A settings file the service cannot use: it logs why, runs on the defaults (listener off)
// and keeps answering on the control channel.

#include "tests/faults/FaultService.h"
#include "tests/faults/ProcessProbe.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

struct SettingsFault {
    const char* name;
    std::function<void(const TestHome&)> prepare;
    const char* logged;  // part of the line the service must write
};

void writeRaw(const TestHome& home, const QByteArray& bytes) {
    QFile file(home.settingsFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

const SettingsFault kFaults[] = {
    {"Malformed", [](const TestHome& h) { writeRaw(h, "{\"BPL_Port\": 7016, \"BCV_Host\": "); },
     "is malformed"},
    {"Empty", [](const TestHome& h) { writeRaw(h, ""); }, "is malformed"},
    {"NotAnObject", [](const TestHome& h) { writeRaw(h, "[1, 2, 3]"); }, "not a JSON object"},
    {"Directory", [](const TestHome& h) { ASSERT_TRUE(QDir().mkpath(h.settingsFile())); },
     "it is a directory"},
    {"DanglingSymlink",
     [](const TestHome& h) {
         ASSERT_TRUE(QFile::link(h.path() + QStringLiteral("/nowhere.json"), h.settingsFile()));
     },
     "No such file or directory"},
    // Opening a FIFO for reading would wait for a writer forever.
    {"Fifo",
     [](const TestHome& h) { ASSERT_EQ(::mkfifo(QFile::encodeName(h.settingsFile()), 0600), 0); },
     "it is not a regular file"},
    {"Device",
     [](const TestHome& h) {
         ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), h.settingsFile()));
     },
     "it is not a regular file"},
    {"Huge",
     [](const TestHome& h) {
         writeRaw(h,
                  "{\"BCV_Host\": \"127.0.0.1\", \"pad\": \"" + QByteArray(2 << 20, 'x') + "\"}");
     },
     "it is larger than"},
};

void PrintTo(const SettingsFault& fault, std::ostream* out) {
    *out << fault.name;
}

class SettingsFileFault : public ::testing::TestWithParam<SettingsFault> {};

TEST_P(SettingsFileFault, TheServiceLogsItRunsOnTheDefaultsAndKeepsAnswering) {
    FaultService service;
    ASSERT_TRUE(service.bus.isRunning());
    GetParam().prepare(service.home);
    ASSERT_TRUE(service.start());
    EXPECT_FALSE(
        service.server->messages().filter(QString::fromLatin1(GetParam().logged)).isEmpty())
        << service.server->messages().join('\n').toStdString();
    // The defaults leave the listener off, so the Corvane's default address is never tried.
    const CtlResult status = service.ctl({QStringLiteral("status")});
    EXPECT_EQ(status.exitCode, 0) << status.errors.toStdString();
    EXPECT_EQ(status.output, kIdleStatus);
    EXPECT_TRUE(service.server->messages().filter(QStringLiteral("Try to connect")).isEmpty());
    EXPECT_TRUE(service.terminate());
}

INSTANTIATE_TEST_SUITE_P(Faults, SettingsFileFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Values of the wrong type read by the reading rules: no error, and nothing misread as on.
TEST(SettingsFileFaults, WrongTypesAreReadByTheReadingRules) {
    FaultService service;
    ASSERT_TRUE(service.bus.isRunning());
    writeRaw(service.home,
             R"({"BPL_Port": "7016", "BPL_RunAtStart": "yes", "BPL_ScriptsLocation": 12,
                 "BCV_Host": ["127.0.0.1"], "BCV_Port": {"port": 7003}, "BCV_GatewayKey": true})");
    ASSERT_TRUE(service.start());
    const CtlResult status = service.ctl({QStringLiteral("status")});
    EXPECT_EQ(status.exitCode, 0) << status.errors.toStdString();
    EXPECT_EQ(status.output, kIdleStatus);
    EXPECT_TRUE(service.server->messages().filter(QStringLiteral("settings file")).isEmpty());
    EXPECT_TRUE(service.terminate());
}

// Root reads any file whatever its mode, so the service runs as an unprivileged user whose
// home it owns, and the settings file belongs to root with mode 0600.
TEST(SettingsFileFaults, AFileTheServiceMayNotReadIsLoggedAndTheDefaultsUsed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the service as another user";
    }
    FaultService service(/*allowOtherUsers=*/true);
    ASSERT_TRUE(service.bus.isRunning());
    service.home.writeSettings(idleSettings());
    const QByteArray home = QFile::encodeName(service.home.path());
    for (const QString& path :
         {service.home.path(), service.home.configDir(), service.home.runtimeDir()}) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(QFile::encodeName(service.home.settingsFile()).constData(), 0600), 0);
    const QStringList asNobody{QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                               QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")};
    ASSERT_TRUE(service.start(asNobody));
    EXPECT_FALSE(service.server->messages().filter(QStringLiteral("Permission denied")).isEmpty())
        << service.server->messages().join('\n').toStdString();
    const CtlResult status = service.ctl({QStringLiteral("status")}, asNobody);
    EXPECT_EQ(status.exitCode, 0) << status.errors.toStdString();
    EXPECT_EQ(status.output, kIdleStatus);
    EXPECT_TRUE(service.terminate());
}

}  // namespace
}  // namespace pellora::testing
