// The settings window closed right after an edit: its save on close posts
// "BPL_UpdatePreferences" and the program ends at once, as the preferences host does. The
// running service still reloads, and once its listener runs, the next command runs from the
// new scripts folder. (The pane edits settings only while the listener is off.)

#include "common/SettingsKeys.h"
#include "panehost/PreferencesWindow.h"
#include "platform/linux/bus/DBusNameWatch.h"
#include "platform/linux/bus/DBusNotificationCenter.h"
#include "platform/linux/libsecret/SecretServiceStore.h"
#include "platform/posix/JsonDomainStore.h"
#include "platform/posix/PosixHostAddresses.h"
#include "platform/posix/QtRunLoop.h"
#include "tests/pane/PaneFixture.h"
#include "tests/pane/ServiceProbe.h"
#include "tests/support/BusPeer.h"
#include "tests/support/Ports.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

const QString kUpdateLine =
    QStringLiteral("Received command from PreferencePane: BPL_UpdatePreferences");

TEST(PaneWithService, TheSaveOfAWindowClosingAndItsProgramEndingReachesTheService) {
    TestHome home;
    const QString oldFolder = home.path() + QStringLiteral("/old");
    const QString newFolder = home.path() + QStringLiteral("/new");
    writeFolderProbe(oldFolder);
    writeFolderProbe(newFolder);
    const RefusingPort corvanePort;
    home.writeSettings({{keys::kBcvHost, QStringLiteral("127.0.0.1")},
                        {keys::kBcvPort, corvanePort.port()},
                        {keys::kBplPort, 0},
                        {keys::kBplRunAtStart, false},
                        {keys::kBplScriptsLocation, oldFolder}});
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    ASSERT_TRUE(bus.startKeyring(home));
    const QProcessEnvironment environment = home.environment(bus.address());
    // This process is the preferences host.
    adoptEnvironment(environment);

    ProgramRun server(QStringLiteral(PELLORA_SERVER_PATH), {}, environment);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(
        server.waitForLines(QStringLiteral("Setting new CV status: disconnected."), 2, 15000));
    {
        RecordingLog log;
        platform::QtRunLoop runLoop;
        platform::JsonDomainStore domains(home.configDir(), log);
        platform::SecretServiceStore credentials(log, QStringLiteral("Pellora gateway key"));
        // Its own connection, as the host opens it, which ends with the program.
        const auto center = platform::DBusNotificationCenter::connectToSessionBus(log);
        ASSERT_NE(center, nullptr);
        const auto names = platform::DBusNameWatch::connectToSessionBus(log);
        ASSERT_NE(names, nullptr);
        platform::PosixHostAddresses addresses;
        FakeServiceManager services;
        FakeAuthority authority;
        FakeRunsClient runs;
        panehost::PreferencePanePlugin* plugin = panePlugin();
        ASSERT_NE(plugin, nullptr);
        auto pane = plugin->createPane({runLoop, log, domains, credentials, *center, services,
                                        authority, *names, addresses, runs});
        auto window = std::make_unique<panehost::PreferencesWindow>(*pane, plugin->paneTitle());
        window->show();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return pane->property("serviceIsRunning").toBool(); }, 10000));
        QTest::mouseClick(window->findChild<QToolButton*>(QStringLiteral("lockButton")),
                          Qt::LeftButton);
        ASSERT_TRUE(authority.answer(platform::AuthorizationResult::Outcome::Authorized));
        auto* scripts = window->findChild<QLineEdit*>(QStringLiteral("bplScriptsDir"));
        ASSERT_FALSE(scripts->isReadOnly());
        scripts->setText(newFolder);
        // The pane saved once already, on the service's first answer ("stopped").
        ASSERT_TRUE(server.waitForLines(kUpdateLine, 1, 10000));
        window->close();
        // The program ends right away: window, pane and bus connection go.
        window.reset();
        pane.reset();
        ASSERT_TRUE(server.waitForLines(kUpdateLine, 2, 10000))
            << server.messages().join('\n').toStdString();
    }
    BusPeer other(bus.address());
    other.post(QStringLiteral("de.brisel.pellora.prefpane"), QStringLiteral("BPL_StartListener"));
    ASSERT_TRUE(server.waitForLine(QStringLiteral("Successfully started listener!"), 10000));
    EXPECT_EQ(folderTheProbeRanIn(server, home.path()), newFolder);
    server.stop();
}

}  // namespace
}  // namespace pellora::testing
