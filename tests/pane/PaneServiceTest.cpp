// The pane with the real control channel, name watch, settings file and gnome-keyring, against
// a running pellora-server on a private session bus in a temporary home. The settings point
// the Corvane at loopback.

#include "common/ControlWords.h"
#include "common/SettingsKeys.h"
#include "panehost/MessageFrame.h"
#include "platform/linux/bus/DBusNameWatch.h"
#include "platform/linux/bus/DBusNotificationCenter.h"
#include "platform/linux/bus/DBusRunsClient.h"
#include "platform/linux/libsecret/SecretServiceStore.h"
#include "platform/linux/systemd/SystemdUserServiceManager.h"
#include "platform/posix/JsonDomainStore.h"
#include "platform/posix/PosixHostAddresses.h"
#include "platform/posix/QtRunLoop.h"
#include "tests/pane/PaneFixture.h"
#include "tests/pane/ServiceProbe.h"
#include "tests/support/BusPeer.h"
#include "tests/support/FakeCorvane.h"
#include "tests/support/Ports.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace pellora::testing {
namespace {

const QString kIdleLine = QStringLiteral("Setting new CV status: disconnected.");
const QString kReloadLine = QStringLiteral("Reloading preferences...");
const QString kUpdateLine =
    QStringLiteral("Received command from PreferencePane: BPL_UpdatePreferences");
const QString kStartedLine = QStringLiteral("Successfully started listener!");

QString secretToolLookup(const QProcessEnvironment& environment) {
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("service"), keys::kCredentialService,
                QStringLiteral("account"), keys::kCredentialAccount});
    if (!tool.waitForFinished(10000)) {
        tool.kill();
        tool.waitForFinished(3000);
        return QStringLiteral("(secret-tool did not finish)");
    }
    return QString::fromUtf8(tool.readAllStandardOutput());
}

QString withoutMnemonic(QString text) {
    return text.remove(QLatin1Char('&'));
}

// The pane as the host makes it, on its own connection to the test's bus: the real center,
// name watch, settings file and addresses; the service manager and the lock are fakes unless
// a test gives its own manager.
class PaneOnBus {
public:
    PaneOnBus(const TestHome& home, const QString& busAddress,
              platform::CredentialStore* credentials = nullptr,
              platform::ServiceManager* services = nullptr)
        : connectionName_(QUuid::createUuid().toString()),
          domains(home.configDir(), log),
          bus_(QDBusConnection::connectToBus(busAddress, connectionName_)) {
        center_ = std::make_unique<platform::DBusNotificationCenter>(bus_, log);
        names_ = std::make_unique<platform::DBusNameWatch>(bus_, log);
        runs_ = std::make_unique<platform::DBusRunsClient>(bus_, words::kServiceBusName);
        panehost::PreferencePanePlugin* plugin = panePlugin();
        if (plugin == nullptr) {
            return;
        }
        pane = plugin->createPane({runLoop, log, domains,
                                   credentials != nullptr ? *credentials : memoryCredentials,
                                   *center_, services != nullptr ? *services : fakeServices,
                                   authority, *names_, addresses, *runs_});
        view.reset(pane->loadMainView());
        view->show();
    }
    ~PaneOnBus() {
        view.reset();
        pane.reset();
        runs_.reset();
        names_.reset();
        center_.reset();
        bus_ = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(connectionName_);
    }

    template <typename T>
    T* find(const char* name) {
        return view->findChild<T*>(QString::fromLatin1(name));
    }
    QString text(const char* label) { return find<QLabel>(label)->text(); }
    QString message(const char* frame) {
        auto* found = find<panehost::MessageFrame>(frame);
        return found->isHidden() ? QString() : found->text();
    }
    bool waitForText(const char* label, const QString& text, int timeoutMs) {
        return QTest::qWaitFor([&] { return this->text(label) == text; }, timeoutMs);
    }
    void unlock() {
        QTest::mouseClick(find<QToolButton>("lockButton"), Qt::LeftButton);
        ASSERT_TRUE(authority.answer(platform::AuthorizationResult::Outcome::Authorized));
    }

private:
    QString connectionName_;

public:
    RecordingLog log;
    platform::QtRunLoop runLoop;
    platform::JsonDomainStore domains;
    MemoryCredentialStore memoryCredentials;
    FakeServiceManager fakeServices;
    FakeAuthority authority;
    platform::PosixHostAddresses addresses;
    std::unique_ptr<panehost::PreferencePane> pane;
    std::unique_ptr<QWidget> view;

private:
    QDBusConnection bus_;
    std::unique_ptr<platform::DBusNotificationCenter> center_;
    std::unique_ptr<platform::DBusNameWatch> names_;
    std::unique_ptr<platform::DBusRunsClient> runs_;
};

