// The notification center on a private session bus, with two connections of this process
// and posters run as programs.

#include "platform/linux/bus/DBusNotificationCenter.h"
#include "tests/support/BusPeer.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

const QString kPane = QStringLiteral("de.brisel.pellora.prefpane");
const QString kServer = QStringLiteral("de.brisel.pellora.server");

TEST(DBusNotificationCenter, DeliversNotificationsOfTheObservedSenderIntactAndInOrder) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    BusPeer observer(bus.address());
    BusPeer poster(bus.address());
    ASSERT_TRUE(observer.connected() && poster.connected());

    std::vector<platform::Notification> notes;
    const platform::Subscription observation = observer.center().addObserver(
        kPane, [&notes](const platform::Notification& note) { notes.push_back(note); });
    ASSERT_TRUE(observer.center().flush());

    QStringList expected;
    for (int i = 0; i < 50; ++i) {
        const QString word = QStringLiteral("word %1").arg(i);
        poster.post(kPane, word);
        poster.post(kServer, QStringLiteral("not observed %1").arg(i));
        expected.append(word);
    }
    poster.center().post({QStringLiteral("another.name"),
                          kPane,
                          {{QStringLiteral("Message"), QStringLiteral("last")},
                           {QStringLiteral("Extra"), QStringLiteral("ü & \"quoted\"")}}});

    ASSERT_TRUE(waitFor([&notes] { return notes.size() == 51; }));
    QStringList words;
    for (size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(notes[i].name, QStringLiteral("de.brisel.pellora"));
        EXPECT_EQ(notes[i].object, kPane);
        EXPECT_EQ(notes[i].userInfo.size(), 1);
        words.append(notes[i].userInfo.value(QStringLiteral("Message")));
    }
    EXPECT_EQ(words, expected);
    EXPECT_EQ(notes[50].name, QStringLiteral("another.name"));
    EXPECT_EQ(notes[50].userInfo.value(QStringLiteral("Extra")), QStringLiteral("ü & \"quoted\""));
    EXPECT_TRUE(observer.log.lines.isEmpty()) << observer.log.lines.join('\n').toStdString();
}

TEST(DBusNotificationCenter, EveryObserverOfTheSenderGetsTheNotification) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    BusPeer observer(bus.address());
    BusPeer poster(bus.address());
    QStringList first;
    QStringList second;
    platform::Subscription firstObservation =
        observer.center().addObserver(kPane, [&first](const platform::Notification& note) {
            first.append(note.userInfo.value(QStringLiteral("Message")));
        });
    const platform::Subscription secondObservation =
        observer.center().addObserver(kPane, [&second](const platform::Notification& note) {
            second.append(note.userInfo.value(QStringLiteral("Message")));
        });
    ASSERT_TRUE(observer.center().flush());

    poster.post(kPane, QStringLiteral("hello"));

    ASSERT_TRUE(waitFor([&] { return first.size() == 1 && second.size() == 1; }));
    EXPECT_EQ(first, QStringList{QStringLiteral("hello")});
    EXPECT_EQ(second, QStringList{QStringLiteral("hello")});

    // A dropped subscription ends its observation alone; the same signal reaches both at once,
    // so once the other one has the next word, the dropped one would have it too.
    firstObservation.reset();
    poster.post(kPane, QStringLiteral("again"));
    ASSERT_TRUE(waitFor([&] { return second.size() == 2; }));
    EXPECT_EQ(first, QStringList{QStringLiteral("hello")});
}

TEST(DBusNotificationCenter, AHandlerMayEndObservationsWhileANotificationIsDelivered) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    BusPeer observer(bus.address());
    BusPeer poster(bus.address());
    QStringList first;
    QStringList second;
    platform::Subscription secondObservation;
    platform::Subscription firstObservation =
        observer.center().addObserver(kPane, [&](const platform::Notification& note) {
            first.append(note.userInfo.value(QStringLiteral("Message")));
            // Ends the other observation and its own, the handler that runs included.
            secondObservation.reset();
            firstObservation.reset();
        });
    secondObservation =
        observer.center().addObserver(kPane, [&second](const platform::Notification& note) {
            second.append(note.userInfo.value(QStringLiteral("Message")));
        });
    observer.record(kPane);
    ASSERT_TRUE(observer.center().flush());

    poster.post(kPane, QStringLiteral("one"));
    poster.post(kPane, QStringLiteral("two"));
    ASSERT_TRUE(waitFor([&observer] { return observer.received.size() == 2; }));
    EXPECT_EQ(first, QStringList{QStringLiteral("one")});
    EXPECT_TRUE(second.isEmpty());
}

