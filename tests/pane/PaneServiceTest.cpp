// The pane with the real control channel, settings file and gnome-keyring, against a running
// pellora-server on a private session bus in a temporary home. The settings point the Corvane
// at loopback and leave the listener off.

#include "common/ControlWords.h"
#include "common/SettingsKeys.h"
#include "platform/linux/bus/DBusNotificationCenter.h"
#include "platform/linux/libsecret/SecretServiceStore.h"
#include "platform/linux/systemd/SystemdUserServiceManager.h"
#include "platform/posix/JsonDomainStore.h"
#include "platform/posix/QtRunLoop.h"
#include "tests/pane/PaneFixture.h"
#include "tests/pane/ServiceProbe.h"
#include "tests/support/BusPeer.h"
#include "tests/support/Ports.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace pellora::testing {
namespace {

const QString kIdleLine = QStringLiteral("Setting new CV status: disconnected.");
const QString kReloadLine = QStringLiteral("Reloading preferences...");
const QString kUpdateLine =
    QStringLiteral("Received command from PreferencePane: BPL_UpdatePreferences");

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

TEST(PaneWithService, SavedSettingsAndKeyReachTheRunningService) {
    TestHome home;
    home.writeSettings({{keys::kBcvHost, QStringLiteral("127.0.0.1")},
                        {keys::kBcvPort, 7003},
                        {keys::kBplPort, 0},
                        {keys::kBplRunAtStart, false},
                        {keys::kBplScriptsLocation, home.path() + QStringLiteral("/old")}});
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    ASSERT_TRUE(bus.startKeyring(home));
    const QProcessEnvironment environment = home.environment(bus.address());
    adoptEnvironment(environment);

    ProgramRun server(QStringLiteral(PELLORA_SERVER_PATH), {}, environment);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitForLines(kIdleLine, 2, 15000));

    const QString connectionName = QUuid::createUuid().toString();
    {
        RecordingLog log;
        platform::QtRunLoop runLoop;
        platform::JsonDomainStore domains(home.configDir(), log);
        platform::SecretServiceStore credentials(log, QStringLiteral("Pellora gateway key"));
        platform::DBusNotificationCenter center(
            QDBusConnection::connectToBus(bus.address(), connectionName), log);
        FakeServiceManager services;
        FakeAuthority authority;
        panehost::PreferencePanePlugin* plugin = panePlugin();
        ASSERT_NE(plugin, nullptr);
        auto pane =
            plugin->createPane({runLoop, log, domains, credentials, center, services, authority});
        std::unique_ptr<QWidget> view(pane->loadMainView());
        view->show();

        // The service answers the status request: stopped, which saves once.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return pane->property("serviceIsRunning").toBool(); }, 10000));
        EXPECT_TRUE(server.waitForLines(kUpdateLine, 1, 10000));

        QTest::mouseClick(view->findChild<QToolButton*>(QStringLiteral("lockButton")),
                          Qt::LeftButton);
        ASSERT_TRUE(authority.answer(platform::AuthorizationResult::Outcome::Authorized));
        auto* scripts = view->findChild<QLineEdit*>(QStringLiteral("bplScriptsDir"));
        auto* key = view->findChild<QLineEdit*>(QStringLiteral("bcvKey"));
        ASSERT_TRUE(scripts->isEnabled());
        const QString newFolder = home.path() + QStringLiteral("/new scripts");
        writeFolderProbe(home.path() + QStringLiteral("/old"));
        writeFolderProbe(newFolder);
        scripts->setText(newFolder);
        key->setText(QStringLiteral("key written by the pane"));
        pane->willUnselect();
        pane->didUnselect();

        EXPECT_TRUE(server.waitForLines(kUpdateLine, 2, 10000));
        EXPECT_TRUE(server.waitForLines(kReloadLine, 3, 10000));
        EXPECT_TRUE(log.lines.filter(QStringLiteral("Could not")).isEmpty())
            << log.lines.join('\n').toStdString();
        EXPECT_TRUE(services.started.isEmpty());

        const std::optional<QVariantMap> stored = domains.persistentDomain(keys::kDomainName);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->value(keys::kBplScriptsLocation).toString(),
                  home.path() + QStringLiteral("/new scripts"));
        EXPECT_FALSE(stored->contains(keys::kBcvGatewayKey));

        // Start from the pane: the listener runs with the saved settings, and the next command
        // is resolved in the new scripts folder. Port 0: one of the system's choosing.
        view->findChild<QLineEdit*>(QStringLiteral("bplPort"))->setText(QStringLiteral("0"));
        auto* startStop = view->findChild<QPushButton*>(QStringLiteral("toggleStartStop"));
        ASSERT_TRUE(startStop->isEnabled());
        QTest::mouseClick(startStop, Qt::LeftButton);
        ASSERT_TRUE(server.waitForLine(QStringLiteral("Successfully started listener!"), 10000));
        EXPECT_EQ(folderTheProbeRanIn(server, home.path()), newFolder);
        view.reset();
        pane.reset();
    }
    QDBusConnection::disconnectFromBus(connectionName);
    // The entry the service reads: the one the pane wrote, findable as the README says.
    EXPECT_EQ(secretToolLookup(environment), QStringLiteral("key written by the pane"));
    server.stop();
}