QVariantMap idleSettings(const TestHome& home, int corvanePort = 7003) {
    return {{keys::kBcvHost, QStringLiteral("127.0.0.1")},
            {keys::kBcvPort, corvanePort},
            {keys::kBplPort, 0},
            {keys::kBplRunAtStart, false},
            {keys::kBplScriptsLocation, home.path()}};
}

TEST(PaneWithService, SavedSettingsAndKeyReachTheRunningService) {
    TestHome home;
    QVariantMap settings = idleSettings(home);
    settings.insert(keys::kBplScriptsLocation, home.path() + QStringLiteral("/old"));
    home.writeSettings(settings);
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    ASSERT_TRUE(bus.startKeyring(home));
    const QProcessEnvironment environment = home.environment(bus.address());
    adoptEnvironment(environment);

    ProgramRun server(QStringLiteral(PELLORA_SERVER_PATH), {}, environment);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitForLines(kIdleLine, 2, 15000));
    {
        RecordingLog keyLog;
        platform::SecretServiceStore credentials(keyLog, QStringLiteral("Pellora gateway key"));
        PaneOnBus p(home, bus.address(), &credentials);
        ASSERT_NE(p.pane, nullptr);

        // The service answers the status request: stopped, which saves once.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return p.pane->property("serviceIsRunning").toBool(); }, 10000));
        EXPECT_TRUE(server.waitForLines(kUpdateLine, 1, 10000));

        p.unlock();
        auto* scripts = p.find<QLineEdit>("bplScriptsDir");
        auto* key = p.find<QLineEdit>("bcvKey");
        ASSERT_FALSE(scripts->isReadOnly());
        const QString newFolder = home.path() + QStringLiteral("/new scripts");
        writeFolderProbe(home.path() + QStringLiteral("/old"));
        writeFolderProbe(newFolder);
        scripts->setText(newFolder);
        key->setText(QStringLiteral("key written by the pane"));
        p.pane->willUnselect();
        p.pane->didUnselect();

        EXPECT_TRUE(server.waitForLines(kUpdateLine, 2, 10000));
        EXPECT_TRUE(server.waitForLines(kReloadLine, 3, 10000));
        EXPECT_TRUE(p.log.lines.filter(QStringLiteral("Could not")).isEmpty())
            << p.log.lines.join('\n').toStdString();
        EXPECT_TRUE(p.fakeServices.started.isEmpty());

        const std::optional<QVariantMap> stored = p.domains.persistentDomain(keys::kDomainName);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->value(keys::kBplScriptsLocation).toString(), newFolder);
        EXPECT_FALSE(stored->contains(keys::kBcvGatewayKey));

        // Start from the pane: the listener runs with the saved settings, and the next command
        // is resolved in the new scripts folder. Port 0: one of the system's choosing.
        p.find<QLineEdit>("bplPort")->setText(QStringLiteral("0"));
        auto* startStop = p.find<QPushButton>("toggleStartStop");
        ASSERT_TRUE(startStop->isEnabled());
        QTest::mouseClick(startStop, Qt::LeftButton);
        ASSERT_TRUE(server.waitForLine(kStartedLine, 10000));
        EXPECT_EQ(folderTheProbeRanIn(server, home.path()), newFolder);
    }
    // The entry the service reads: the one the pane wrote, findable as the README says.
    EXPECT_EQ(secretToolLookup(environment), QStringLiteral("key written by the pane"));
    server.stop();
}

