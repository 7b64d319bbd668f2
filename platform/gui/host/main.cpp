// pellora-preferences: the preferences host. It finds the installed settings panes, lends the
// first one the platform's facilities and shows it in a window; closing the window leaves the
// pane. This file only puts the pieces together.

#include "common/Settings.h"
#include "platform/DBusNotificationCenter.h"
#include "platform/DomainStore.h"
#include "platform/FolderSeed.h"
#include "platform/Log.h"
#include "platform/PosixProcessLauncher.h"
#include "platform/QtRunLoop.h"
#include "platform/ServiceManager.h"
#include "platform/gui/PaneLoader.h"
#include "platform/gui/PolkitAuthority.h"
#include "platform/gui/PreferencePane.h"
#include "platform/gui/PreferencesWindow.h"
#include "platform/libsecret/SecretServiceStore.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QMessageBox>

namespace {

// On the first start the default scripts folder is made with the sample scripts installed
// beside this program; a folder that exists is never touched.
void provideSampleScripts(pellora::platform::Log& log) {
    using pellora::platform::FolderSeedResult;
    const QString folder = pellora::settings::defaultScriptsLocation();
    const FolderSeedResult result = pellora::platform::seedFolder(
        QDir::cleanPath(QCoreApplication::applicationDirPath() + u'/' +
                        QStringLiteral(PELLORA_SAMPLES_RELATIVE)),
        folder);
    if (result.outcome == FolderSeedResult::Outcome::Created) {
        log.write(
            QStringLiteral("Copied %1 sample scripts to %2").arg(result.filesCopied).arg(folder));
    } else if (result.outcome == FolderSeedResult::Outcome::Failed) {
        log.write(QStringLiteral("Could not copy the sample scripts: %1").arg(result.problem));
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pellora-preferences"));
    QApplication::setDesktopFileName(QStringLiteral("de.brisel.pellora.preferences"));
    using namespace pellora::platform;

    SystemLog log(QStringLiteral("pellora-preferences"));
    const auto fail = [&log](const QString& problem) {
        log.write(problem);
        QMessageBox::critical(nullptr, QObject::tr("Preferences"), problem);
        return 1;
    };

    const QString paneFolder = gui::installedPaneFolder();
    const std::vector<gui::FoundPane> panes = gui::findPanes({paneFolder}, log);
    if (panes.empty()) {
        return fail(QObject::tr("No settings pane is installed in %1.").arg(paneFolder));
    }
    const auto notifications = DBusNotificationCenter::connectToSessionBus(log);
    if (notifications == nullptr) {
        return fail(
            QObject::tr("The desktop session bus cannot be reached, so the settings "
                        "cannot talk to their service."));
    }

    provideSampleScripts(log);
    QtRunLoop runLoop;
    JsonDomainStore domains(JsonDomainStore::userConfigDirectory(), log);
    SecretServiceStore credentials(log, QStringLiteral("Pellora gateway key"));
    PosixProcessLauncher launcher;
    SystemdUserServiceManager services(launcher);
    gui::PolkitAuthority authority(QDBusConnection::systemBus());

    gui::PreferencePanePlugin& plugin = *panes.front().plugin;
    const std::unique_ptr<gui::PreferencePane> pane = plugin.createPane(
        {runLoop, log, domains, credentials, *notifications, services, authority});
    gui::PreferencesWindow window(*pane, plugin.paneTitle());
    window.show();
    return QApplication::exec();
}
