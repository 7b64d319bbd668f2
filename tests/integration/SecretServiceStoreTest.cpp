// Both credential stores (libsecret for the settings window, Qt D-Bus for the service) against
// a real gnome-keyring on a private session bus, a locked keyring, a bus without a Secret
// Service and one whose Secret Service never answers.

#include "platform/linux/bus/DBusSecretServiceStore.h"
#include "platform/linux/libsecret/SecretServiceStore.h"
#include "tests/support/BusPeer.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace pellora::testing {
namespace {

// Runs both credential stores through one set of typed tests and then against each other. A test
// first builds its bus, with or without a keyring, and points DBUS_SESSION_BUS_ADDRESS at it or
// clears it; only then does it create the store, since the store gets no address of its own. Reads
// report trouble as no entry plus a line in the RecordingLog, writes through the returned Status,
// and the tests check both channels. The secret-tool program serves as an independent witness of
// what the keyring holds.
const QString kService = QStringLiteral("de.brisel.pellora.prefpane");
const QString kAccount = QStringLiteral("BCV_GatewayKey");
const QString kKey = QStringLiteral("gateway-key-4711");

// Exit code -1 stands for a tool that did not start or did not finish in time, so a check for 0
// fails in those cases too.
struct ToolResult {
    int exitCode = -1;
    QString output;
};

ToolResult secretTool(const QStringList& arguments, const QProcessEnvironment& environment,
                      const QByteArray& input = QByteArray()) {
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral("secret-tool"), arguments);
    if (!tool.waitForStarted(5000)) {
        return {};
    }
    tool.write(input);
    // secret-tool store reads the secret from standard input up to its end; with the channel left
    // open it would wait until the 10 s limit. For lookup and search the input is empty and only
    // the close remains.
    tool.closeWriteChannel();
    if (!tool.waitForFinished(10000)) {
        tool.kill();
        // Waits for the killed process to be reaped, as destroying a QProcess that still runs
        // brings a warning and a wait of its own.
        tool.waitForFinished(3000);
        return {};
    }
    return {tool.exitCode(), QString::fromUtf8(tool.readAllStandardOutput())};
}

// A session with an unlocked keyring, whose bus this process uses as its session bus.
class KeyringSession {
public:
    // Members are built in the order of their declaration, not of this list: address_ comes last
    // because it needs the address of a bus that already exists. Being destroyed first, it also
    // goes before the bus does.
    KeyringSession() : address_("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8()) {
        // A constructor cannot use ASSERT_TRUE, so failure is kept in a flag that a test asserts
        // before it touches a store. The keyring is not started when the bus is down.
        keyringUp = bus.isRunning() && bus.startKeyring(home);
    }
    QProcessEnvironment environment() const { return home.environment(bus.address()); }

    TestHome home;
    SessionBus bus;
    bool keyringUp = false;

private:
    ScopedEnvironment address_;
};