TEST(DBusNotificationCenter, ASubscriptionMayOutliveItsCenter) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    platform::Subscription observation;
    {
        BusPeer observer(bus.address());
        observation = observer.center().addObserver(kPane, [](const platform::Notification&) {});
    }
    observation.reset();
}

TEST(DBusNotificationCenter, APosterNeverHearsItsOwnNotifications) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    BusPeer self(bus.address());
    BusPeer other(bus.address());
    self.record(kPane);
    other.record(kPane);
    ASSERT_TRUE(self.center().flush() && other.center().flush());

    self.post(kPane, QStringLiteral("own"));
    // Once the other side has it, the bus has routed it to every match, this poster's own
    // included; a later marker from the other side then arrives after it.
    ASSERT_TRUE(waitFor([&other] { return other.received.size() == 1; }));
    other.post(kPane, QStringLiteral("marker"));

    ASSERT_TRUE(waitFor([&self] { return !self.received.isEmpty(); }));
    EXPECT_EQ(self.received, QStringList{QStringLiteral("marker")});
    EXPECT_EQ(other.received, QStringList{QStringLiteral("own")});
}

TEST(DBusNotificationCenter, DropsNotificationsOfAnotherUnixUser) {
    SessionBus bus(true);
    ASSERT_TRUE(bus.isRunning());
    BusPeer observer(bus.address());
    BusPeer sameUser(bus.address());
    observer.record(kPane);
    // The observer holds the service's name, so that pellora-ctl takes it for the service.
    ASSERT_EQ(observer.center().claimName(QStringLiteral("de.brisel.pellora.Server")),
              platform::NameClaim::Held);
    ASSERT_TRUE(observer.center().flush());
    TestHome home;

    // pellora-ctl posts "BPL_UpdatePreferences" and a status request as the pane, then waits
    // in vain for an answer of its own user.
    ProgramRun foreign(QStringLiteral("setpriv"),
                       {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                        QStringLiteral("--clear-groups"), QStringLiteral(PELLORA_CTL_PATH),
                        QStringLiteral("reload")},
                       home.environment(bus.address()));
    ASSERT_TRUE(foreign.started());
    EXPECT_TRUE(waitFor([&observer] {
        return countContaining(observer.log.lines, QStringLiteral("belongs to Unix user 65534")) >
               0;
    }));
    ASSERT_TRUE(foreign.waitForExit(10000));
    EXPECT_EQ(foreign.exitCode(), 1) << foreign.messages().join('\n').toStdString();

    sameUser.post(kPane, QStringLiteral("marker"));
    ASSERT_TRUE(waitFor([&observer] { return !observer.received.isEmpty(); }));
    EXPECT_EQ(observer.received, QStringList{QStringLiteral("marker")});
    EXPECT_EQ(countContaining(observer.log.lines, QStringLiteral("belongs to Unix user 65534")), 1)
        << observer.log.lines.join('\n').toStdString();
}

TEST(DBusNotificationCenter, SurvivesTheBusGoingAway) {
    auto bus = std::make_unique<SessionBus>();
    ASSERT_TRUE(bus->isRunning());
    BusPeer peer(bus->address());
    peer.record(kPane);
    ASSERT_TRUE(peer.center().flush());

    bus.reset();
    ASSERT_TRUE(waitFor([&peer] { return !peer.connected(); }));
    peer.post(kServer, QStringLiteral("into the void"));
    peer.post(kServer, QStringLiteral("again"));
    EXPECT_FALSE(peer.center().flush());

    EXPECT_EQ(countContaining(peer.log.lines, QStringLiteral("session bus connection is gone")), 1)
        << peer.log.lines.join('\n').toStdString();
}

// Posts COUNT notifications of the settings pane with a word of SIZE characters, as fast as
// the bus takes them: ADDRESS COUNT SIZE.
const char* const kFloodScript = R"(
import dbus, dbus.lowlevel, sys
bus = dbus.bus.BusConnection(sys.argv[1])
word = "x" * int(sys.argv[3])
for i in range(int(sys.argv[2])):
    m = dbus.lowlevel.SignalMessage("/de/brisel/pellora/NotificationCenter",
                                    "de.brisel.pellora.NotificationCenter", "Notification")
    m.append("de.brisel.pellora", "de.brisel.pellora.prefpane", {"Message": word},
             signature="ssa{ss}")
    bus.send_message(m)