// A build from source: no user unit is installed and no user manager runs. The real systemctl
// refuses, and the pane says so in one sentence with a Retry; a start then cancelled leaves it
// stopped and editable.
TEST(PaneWithService, AServiceManagerThatCannotStartTheServiceIsShownAndCancelIsAStop) {
    TestHome home;
    home.writeSettings(idleSettings(home));
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    // systemctl runs as a child of this process, in the test's home only.
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;
    const QProcessEnvironment homeEnvironment = home.environment(bus.address());
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
                             "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS"}) {
        const QString value = homeEnvironment.value(QString::fromLatin1(name));
        environment.push_back(std::make_unique<ScopedEnvironment>(
            name, value.isEmpty() ? std::nullopt : std::optional<QByteArray>(value.toLocal8Bit())));
    }
    platform::SystemdUserServiceManager services;
    PaneOnBus p(home, bus.address(), nullptr, &services);
    ASSERT_NE(p.pane, nullptr);

    const QString prefix = QStringLiteral("The Pellora service could not be started: ");
    // Nobody holds the service's name: the service is asked for at once, well before the
    // 2.0 s check.
    EXPECT_TRUE(
        p.waitForText("bplStatusLabel", QStringLiteral("Starting the Pellora service…"), 1000));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return p.message("serviceProblem").startsWith(prefix); }, 20000))
        << p.log.lines.join('\n').toStdString();
    const QString reason = p.message("serviceProblem").mid(prefix.size());
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_FALSE(reason.contains(QStringLiteral("Created symlink"))) << reason.toStdString();
    EXPECT_TRUE(reason.endsWith(u'.')) << reason.toStdString();
    EXPECT_EQ(p.text("bplStatusLabel"), QStringLiteral("Service not running"));
    auto* retry = p.find<QPushButton>("retryService");
    ASSERT_TRUE(retry->isVisible());

    // Retry asks again, and says again why it failed.
    QTest::mouseClick(retry, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return p.log.lines.filter(QStringLiteral("Could not start")).size() == 2; }, 20000));
    EXPECT_TRUE(p.message("serviceProblem").startsWith(prefix));

    p.unlock();
    auto* startStop = p.find<QPushButton>("toggleStartStop");
    auto* port = p.find<QLineEdit>("bplPort");
    QTest::mouseClick(startStop, Qt::LeftButton);
    EXPECT_EQ(withoutMnemonic(startStop->text()), QStringLiteral("Cancel"));
    EXPECT_TRUE(port->isReadOnly());
    QTest::mouseClick(startStop, Qt::LeftButton);
    EXPECT_EQ(withoutMnemonic(startStop->text()), QStringLiteral("Start"));
    EXPECT_FALSE(port->isReadOnly());
    // The start asked for the service once more; its answer comes before the window goes.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return p.log.lines.filter(QStringLiteral("Could not start")).size() == 3; }, 20000));
    p.pane->willUnselect();
    EXPECT_EQ(p.domains.persistentDomain(keys::kDomainName)->value(keys::kBplRunAtStart),
              QVariant(false));
}

// The service stopped by the service manager (SIGTERM) while the pane shows it running: the
// pane shows it gone, and the stored run-at-start stays, so the next login starts it again.
TEST(PaneWithService, TheEndOfTheServiceIsShownAndLeavesRunAtStartAlone) {
    TestHome home;
    const RefusingPort corvanePort;
    QVariantMap settings = idleSettings(home, corvanePort.port());
    settings.insert(keys::kBplRunAtStart, true);
    home.writeSettings(settings);
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    ProgramRun server(QStringLiteral(PELLORA_SERVER_PATH), {}, home.environment(bus.address()));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitForLine(kStartedLine, 15000));

    PaneOnBus p(home, bus.address());
    ASSERT_NE(p.pane, nullptr);
    auto* startStop = p.find<QPushButton>("toggleStartStop");
    ASSERT_TRUE(p.waitForText("bplStatusLabel", QStringLiteral("Listener is running"), 10000));
    EXPECT_EQ(withoutMnemonic(startStop->text()), QStringLiteral("Stop"));

    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(p.waitForText("bplStatusLabel", QStringLiteral("Service not running"), 5000))
        << p.text("bplStatusLabel").toStdString();
    EXPECT_FALSE(p.pane->property("serviceIsRunning").toBool());
    EXPECT_EQ(p.pane->property("currentServerStatus").toInt(), 0);
    EXPECT_EQ(withoutMnemonic(startStop->text()), QStringLiteral("Start"));
    EXPECT_EQ(p.text("bcvStatusLabel"), QStringLiteral("Not connected to the Corvane"));

    const std::optional<QVariantMap> stored = p.domains.persistentDomain(keys::kDomainName);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->value(keys::kBplRunAtStart), QVariant(true));
}

