// The watch of a well-known name on a private session bus: held, freed when its holder ends
// however it ends, held again by a new holder, and never taken for held when another Unix
// user holds it.

#include "platform/linux/bus/DBusNameWatch.h"
#include "tests/support/BusPeer.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <vector>

namespace pellora::testing {
namespace {

const QString kName = QStringLiteral("de.brisel.pellora.Server");

// A program that holds `name` on the bus at `address` until it is ended; it prints "held".
QStringList holderProgram(const QString& address, const QString& name) {
    return {QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
            QStringLiteral("import dbus, sys, time\n"
                           "bus = dbus.bus.BusConnection('%1')\n"
                           "bus.request_name('%2', dbus.bus.NAME_FLAG_DO_NOT_QUEUE)\n"
                           "print('held', flush=True)\n"
                           "time.sleep(60)\n")
                .arg(address, name)};
}

class NameWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.isRunning());
        connection_ = QUuid::createUuid().toString();
        watch = std::make_unique<platform::DBusNameWatch>(
            QDBusConnection::connectToBus(bus.address(), connection_), log);
    }
    void TearDown() override {
        subscription.reset();
        watch.reset();
        QDBusConnection::disconnectFromBus(connection_);
    }
    void startWatching() {
        subscription = watch->watchName(kName, [this](bool held) { told.push_back(held); });
    }

    SessionBus bus{true};
    RecordingLog log;
    std::unique_ptr<platform::DBusNameWatch> watch;
    platform::Subscription subscription;
    std::vector<bool> told;

private:
    QString connection_;
};

TEST_F(NameWatchTest, AFreeNameIsToldOnceAndTheHoldersComingAndGoingAfter) {
    startWatching();
    ASSERT_TRUE(waitFor([&] { return told.size() == 1; }));
    EXPECT_EQ(told, std::vector<bool>{false});

    {
        BusPeer holder(bus.address());
        ASSERT_TRUE(holder.bus().interface()->registerService(kName).isValid());
        ASSERT_TRUE(waitFor([&] { return told.size() == 2; }));
        EXPECT_TRUE(told.back());
    }
    ASSERT_TRUE(waitFor([&] { return told.size() == 3; }));
    EXPECT_FALSE(told.back());
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
}

// SIGKILL says nothing to anybody; the bus frees the name as the connection drops.
TEST_F(NameWatchTest, AHolderKilledOutrightFreesTheNameAtOnce) {
    const QStringList program = holderProgram(bus.address(), kName);
    ProgramRun holder(program.first(), program.mid(1), QProcessEnvironment::systemEnvironment());
    ASSERT_TRUE(waitFor([&] { return holder.standardOutput().contains("held"); }, 10000));
    startWatching();
    ASSERT_TRUE(waitFor([&] { return told.size() == 1; }));
    EXPECT_EQ(told, std::vector<bool>{true});

    QElapsedTimer sinceKill;
    sinceKill.start();
    ASSERT_EQ(::kill(static_cast<pid_t>(holder.pid()), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return told.size() == 2; }, 5000));
    EXPECT_FALSE(told.back());
    EXPECT_LT(sinceKill.elapsed(), 1000);
}

// On a bus that admits other users, the name of another user's program is not the service.
TEST_F(NameWatchTest, ANameHeldByAnotherUserIsNotHeld) {
    QStringList program = holderProgram(bus.address(), kName);
    ProgramRun holder(QStringLiteral("setpriv"),
                      QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                  QStringLiteral("--clear-groups")} +
                          program,
                      QProcessEnvironment::systemEnvironment());
    ASSERT_TRUE(waitFor([&] { return holder.standardOutput().contains("held"); }, 10000))
        << holder.messages().join('\n').toStdString();
    startWatching();
    ASSERT_TRUE(waitFor([&] { return told.size() == 1; }));
    EXPECT_EQ(told, std::vector<bool>{false});
    EXPECT_EQ(log.lines.filter(QStringLiteral("held by Unix user 65534")).size(), 1)
        << log.lines.join('\n').toStdString();
}

TEST_F(NameWatchTest, ASubscriptionThatWentHearsNothingMore) {
    startWatching();
    ASSERT_TRUE(waitFor([&] { return told.size() == 1; }));
    subscription.reset();
    BusPeer holder(bus.address());
    ASSERT_TRUE(holder.bus().interface()->registerService(kName).isValid());
    // The bus's own answer to a later question comes after any signal about the name.
    ASSERT_TRUE(holder.bus().interface()->isServiceRegistered(kName).value());
    QCoreApplication::processEvents();
    EXPECT_EQ(told.size(), 1u);
}

}  // namespace
}  // namespace pellora::testing
