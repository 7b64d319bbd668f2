// Takes the README's picture of the tray's menu in one language, in a light and in a dark
// palette: the menu as the icon builds it while the listener runs and the Corvane link is
// signed in, with recent runs of which one failed. The state comes from status messages fed
// through the fake control channel and from the fake runs of the service, as the service
// would send them.
//
//   tray_screenshots OUTPUT_FOLDER LANGUAGE     (LANGUAGE: en, de)

#include "common/ControlWords.h"
#include "common/RunRecord.h"
#include "tests/support/DarkPalette.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualRunLoop.h"
#include "tools/tray/TrayController.h"
#include "tools/tray/TrayIcon.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QMenu>
#include <QStyleFactory>
#include <QTest>
#include <QTranslator>

#include <cstdio>

namespace {

using namespace pellora;

// Asked nothing here: the picture changes no setting.
class SilentAuthority final : public platform::Authority {
public:
    void checkAuthorization(const QString&, bool, Completion) override {}
};

platform::RunReport endedRun(uint64_t id, const QString& script, int64_t startedMs, int64_t code) {
    platform::RunReport run;
    run.id = id;
    run.script = QStringLiteral("/home/anna/Brisel Sample Scripts/") + script;
    run.arguments = QStringLiteral("()");
    run.startedMs = startedMs;
    run.end = QLatin1String(runrecord::kEndExited);
    run.code = code;
    run.runTimeMs = 200;
    return run;
}

bool shoot(const QString& path) {
    platform::ManualRunLoop loop;
    testing::RecordingLog log;
    testing::MemoryDomainStore domains;
    SilentAuthority authority;
    testing::RecordingNotificationCenter center;
    testing::FakeNameWatch names;
    testing::FakeRunsClient runs;
    const int64_t today = QDateTime(QDate::currentDate(), QTime(19, 40)).toMSecsSinceEpoch();
    runs.recent = {endedRun(40, QStringLiteral("lights.scpt"), today, 0),
                   endedRun(41, QStringLiteral("blinds.scpt"), today + 180'000, 2),
                   endedRun(42, QStringLiteral("doorbell.scpt"), today + 420'000, 0)};
    tray::TrayController controller({loop, log, domains, authority, center, names, runs},
                                    QStringLiteral("/usr/bin/pellora-preferences"),
                                    [](const QString&) { return true; });
    controller.begin();
    names.setHeld(words::kServiceBusName, true);
    for (const QString& word : {words::kListenerDidStart, words::kCorvaneAuthorized}) {
        center.deliver(
            {words::kNotificationName, words::kServerSender, {{words::kMessageKey, word}}});
    }
    tray::TrayIcon icon(controller, [] {});
    QMenu* menu = nullptr;
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* found = qobject_cast<QMenu*>(widget)) {
            menu = found;
        }
    }
    if (menu == nullptr) {
        std::fprintf(stderr, "the icon has no menu\n");
        return false;
    }
    menu->popup(QPoint(40, 40));
    if (!QTest::qWaitForWindowExposed(menu)) {
        std::fprintf(stderr, "the menu was not shown\n");
        return false;
    }
    QTest::qWait(200);  // let the window system draw it
    const bool saved = menu->grab().save(path);
    menu->hide();
    if (!saved) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER LANGUAGE\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString language = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(folder);
    QLocale::setDefault(QLocale(language));
    QTranslator translator;
    if (translator.load(QLocale(), QStringLiteral("pellora-tray"), QStringLiteral("_"),
                        QStringLiteral(":/pellora-tray/i18n"))) {
        QCoreApplication::installTranslator(&translator);
    } else if (language != QLatin1String("en")) {
        std::fprintf(stderr, "no texts in %s\n", qPrintable(language));
        return 1;
    }
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QPalette lightPalette = QApplication::palette();

    bool ok = shoot(QStringLiteral("%1/tray-menu-%2.png").arg(folder, language));
    QApplication::setPalette(testing::darkPalette());
    ok = shoot(QStringLiteral("%1/tray-menu-dark-%2.png").arg(folder, language)) && ok;
    QApplication::setPalette(lightPalette);
    return ok ? 0 : 1;
}
