// lock-probe: clicks the administrator lock once, as the user who runs it, against polkit on
// the system bus of DBUS_SYSTEM_BUS_ADDRESS, and prints what the lock then shows:
//   pid PID            (first, so that an agent can be started for this process)
//   state locked|unlocked
//   problem TEXT
// "--wait-for-line" waits for one line on standard input before it clicks (the agent is up);
// "--german" shows the texts in German.

#include "panehost/AuthorizationView.h"
#include "panehost/Translations.h"
#include "platform/linux/polkit/PolkitAuthority.h"

#include <QApplication>
#include <QDBusConnection>
#include <QTest>
#include <QToolButton>
#include <QTranslator>

#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

namespace {

// The probe reads the lock's state from the view itself; the delegate's news add nothing.
class UnheardDelegate final : public pellora::panehost::AuthorizationViewDelegate {
public:
    void authorizationViewDidAuthorize(pellora::panehost::AuthorizationView&) override {}
    void authorizationViewDidDeauthorize(pellora::panehost::AuthorizationView&) override {}
};

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    using namespace pellora::panehost;
    using pellora::platform::PolkitAuthority;
    const QStringList arguments = app.arguments();
    QTranslator german;
    if (arguments.contains(QStringLiteral("--german")) &&
        loadHostTranslations(german, QLocale(QLocale::German, QLocale::Germany))) {
        QApplication::installTranslator(&german);
    }
    std::printf("pid %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    if (arguments.contains(QStringLiteral("--wait-for-line"))) {
        std::string line;
        std::getline(std::cin, line);
    }

    PolkitAuthority authority(QDBusConnection::systemBus());
    UnheardDelegate delegate;
    AuthorizationView view(authority, delegate);
    view.setRight(QStringLiteral("de.brisel.pellora.prefpane.unlock"));
    QTest::mouseClick(view.lockButton(), Qt::LeftButton);
    const bool answered =
        QTest::qWaitFor([&] { return view.state() != AuthorizationView::State::Asking; }, 60000);
    std::printf("state %s\nproblem %s\n",
                !answered           ? "asking"
                : view.isUnlocked() ? "unlocked"
                                    : "locked",
                view.problem().toUtf8().constData());
    return 0;
}