// A crash, an out-of-memory kill or SIGKILL says nothing on the channel; the bus frees the
// service's name the moment its connection goes, and the window follows.
TEST(PaneWithService, AKilledServiceIsShownGoneWithinTwoSecondsAndStartStaysUsable) {
    TestHome home;
    FakeCorvane corvane({});
    ASSERT_GT(corvane.port(), 0);
    QVariantMap settings = idleSettings(home, corvane.port());
    settings.insert(keys::kBplRunAtStart, true);
    home.writeSettings(settings);
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    ProgramRun server(QStringLiteral(PELLORA_SERVER_PATH), {}, home.environment(bus.address()));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitForLine(QStringLiteral("Setting new CV status: authenticated."), 15000));

    PaneOnBus p(home, bus.address());
    ASSERT_NE(p.pane, nullptr);
    ASSERT_TRUE(p.waitForText("bplStatusLabel", QStringLiteral("Listener is running"), 10000));
    ASSERT_TRUE(p.waitForText("bcvStatusLabel", QStringLiteral("Signed in at the Corvane"), 10000));
    p.unlock();
    auto* startStop = p.find<QPushButton>("toggleStartStop");
    EXPECT_TRUE(startStop->isEnabled());

    QElapsedTimer sinceKill;
    sinceKill.start();
    ASSERT_EQ(::kill(static_cast<pid_t>(server.pid()), SIGKILL), 0);
    ASSERT_TRUE(p.waitForText("bplStatusLabel", QStringLiteral("Service not running"), 2000))
        << p.text("bplStatusLabel").toStdString() << "\n"
        << p.log.lines.join('\n').toStdString();
    EXPECT_LT(sinceKill.elapsed(), 2000);
    EXPECT_EQ(p.text("bcvStatusLabel"), QStringLiteral("Not connected to the Corvane"));
    EXPECT_EQ(accessibleName(p.find<QLabel>("bplStatusIcon")),
              QStringLiteral("Listener status: problem"));
    EXPECT_EQ(withoutMnemonic(startStop->text()), QStringLiteral("Start"));
    EXPECT_TRUE(startStop->isEnabled());
    EXPECT_FALSE(p.find<QLineEdit>("bplPort")->isReadOnly());

    // Start brings the service back through the service manager.
    QTest::mouseClick(startStop, Qt::LeftButton);
    EXPECT_EQ(p.fakeServices.started, QStringList{QStringLiteral("de.brisel.pellora.service")});
    EXPECT_EQ(p.text("bplStatusLabel"), QStringLiteral("Starting the Pellora service…"));
    EXPECT_TRUE(p.find<QWidget>("serviceBusy")->isVisible());
}

// Another program holds the listener's port: the service's reason reaches the window.
// Another program holds the port: the service does not stop but waits at starting, trying
// again; the window shows that. (The held port's reason rides on the starting messages.)
TEST(PaneWithService, APortHeldByAnotherProgramLeavesTheListenerStarting) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    TestHome home;
    const RefusingPort corvanePort;
    QVariantMap settings = idleSettings(home, corvanePort.port());
    settings.insert(keys::kBplPort, port);
    settings.insert(keys::kBplRunAtStart, true);
    home.writeSettings(settings);
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    ProgramRun server(QStringLiteral(PELLORA_SERVER_PATH), {}, home.environment(bus.address()));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitForLine(QStringLiteral("Port %1 is held by").arg(port), 15000));

    PaneOnBus p(home, bus.address());
    ASSERT_NE(p.pane, nullptr);
    ASSERT_TRUE(p.waitForText("bplStatusLabel", QStringLiteral("Listener is starting…"), 10000));
    // The window says why, in the service's words.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return p.message("serviceProblem")
                .startsWith(QStringLiteral("The listener cannot serve everyone yet. Port %1 is "
                                           "held by")
                                .arg(port));
        },
        5000))
        << p.message("serviceProblem").toStdString();
    EXPECT_FALSE(server.messages().contains(QStringLiteral("Setting new server status: stopped.")));
    ::close(holder);
    server.stop();
}

// The Corvane takes the connection but never the key.
TEST(PaneWithService, ACorvaneThatNeverAcceptsTheKeyIsShownAsSuch) {
    TestHome home;
    FakeCorvane corvane({QStringLiteral("--auth"), QStringLiteral("refuse")});
    ASSERT_GT(corvane.port(), 0);
    QVariantMap settings = idleSettings(home, corvane.port());
    settings.insert(keys::kBplRunAtStart, true);
    home.writeSettings(settings);
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    ProgramRun server(QStringLiteral(PELLORA_SERVER_PATH), {}, home.environment(bus.address()));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitForLine(kStartedLine, 15000));

    PaneOnBus p(home, bus.address());
    ASSERT_NE(p.pane, nullptr);
    ASSERT_TRUE(p.waitForText("bcvStatusLabel",
                              QStringLiteral("Connected, but the Corvane does not accept the "
                                             "gateway key"),
                              20000))
        << p.text("bcvStatusLabel").toStdString() << "\n"
        << server.messages().join('\n').toStdString();
    EXPECT_EQ(accessibleName(p.find<QLabel>("bcvStatusIcon")),
              QStringLiteral("Corvane link status: warning"));
    EXPECT_EQ(p.text("bplStatusLabel"), QStringLiteral("Listener is running"));
    server.stop();
}

}  // namespace
}  // namespace pellora::testing

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qputenv("LANGUAGE", "en");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
