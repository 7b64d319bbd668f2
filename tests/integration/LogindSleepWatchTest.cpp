// The sleep watch on a private bus that plays the system bus, with the fake login manager.

#include "platform/linux/logind/LogindSleepWatch.h"
#include "tests/support/BusPeer.h"
#include "tests/support/FakeLoginManager.h"
#include "tests/support/SessionBus.h"

#include <QDBusMessage>
#include <QDir>
#include <QThread>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

using platform::LogindSleepWatch;

// This text is also part of the "inhibit sleep Pellora test delay" line that the first test looks
// for, so the two must be changed together.
const QString kWho = QStringLiteral("Pellora test");
const QString kWhy = QStringLiteral("Closing the link");

class LogindSleepWatchTest : public ::testing::Test {
protected:
    // The private bus's address goes in where the system bus would be used. The result is null
    // when no watch can be set up, so a test must check it before use.
    std::unique_ptr<LogindSleepWatch> connect() {
        return LogindSleepWatch::connectToBus(bus.address(), log, kWho, kWhy);
    }

    SessionBus bus;
    RecordingLog log;
};

TEST_F(LogindSleepWatchTest, HoldsTheSleepBackUntilTheHandlerHasReturnedAndTakesANewLockOnWaking) {
    ASSERT_TRUE(bus.isRunning());
    FakeLoginManager login(bus.address());
    ASSERT_TRUE(login.running());
    const auto watch = connect();
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(watch->holdsLock());
    // A delay lock only puts the sleep off until it is released or logind's time limit runs out;
    // it does not forbid the sleep.
    const QString inhibit = QStringLiteral("inhibit sleep Pellora test delay");
    EXPECT_TRUE(waitFor([&] { return login.countLines(inhibit) == 1; }));

    // Starts below zero so that the check for a value above 0 further down shows that the handler
    // ran at all.
    double handlerReturned = -1;
    int wakes = 0;
    watch->watch(
        [&] {
            // What the handler does takes a while; the sleep must wait for all of it.
            QThread::msleep(200);
            handlerReturned = monotonicSeconds();
        },
        [&] { ++wakes; });

    login.sleep();
    ASSERT_TRUE(waitFor([&] { return login.countLines(QStringLiteral("lock released")) == 1; }));
    EXPECT_GT(handlerReturned, 0);
    // The lock must not be let go before the handler's 200 ms are over. Comparing the two times
    // needs both to come from the same monotonic clock.
    EXPECT_GE(login.timeOf(QStringLiteral("lock released")), handlerReturned);
    EXPECT_FALSE(watch->holdsLock());
    EXPECT_EQ(wakes, 0);

    login.wake();
    // Waking has two effects, the call of the handler and the new lock. Waiting for both together
    // leaves open which of them comes first.
    ASSERT_TRUE(waitFor([&] { return wakes == 1 && watch->holdsLock(); }));
    EXPECT_TRUE(waitFor([&] { return login.countLines(inhibit) == 2; }));

    // The next sleep is held back by the new lock in the same way.
    login.sleep();
    ASSERT_TRUE(waitFor([&] { return login.countLines(QStringLiteral("lock released")) == 2; }));
    // The index counts from 0, so 1 picks the second release.
    EXPECT_GE(login.timeOf(QStringLiteral("lock released"), 1), handlerReturned);
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join(u'\n').toStdString();
}

TEST_F(LogindSleepWatchTest, SleepSignalOfAnotherPeerIsIgnored) {
    ASSERT_TRUE(bus.isRunning());
    FakeLoginManager login(bus.address());
    ASSERT_TRUE(login.running());
    const auto watch = connect();
    ASSERT_NE(watch, nullptr);
    int sleeps = 0;
    int wakes = 0;
    watch->watch([&] { ++sleeps; }, [&] { ++wakes; });

    // This peer has its own connection and so its own unique name on the bus. Its signals match
    // the real ones in path, interface and member; only the sender tells them apart.
    BusPeer impostor(bus.address());
    ASSERT_TRUE(impostor.connected());
    // PrepareForSleep carries true before a sleep and false after waking, so both handlers are
    // tried.
    for (const bool start : {true, false}) {
        QDBusMessage signal =
            QDBusMessage::createSignal(LogindSleepWatch::kPath, LogindSleepWatch::kInterface,
                                       QStringLiteral("PrepareForSleep"));
        signal << start;
        ASSERT_TRUE(impostor.bus().send(signal));
    }
    // The login manager's own signal comes after the impostor's and is the only one heard.
    login.sleep();
    ASSERT_TRUE(waitFor([&] { return sleeps == 1; }));
    // The condition never holds, so this simply runs for 200 ms to let any stray signal arrive
    // before the counts are checked.
    waitFor([] { return false; }, 200);
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(wakes, 0);
}

TEST_F(LogindSleepWatchTest, NoLoginManagerOnTheBusGivesNoWatchAndOneLine) {
    ASSERT_TRUE(bus.isRunning());
    // The bus itself runs, but no fake login manager was started on it.
    EXPECT_EQ(connect(), nullptr);
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("No login manager on the system bus (")))
        << log.lines[0].toStdString();
}

TEST_F(LogindSleepWatchTest, NoBusGivesNoWatchAndOneLine) {
    // No socket exists at this path, so the connection itself fails. The test calls connectToBus
    // directly because connect() would use the fixture's running bus.
    const QString nowhere =
        QStringLiteral("unix:path=%1/no-such-bus").arg(QDir::tempPath() + QStringLiteral("/x"));
    EXPECT_EQ(LogindSleepWatch::connectToBus(nowhere, log, kWho, kWhy), nullptr);
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("No system bus (")))
        << log.lines[0].toStdString();
}

}  // namespace
}  // namespace pellora::testing
