// pellora-preferences: the preferences host. It finds the installed settings panes, lends the
// first one the platform's facilities and shows it in a window; closing the window leaves the
// pane. This file only puts the pieces together.

#include "common/CommandLine.h"
#include "common/ControlWords.h"
#include "common/Settings.h"
#include "panehost/PaneLoader.h"
#include "panehost/PreferencePane.h"
#include "panehost/PreferencesWindow.h"
#include "panehost/Translations.h"
#include "platform/Authority.h"
#include "platform/CredentialStore.h"
#include "platform/DomainStore.h"
#include "platform/FolderSeed.h"
#include "platform/HostAddresses.h"
#include "platform/HostParts.h"
#include "platform/Log.h"
#include "platform/NameWatch.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/RunsClient.h"
#include "platform/ServiceManager.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMessageBox>
#include <QTranslator>

namespace {

// On the first start the default scripts folder is made with the sample scripts installed
// beside this program, once: a folder that exists is never touched, and one the user removed
// stays gone.
void provideSampleScripts(pellora::platform::Log& log) {
    pellora::platform::provideSampleScripts(
        QDir::cleanPath(QCoreApplication::applicationDirPath() + u'/' +
                        QStringLiteral(PELLORA_SAMPLES_RELATIVE)),
        pellora::settings::defaultScriptsLocation(), pellora::settings::sampleScriptsRecord(), log);
}

pellora::CommandLine commandLine() {
    return pellora::CommandLine(
        QStringLiteral("pellora-preferences"), QStringLiteral("pellora-preferences [options]"),
        QStringLiteral("Shows the settings and the status of the Pellora service in a window: the\n"
                       "listener's port, the scripts folder, the Corvane's address, port and\n"
                       "gateway key, behind an administrator lock. It takes no arguments, beside\n"
                       "the options of every Qt program (-platform, -display, ...)."));
}

}  // namespace

int main(int argc, char* argv[]) {
    // The help and the version are given before the window system is even asked for; the
    // application object takes Qt's own options out of the arguments, the rest is read after.
    if (const auto done = commandLine().answerHelpOrVersion(pellora::argumentsOf(argc, argv))) {
        return *done;
    }
    QApplication app(argc, argv);
    {
        pellora::CommandLine rest = commandLine();
        if (const auto done = rest.parse(QApplication::arguments())) {
            return *done;
        }
        if (!rest.parser().positionalArguments().isEmpty()) {
            return rest.badCall(QStringLiteral("takes no arguments, but was given \"%1\"")
                                    .arg(rest.parser().positionalArguments().join(u' ')));
        }
    }
    QApplication::setApplicationName(QStringLiteral("pellora-preferences"));
    QApplication::setDesktopFileName(QStringLiteral("de.brisel.pellora.preferences"));
    using namespace pellora::platform;
    // The window's icon: the icon theme's, as the menu shows it, else the same picture.
    QApplication::setWindowIcon(QIcon::fromTheme(
        QStringLiteral("de.brisel.pellora.preferences"),
        QIcon(QStringLiteral(":/pellora-preferences/de.brisel.pellora.preferences.svg"))));
    QTranslator qtTexts;
    if (pellora::panehost::loadQtTranslations(qtTexts)) {
        QApplication::installTranslator(&qtTexts);
    }
    QTranslator hostTexts;
    if (pellora::panehost::loadHostTranslations(hostTexts)) {
        QApplication::installTranslator(&hostTexts);
    }

    const std::unique_ptr<Log> systemLog = makeHostLog(QStringLiteral("pellora-preferences"));
    Log& log = *systemLog;
    const auto fail = [&log](const QString& problem) {
        log.write(problem);
        QMessageBox::critical(nullptr, QObject::tr("Preferences"), problem);
        return 1;
    };

    const QString paneFolder = pellora::panehost::installedPaneFolder();
    const std::vector<pellora::panehost::FoundPane> panes =
        pellora::panehost::findPanes({paneFolder}, log);
    if (panes.empty()) {
        return fail(QObject::tr("No settings pane is installed in %1.").arg(paneFolder));
    }
    const std::unique_ptr<NotificationCenter> notifications = connectHostNotifications(log);
    if (notifications == nullptr) {
        return fail(
            QObject::tr("The desktop session bus cannot be reached, so the settings "
                        "cannot talk to their service."));
    }

    provideSampleScripts(log);
    const HostParts parts = makeHostParts(log, pellora::words::kServiceBusName);
    if (parts.names == nullptr || parts.runs == nullptr) {
        return fail(
            QObject::tr("The desktop session bus cannot be reached, so the settings "
                        "cannot talk to their service."));
    }

    pellora::panehost::PreferencePanePlugin& plugin = *panes.front().plugin;
    const std::unique_ptr<pellora::panehost::PreferencePane> pane = plugin.createPane(
        {*parts.runLoop, log, *parts.domains, *parts.credentials, *notifications, *parts.services,
         *parts.authority, *parts.names, *parts.addresses, *parts.runs});
    pellora::panehost::PreferencesWindow window(*pane, plugin.paneTitle());
    window.show();
    return QApplication::exec();
}