bus.flush()
)";

// This process's resident memory now, in KiB.
long long residentKb() {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

// Blocks this thread, its event loop included, until resident memory has stopped growing for
// `quietMs` (the bus's thread has read what came), at most `timeoutMs`.
long long residentKbOnceSettled(int quietMs, int timeoutMs) {
    QElapsedTimer total;
    total.start();
    long long settled = residentKb();
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < quietMs && total.elapsed() < timeoutMs) {
        QThread::msleep(20);
        const long long now = residentKb();
        if (now > settled) {
            settled = now;
            quiet.restart();
        }
    }
    return settled;
}

TEST(DBusNotificationCenter, AFloodWhileTheThreadIsBusyTakesLittleMemoryAndIsDroppedWithALine) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    BusPeer observer(bus.address());
    ASSERT_TRUE(observer.connected());
    int delivered = 0;
    bool after = false;
    const platform::Subscription observation = observer.center().addObserver(
        kPane, [&delivered, &after](const platform::Notification& note) {
            ++delivered;
            after =
                after || note.userInfo.value(QStringLiteral("Message")) == QStringLiteral("after");
        });
    ASSERT_TRUE(observer.center().flush());

    // 40 MB of notifications, more than twice that once read into strings.
    const long long before = residentKb();
    QProcess flooder;
    flooder.setProcessChannelMode(QProcess::ForwardedChannels);
    flooder.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral("-c"), QString::fromLatin1(kFloodScript), bus.address(),
                   QStringLiteral("40000"), QStringLiteral("1000")});
    // This thread's event loop does not run meanwhile: it is busy.
    ASSERT_TRUE(flooder.waitForFinished(60000));
    ASSERT_EQ(flooder.exitCode(), 0);
    const long long grown = residentKbOnceSettled(500, 10000) - before;
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory back (256 MB by default): the bound is for the
    // center as programs run it.
    EXPECT_LT(grown, 16 * 1024) << "KiB grown while the thread was busy";
#else
    static_cast<void>(grown);
#endif

    // Free again: the flood beyond what may wait was dropped and counted, and once the rest is
    // through, a notification after the flood arrives.
    BusPeer poster(bus.address());
    ASSERT_TRUE(poster.connected());
    int polls = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            // Again now and then: one that comes while the center is still full is dropped.
            if (!after && polls++ % 50 == 0) {
                poster.post(kPane, QStringLiteral("after"));
            }
            return after;
        },
        30000))
        << delivered << " delivered";
    EXPECT_GE(countContaining(observer.log.lines, QStringLiteral("notifications dropped, as")), 1)
        << observer.log.lines.join('\n').toStdString();
}

TEST(DBusNotificationCenter, NoSessionBusGivesNoCenterAndOneLogLine) {
    TestHome home;
    ScopedEnvironment noAddress("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", home.runtimeDir().toUtf8());
    ScopedEnvironment display("DISPLAY", QByteArray(":0"));
    RecordingLog log;

    EXPECT_EQ(platform::DBusNotificationCenter::connectToSessionBus(log), nullptr);
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].contains(QStringLiteral("No session bus")))
        << log.lines[0].toStdString();
}

TEST(DBusNotificationCenter, FindsTheBusInTheRuntimeDirectory) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    // The private bus listens on "<dir>/bus": that dir plays XDG_RUNTIME_DIR.
    const QString socket =
        bus.address().section(QLatin1Char('='), 1).section(QLatin1Char(','), 0, 0);
    ASSERT_TRUE(socket.endsWith(QStringLiteral("/bus"))) << bus.address().toStdString();
    ScopedEnvironment noAddress("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", socket.chopped(4).toUtf8());
    RecordingLog log;

    const auto center = platform::DBusNotificationCenter::connectToSessionBus(log);
    ASSERT_NE(center, nullptr);
    EXPECT_TRUE(center->flush());
    EXPECT_TRUE(log.lines.isEmpty());
}

}  // namespace
}  // namespace pellora::testing