// A build from source: no user unit is installed and no user manager runs. The real systemctl
// refuses, and the pane says so; a start then cancelled leaves it stopped and editable.
TEST(PaneWithService, AServiceManagerThatCannotStartTheServiceIsShownAndCancelIsAStop) {
    TestHome home;
    home.writeSettings({{keys::kBcvHost, QStringLiteral("127.0.0.1")},
                        {keys::kBcvPort, 7003},
                        {keys::kBplPort, 0},
                        {keys::kBplRunAtStart, false},
                        {keys::kBplScriptsLocation, home.path()}});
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
    const QString connectionName = QUuid::createUuid().toString();
    {
        RecordingLog log;
        platform::QtRunLoop runLoop;
        platform::JsonDomainStore domains(home.configDir(), log);
        MemoryCredentialStore credentials;
        platform::DBusNotificationCenter center(
            QDBusConnection::connectToBus(bus.address(), connectionName), log);
        platform::SystemdUserServiceManager services;
        FakeAuthority authority;
        panehost::PreferencePanePlugin* plugin = panePlugin();
        ASSERT_NE(plugin, nullptr);
        auto pane =
            plugin->createPane({runLoop, log, domains, credentials, center, services, authority});
        std::unique_ptr<QWidget> view(pane->loadMainView());
        view->show();

        auto* message = view->findChild<QLabel*>(QStringLiteral("saveFailure"));
        const QString prefix = QStringLiteral("The Pellora service could not be started: ");
        ASSERT_TRUE(QTest::qWaitFor([&] { return message->text().startsWith(prefix); }, 20000))
            << log.lines.join('\n').toStdString();
        EXPECT_GT(message->text().size(), prefix.size());
        EXPECT_TRUE(message->isVisible());

        QTest::mouseClick(view->findChild<QToolButton*>(QStringLiteral("lockButton")),
                          Qt::LeftButton);
        ASSERT_TRUE(authority.answer(platform::AuthorizationResult::Outcome::Authorized));
        auto* startStop = view->findChild<QPushButton*>(QStringLiteral("toggleStartStop"));
        auto* port = view->findChild<QLineEdit*>(QStringLiteral("bplPort"));
        QTest::mouseClick(startStop, Qt::LeftButton);
        EXPECT_EQ(startStop->text(), QStringLiteral("Cancel"));
        EXPECT_FALSE(port->isEnabled());
        QTest::mouseClick(startStop, Qt::LeftButton);
        EXPECT_EQ(startStop->text(), QStringLiteral("Start"));
        EXPECT_TRUE(port->isEnabled());
        // The start asked for the service once more; its answer comes before the window goes.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return log.lines.filter(QStringLiteral("Could not start")).size() == 2; },
            20000));
        pane->willUnselect();
        EXPECT_EQ(domains.persistentDomain(keys::kDomainName)->value(keys::kBplRunAtStart),
                  QVariant(false));
        view.reset();
        pane.reset();
    }
    QDBusConnection::disconnectFromBus(connectionName);
}

// The service stopped by the service manager (SIGTERM) while the pane shows it running: the
// pane shows it gone, and the stored run-at-start stays, so the next login starts it again.
TEST(PaneWithService, TheEndOfTheServiceIsShownAndLeavesRunAtStartAlone) {
    TestHome home;
    const RefusingPort corvanePort;
    home.writeSettings({{keys::kBcvHost, QStringLiteral("127.0.0.1")},
                        {keys::kBcvPort, corvanePort.port()},
                        {keys::kBplPort, 0},
                        {keys::kBplRunAtStart, true},
                        {keys::kBplScriptsLocation, home.path()}});
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    const QProcessEnvironment environment = home.environment(bus.address());
    ProgramRun server(QStringLiteral(PELLORA_SERVER_PATH), {}, environment);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitForLine(QStringLiteral("Successfully started listener!"), 15000));

    const QString connectionName = QUuid::createUuid().toString();
    {
        RecordingLog log;
        platform::QtRunLoop runLoop;
        platform::JsonDomainStore domains(home.configDir(), log);
        MemoryCredentialStore credentials;
        platform::DBusNotificationCenter center(
            QDBusConnection::connectToBus(bus.address(), connectionName), log);
        FakeServiceManager services;
        FakeAuthority authority;
        panehost::PreferencePanePlugin* plugin = panePlugin();
        ASSERT_NE(plugin, nullptr);
        auto pane =
            plugin->createPane({runLoop, log, domains, credentials, center, services, authority});
        std::unique_ptr<QWidget> view(pane->loadMainView());
        view->show();
        auto* listenerText = view->findChild<QLabel*>(QStringLiteral("bplStatusLabel"));
        auto* startStop = view->findChild<QPushButton*>(QStringLiteral("toggleStartStop"));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return listenerText->text() == QStringLiteral("Listener is running"); }, 10000));
        EXPECT_EQ(startStop->text(), QStringLiteral("Stop"));

        EXPECT_EQ(server.stop(), 0);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return listenerText->text() == QStringLiteral("Service not running"); }, 5000))
            << listenerText->text().toStdString();
        EXPECT_FALSE(pane->property("serviceIsRunning").toBool());
        EXPECT_EQ(pane->property("currentServerStatus").toInt(), 0);
        EXPECT_EQ(startStop->text(), QStringLiteral("Start"));
        EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("bcvStatusLabel"))->text(),
                  QStringLiteral("Not connected to the Corvane"));

        const std::optional<QVariantMap> stored = domains.persistentDomain(keys::kDomainName);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->value(keys::kBplRunAtStart), QVariant(true));
        view.reset();
        pane.reset();
    }
    QDBusConnection::disconnectFromBus(connectionName);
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