// Locks every collection, as a screen locker does; gnome-keyring asks nobody for that.
bool lockAllCollections(const QString& address) {
    BusPeer peer(address);
    QDBusMessage lock = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
    // Lock takes an array of object paths, so even a single path travels in a list.
    lock << QVariant::fromValue(QList<QDBusObjectPath>{
        QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login"))});
    // An error reply, or none within 5 s, comes back as an ErrorMessage and so gives false.
    return peer.bus().call(lock, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

// Empty on purpose: the sessions differ from test to test, so each test builds its own, and the
// fixture only carries the type that TypeParam names.
template <typename Store>
class SecretServiceStore : public ::testing::Test {};

struct StoreName {
    // Googletest calls this once per type in the list to name the suite's instances, giving
    // SecretServiceStore/libsecret and SecretServiceStore/QtDBus instead of /0 and /1.
    template <typename Store>
    static std::string GetName(int) {
        return std::is_same_v<Store, platform::DBusSecretServiceStore> ? "QtDBus" : "libsecret";
    }
};
using Stores = ::testing::Types<platform::SecretServiceStore, platform::DBusSecretServiceStore>;
TYPED_TEST_SUITE(SecretServiceStore, Stores, StoreName);

TYPED_TEST(SecretServiceStore, ReadsTheEntryThatSecretToolStored) {
    KeyringSession session;
    ASSERT_TRUE(session.keyringUp);
    // The label here is "key" while the store is created with "Test entry": the read has to find
    // the entry by its service and account attributes, whatever its label.
    ASSERT_EQ(secretTool({QStringLiteral("store"), QStringLiteral("--label=key"),
                          QStringLiteral("service"), kService, QStringLiteral("account"), kAccount},
                         session.environment(), kKey.toUtf8())
                  .exitCode,
              0);
    RecordingLog log;
    TypeParam store(log, QStringLiteral("Test entry"));

    EXPECT_EQ(store.readSecret(kService, kAccount), kKey);
    // An entry that does not exist is an ordinary answer: nullopt, not an empty string, and
    // nothing in the log.
    EXPECT_EQ(store.readSecret(kService, QStringLiteral("other account")), std::nullopt);
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
}

TYPED_TEST(SecretServiceStore, WritesAnEntrySecretToolFindsAndReplacesIt) {
    KeyringSession session;
    ASSERT_TRUE(session.keyringUp);
    RecordingLog log;
    TypeParam store(log, QStringLiteral("Test entry"));

    const platform::Status first = store.writeSecret(kService, kAccount, QStringLiteral("first"));
    ASSERT_TRUE(first.ok()) << first.error().toStdString();
    const platform::Status second = store.writeSecret(kService, kAccount, kKey);
    ASSERT_TRUE(second.ok()) << second.error().toStdString();

    const ToolResult lookup = secretTool({QStringLiteral("lookup"), QStringLiteral("service"),
                                          kService, QStringLiteral("account"), kAccount},
                                         session.environment());
    EXPECT_EQ(lookup.exitCode, 0);
    // Compared without trimming: secret-tool adds a newline only when it writes to a terminal, and
    // here it writes to a pipe.
    EXPECT_EQ(lookup.output, kKey);
    const ToolResult search =
        secretTool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("service"),
                    kService, QStringLiteral("account"), kAccount},
                   session.environment());
    // Two writes with the same attributes must leave one item. A second item would make this count
    // 2, although a lookup could still return the right key.
    EXPECT_EQ(search.output.count(QStringLiteral("label = Test entry")), 1)
        << search.output.toStdString();
    EXPECT_EQ(store.readSecret(kService, kAccount), kKey);
}

TYPED_TEST(SecretServiceStore, ALockedKeyringReadsAsNoEntryWithOneLineAndRefusesWrites) {
    KeyringSession session;
    ASSERT_TRUE(session.keyringUp);
    RecordingLog log;
    TypeParam store(log, QStringLiteral("Test entry"));
    // Written while the keyring is still open, so that the nullopt below comes from the lock and
    // not from a missing entry.
    ASSERT_TRUE(store.writeSecret(kService, kAccount, kKey).ok());
    ASSERT_TRUE(lockAllCollections(session.bus.address()));

    EXPECT_EQ(store.readSecret(kService, kAccount), std::nullopt);
    EXPECT_EQ(store.readSecret(kService, kAccount), std::nullopt);
    // Two reads, one line: the store must not repeat itself while the condition lasts. The
    // assertion also guards the index into the list below.
    ASSERT_EQ(log.lines.size(), 1) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.lines[0].contains(QStringLiteral("locked"))) << log.lines[0].toStdString();
    EXPECT_FALSE(log.lines[0].contains(kKey));

    const platform::Status write = store.writeSecret(kService, kAccount, QStringLiteral("new"));
    EXPECT_FALSE(write.ok());
    EXPECT_TRUE(write.error().contains(QStringLiteral("locked"))) << write.error().toStdString();
}

TYPED_TEST(SecretServiceStore, NoSecretServiceReadsAsNoEntryWithOneLine) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    RecordingLog log;
    TypeParam store(log, QStringLiteral("Test entry"));

    EXPECT_EQ(store.readSecret(kService, kAccount), std::nullopt);
    EXPECT_EQ(store.readSecret(kService, kAccount), std::nullopt);
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].contains(QStringLiteral("reading it as no entry")))
        << log.lines[0].toStdString();

    const platform::Status write = store.writeSecret(kService, kAccount, kKey);
    EXPECT_FALSE(write.ok());
    EXPECT_FALSE(write.error().isEmpty());
}

