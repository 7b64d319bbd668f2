// The session's environment as systemd's user manager holds it, read from a stand-in for the
// manager on a private session bus.

#include "platform/ProcessEnvironment.h"
#include "platform/linux/systemd/ManagerEnvironment.h"
#include "tests/support/BusPeer.h"
#include "tests/support/SessionBus.h"

#include <QDBusMessage>
#include <QProcess>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

using namespace std::chrono_literals;
using platform::ManagerEnvironment;
using platform::ProcessEnvironment;

// fake-service-manager.py on the bus, with `entries` as its environment.
class FakeServiceManager {
public:
    // The script gets the bus address as its first argument and the entries after it. It counts as
    // running only once it has started and its name is on the bus, so a ManagerEnvironment made
    // after that check finds a manager to ask. If the start fails, the name is not waited for.
    FakeServiceManager(const QString& address, const QStringList& entries) {
        process_.setProgram(QStringLiteral("/usr/bin/python3"));
        process_.setArguments(
            QStringList{QStringLiteral(PELLORA_SOURCE_DIR "/tests/support/fake-service-manager.py"),
                        address} +
            entries);
        // Lets the script's error output through to that of the test, so that a Python failure can
        // be read there.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        running_ = process_.waitForStarted(5000) &&
                   waitForBusName(address, QStringLiteral("org.freedesktop.systemd1"), 10000);
    }
    // Closing the script's input gives it the chance to end by itself, and only after 3 seconds is
    // it stopped. waitForFinished also returns false for a process that never started, so
    // stopProcess is reached in that case too.
    ~FakeServiceManager() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(3000)) {
            stopProcess(process_);
        }
    }
    bool running() const { return running_; }

private:
    QProcess process_;
    bool running_ = false;
};

// Asks the manager for a change, as systemctl --user set-environment and unset-environment do.
bool change(BusPeer& peer, const QString& method, const QStringList& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.systemd1"), QStringLiteral("/org/freedesktop/systemd1"),
        QStringLiteral("org.freedesktop.systemd1.Manager"), method);
    // The whole list goes in as one argument, an array of strings, and not as one argument per
    // entry.
    call << arguments;
    // Blocks until the manager has answered, so after a true result the next reading can already
    // see the change. An error reply or no answer within 5 seconds gives false.
    return peer.bus().call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

// What the service was started with. PATH stands for a variable the manager may have as well,
// while INVOCATION_ID and JOURNAL_STREAM are set by systemd for a single service and are not in
// the manager's own list.
const QByteArrayList kOwn = {"HOME=/home/u", "PATH=/usr/bin:/bin", "INVOCATION_ID=0123abcd",
                             "JOURNAL_STREAM=8:1234"};

TEST(ManagerEnvironment, ScriptsGetTheManagersEnvironmentAndWhatItGaveTheServiceAlone) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    const FakeServiceManager manager(
        bus.address(), {QStringLiteral("HOME=/home/u"), QStringLiteral("LANG=de_DE.UTF-8"),
                        QStringLiteral("PATH=/usr/local/bin:/usr/bin:/bin")});
    ASSERT_TRUE(manager.running());
    RecordingLog log;
    // With 0ms no reading is recent enough to be used again, so each current() asks the manager.
    ManagerEnvironment environment(bus.address(), log, ProcessEnvironment::fromEntries(kOwn), 0ms);

    // The manager's entries come first, in its order, followed by those of the service whose names
    // the manager lacks. PATH is in both, so /usr/bin:/bin gives way to the manager's value, and
    // only INVOCATION_ID and JOURNAL_STREAM are added at the end.
    EXPECT_EQ(
        environment.current()->entries(),
        (QByteArrayList{"HOME=/home/u", "LANG=de_DE.UTF-8", "PATH=/usr/local/bin:/usr/bin:/bin",
                        "INVOCATION_ID=0123abcd", "JOURNAL_STREAM=8:1234"}));
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
}

