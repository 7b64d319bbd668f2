// Takes the README's pictures of the settings pane in a real window: stopped, unlocked
// (authorized) and started, in one language. The states come from status messages fed
// through the fake control channel, as the service would send them.
//
//   pane_screenshots OUTPUT_FOLDER LANGUAGE     (LANGUAGE: en, de)

#include "common/SettingsKeys.h"
#include "tests/pane/PaneFixture.h"

#include <QApplication>
#include <QDir>
#include <QTest>

#include <cstdio>

namespace {

using namespace pellora;

bool shoot(testing::PaneHarness& harness, const QString& folder, const QString& language,
           const char* state) {
    QWidget& window = harness.window();
    window.adjustSize();
    QTest::qWait(200);  // let the window system draw the window once
    const QString path =
        QStringLiteral("%1/pane-%2-%3.png").arg(folder, QString::fromLatin1(state), language);
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER LANGUAGE\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString language = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(folder);
    QLocale::setDefault(QLocale(language));

    testing::PaneHarness harness;
    harness.domains.domains[keys::kDomainName] = {
        {keys::kBplPort, 7016},
        {keys::kBplRunAtStart, false},
        {keys::kBplScriptsLocation, QStringLiteral("/home/anna/Brisel Sample Scripts")},
        {keys::kBcvHost, QStringLiteral("127.0.0.1")},
        {keys::kBcvPort, 7003},
    };
    harness.credentials.entries[{keys::kCredentialService, keys::kCredentialAccount}] =
        QStringLiteral("gateway-key");
    harness.load();

    // The service's answer to the pane's status request.
    harness.receive(words::kBothStopped);
    bool ok = shoot(harness, folder, language, "stopped");

    harness.unlock();
    ok = shoot(harness, folder, language, "authorized") && ok;

    QTest::mouseClick(harness.button("toggleStartStop"), Qt::LeftButton);
    for (const QString& message : {words::kListenerIsStarting, words::kListenerDidStart,
                                   words::kCorvaneConnected, words::kCorvaneAuthorized}) {
        harness.receive(message);
    }
    ok = shoot(harness, folder, language, "started") && ok;
    return ok ? 0 : 1;
}
