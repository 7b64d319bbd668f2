// pellora-tray: Pellora's icon in the desktop's tray. This file only puts the pieces together.
//
// It waits for the desktop's tray (a StatusNotifierItem host) when there is none yet, as at the
// start of a session, and shows no icon on a desktop that has none.

#include "common/CommandLine.h"
#include "common/ControlWords.h"
#include "common/DesktopNames.h"
#include "platform/Authority.h"
#include "platform/DomainStore.h"
#include "platform/Log.h"
#include "platform/NameWatch.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/RunsClient.h"
#include "platform/TrayHost.h"
#include "platform/TrayPlatform.h"
#include "tools/tray/TrayController.h"
#include "tools/tray/TrayIcon.h"

#include <QApplication>
#include <QDir>
#include <QLocale>
#include <QProcess>
#include <QTranslator>

#include <chrono>
#include <memory>

namespace {

pellora::CommandLine commandLine() {
    return pellora::CommandLine(
        QStringLiteral("pellora-tray"), QStringLiteral("pellora-tray [options]"),
        QStringLiteral("Shows Pellora's listener and Corvane link in the desktop's tray, with a "
                       "menu to start\nand stop the listener and to open the settings and the "
                       "scripts folder. It takes no\narguments, beside the options of every Qt "
                       "program (-platform, -display, ...)."));
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace pellora;
    using namespace std::chrono_literals;
    // The help and the version are given before the window system is asked for; the
    // application object takes Qt's own options out of the arguments, the rest is read after.
    if (const auto done = commandLine().answerHelpOrVersion(argumentsOf(argc, argv))) {
        return *done;
    }
    QApplication app(argc, argv);
    // The tray shows the name as the icon's title.
    app.setApplicationName(desktop::kAppName);
    app.setApplicationDisplayName(desktop::kAppName);
    app.setApplicationVersion(QStringLiteral(PELLORA_VERSION));
    app.setDesktopFileName(QStringLiteral("de.brisel.pellora.tray"));
    // The icon is no window: closing the settings window or a message must not end it.
    app.setQuitOnLastWindowClosed(false);

    {
        CommandLine rest = commandLine();
        if (const auto done = rest.parse(QApplication::arguments())) {
            return *done;
        }
        if (!rest.parser().positionalArguments().isEmpty()) {
            return rest.badCall(QStringLiteral("takes no arguments, but was given \"%1\"")
                                    .arg(rest.parser().positionalArguments().join(u' ')));
        }
    }

    QTranslator translator;
    if (translator.load(QLocale(), QStringLiteral("pellora-tray"), QStringLiteral("_"),
                        QStringLiteral(":/pellora-tray/i18n"))) {
        QCoreApplication::installTranslator(&translator);
    }

    const auto system = platform::TrayPlatform::create();
    const auto log = system->makeLog(QStringLiteral("pellora-tray"));
    const auto runLoop = system->makeRunLoop();
    const auto notifications = system->makeNotificationCenter(*log);
    if (!notifications) {
        // No session bus: no tray to show an icon in either.
        log->write(QStringLiteral("No session bus, so no tray: pellora-tray ends."));
        return 0;
    }
    const auto domains = system->makeDomainStore(*log);
    const auto authority = system->makeAuthority();
    const auto names = system->makeNameWatch(*notifications, *log);
    const auto trayHost = system->watchTrayHost(*notifications);
    const auto runs = system->makeRunsClient(*notifications, words::kServiceBusName);

    const QString settingsProgram =
        QDir(QCoreApplication::applicationDirPath()).filePath(desktop::kSettingsProgram);
    tray::TrayController controller(
        {*runLoop, *log, *domains, *authority, *notifications, *names, *runs}, settingsProgram,
        [](const QString& program) { return QProcess::startDetached(program, {}); });
    controller.begin();

    std::unique_ptr<tray::TrayIcon> icon;
    trayHost->whenAvailable([&icon, &controller, &runLoop] {
        icon = std::make_unique<tray::TrayIcon>(controller, [&runLoop] { runLoop->quit(0); });
    });
    runLoop->callLater(5s, [&icon, &log] {
        if (!icon) {
            log->write(
                QStringLiteral("The desktop shows no tray yet (no StatusNotifierItem host "
                               "on the session bus); waiting for one."));
        }
    });
    return runLoop->run();
}