TEST(ManagerEnvironment, AChangeOfTheSessionIsSeenAtTheNextStartWithoutARestart) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    const FakeServiceManager manager(bus.address(), {QStringLiteral("HOME=/home/u")});
    ASSERT_TRUE(manager.running());
    BusPeer desktop(bus.address());
    RecordingLog log;
    ManagerEnvironment environment(bus.address(), log, ProcessEnvironment::fromEntries(kOwn), 0ms);
    const auto before = environment.current();
    // Read again and unchanged: the same block, not a copy.
    EXPECT_EQ(environment.current(), before);

    // As a desktop does after its login: systemctl --user import-environment DISPLAY ...
    ASSERT_TRUE(
        change(desktop, QStringLiteral("SetEnvironment"),
               {QStringLiteral("DISPLAY=:1"), QStringLiteral("XAUTHORITY=/run/user/1/xauth")}));
    // This manager was started without a PATH, so the service's own one is used and stands after
    // the manager's three entries.
    EXPECT_EQ(
        environment.current()->entries(),
        (QByteArrayList{"HOME=/home/u", "DISPLAY=:1", "XAUTHORITY=/run/user/1/xauth",
                        "PATH=/usr/bin:/bin", "INVOCATION_ID=0123abcd", "JOURNAL_STREAM=8:1234"}));
    // ... and when the session ends.
    ASSERT_TRUE(change(desktop, QStringLiteral("UnsetEnvironment"),
                       {QStringLiteral("DISPLAY"), QStringLiteral("XAUTHORITY")}));
    // A variable that was unset is gone altogether; it is not left behind with an empty value.
    EXPECT_EQ(environment.current()->value("DISPLAY"), std::nullopt);
    // A variable the session sets that the service had of its own is the session's.
    ASSERT_TRUE(
        change(desktop, QStringLiteral("SetEnvironment"), {QStringLiteral("PATH=/opt/bin")}));
    // PATH now comes from the manager and moves up among its entries, and the service's
    // /usr/bin:/bin is dropped, so the name appears only once.
    EXPECT_EQ(environment.current()->entries(),
              (QByteArrayList{"HOME=/home/u", "PATH=/opt/bin", "INVOCATION_ID=0123abcd",
                              "JOURNAL_STREAM=8:1234"}));
}

TEST(ManagerEnvironment, WithinAMomentOfTheLastReadingTheManagerIsNotAskedAgain) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    const FakeServiceManager manager(bus.address(), {QStringLiteral("HOME=/home/u")});
    ASSERT_TRUE(manager.running());
    BusPeer desktop(bus.address());
    RecordingLog log;
    // With an hour as the limit, the first reading stays good for the whole test.
    ManagerEnvironment environment(bus.address(), log, ProcessEnvironment::fromEntries(kOwn), 1h);
    const auto read = environment.current();
    ASSERT_TRUE(change(desktop, QStringLiteral("SetEnvironment"), {QStringLiteral("DISPLAY=:1")}));
    // The manager already holds DISPLAY=:1 by now, so getting the earlier block back shows that it
    // was not asked.
    EXPECT_EQ(environment.current(), read);
}

TEST(ManagerEnvironment, WithoutAManagerScriptsGetTheServicesOwnEnvironmentAfterOneLine) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    // Two ways of having no manager: a running bus on which none was started, and an address that
    // names no bus.
    for (const QString& address : {bus.address(), QString()}) {
        // A new log for each address, so that the single line is counted for each case by itself.
        RecordingLog log;
        const auto own = ProcessEnvironment::fromEntries(kOwn);
        ManagerEnvironment environment(address, log, own, 0ms);
        EXPECT_EQ(environment.current(), own);
        // The second reading finds no manager either, yet it must add no further line to the log.
        EXPECT_EQ(environment.current(), own);
        ASSERT_EQ(log.lines.size(), 1) << log.lines.join('\n').toStdString();
        EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("Session environment: no ")))
            << log.lines[0].toStdString();
    }
}

}  // namespace
}  // namespace pellora::testing