TYPED_TEST(SecretServiceStore, NoSessionBusReadsAsNoEntryWithoutAutolaunching) {
    TestHome home;
    ScopedEnvironment noAddress("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", home.runtimeDir().toUtf8());
    // With a display set and no address, libdbus would by default try to launch a bus of its own.
    // The variable makes that route available, so the test shows that the stores do not take it.
    ScopedEnvironment display("DISPLAY", QByteArray(":0"));
    RecordingLog log;
    TypeParam store(log, QStringLiteral("Test entry"));

    EXPECT_EQ(store.readSecret(kService, kAccount), std::nullopt);
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].contains(QStringLiteral("there is no session bus")))
        << log.lines[0].toStdString();
    EXPECT_FALSE(store.writeSecret(kService, kAccount, kKey).ok());
}

// Takes every call and never answers it.
class SilentObject final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return QString(); }
    // True tells Qt that the message was dealt with, so it sends no error of its own. With false
    // the caller would get an immediate error reply and no time limit would be tested.
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

TYPED_TEST(SecretServiceStore, GivesUpOnASecretServiceThatNeverAnswers) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    BusPeer silentService(bus.address());
    SilentObject silent;
    // SubPath extends the silence to the paths below, such as collections and sessions. The object
    // is registered before the name is claimed, so a caller that finds the service also finds the
    // object.
    ASSERT_TRUE(silentService.bus().registerVirtualObject(
        QStringLiteral("/org/freedesktop/secrets"), &silent, QDBusConnection::SubPath));
    ASSERT_TRUE(silentService.bus().registerService(QStringLiteral("org.freedesktop.secrets")));
    ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    RecordingLog log;
    TypeParam store(log, QStringLiteral("Test entry"), std::chrono::milliseconds(500),
                    std::chrono::milliseconds(500));

    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(store.readSecret(kService, kAccount), std::nullopt);
    // restart() returns the time so far and begins again at zero, so the write is timed without
    // the read.
    const qint64 readMs = clock.restart();
    const platform::Status write = store.writeSecret(kService, kAccount, kKey);
    const qint64 writeMs = clock.elapsed();

    // The limit is half a second, and a cancelled call gets a quarter second to report back.
    EXPECT_LT(readMs, 2000);
    EXPECT_LT(writeMs, 2000);
    // Counted after both calls: the read leaves the one line, and the write tells of its failure
    // through its Status alone.
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].contains(QStringLiteral("did not answer")))
        << log.lines[0].toStdString();
    EXPECT_FALSE(write.ok());
    silentService.bus().unregisterService(QStringLiteral("org.freedesktop.secrets"));
}

// The service reads what the settings window wrote, and the other way round, byte for byte.
TEST(SecretServiceStores, EitherStoreReadsWhatTheOtherWrote) {
    KeyringSession session;
    ASSERT_TRUE(session.keyringUp);
    RecordingLog log;
    platform::SecretServiceStore window(log, QStringLiteral("Test entry"));
    platform::DBusSecretServiceStore service(log, QStringLiteral("Test entry"));
    // Characters and bytes differ here: 23 characters are 26 bytes in UTF-8, as ü takes two and
    // the check mark three. A store that took one count for the other would cut the end off.
    const QString written = QStringLiteral("Schl\u00fcssel \u2713 with spaces");
    const QString rewritten = QStringLiteral("\u00e9-second");

    ASSERT_TRUE(window.writeSecret(kService, kAccount, written).ok());
    EXPECT_EQ(service.readSecret(kService, kAccount), written);
    ASSERT_TRUE(service.writeSecret(kService, kAccount, rewritten).ok());
    // The window store has not seen this value, which the other one wrote, so it must ask the
    // keyring again and not answer from its own earlier write.
    EXPECT_EQ(window.readSecret(kService, kAccount), rewritten);
    EXPECT_EQ(service.readSecret(kService, kAccount), rewritten);
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
}

}  // namespace
}  // namespace pellora::testing
