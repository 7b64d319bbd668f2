// Takes the README's pictures of the settings pane in the host's window, in one language:
// stopped, unlocked, started, a save that failed, a lock that stayed locked, and the failed
// save again in a dark palette. The states come from status messages fed through the fake
// control channel, as the service would send them, and from the fakes' failures. It refuses
// to take a picture in which a message would not be readable.
//
//   pane_screenshots OUTPUT_FOLDER LANGUAGE     (LANGUAGE: en, de)

#include "common/SettingsKeys.h"
#include "panehost/MessageFrame.h"
#include "tests/pane/PaneFixture.h"

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QStyleFactory>
#include <QTest>

#include <cstdio>
#include <functional>

namespace {

using namespace pellora;
using panehost::MessageFrame;
using Outcome = platform::AuthorizationResult::Outcome;

// A dark theme as Breeze Dark has it.
QPalette darkPalette() {
    QPalette palette;
    const QColor window(0x20, 0x23, 0x26);
    const QColor base(0x14, 0x16, 0x18);
    const QColor text(0xfc, 0xfc, 0xfc);
    const QColor button(0x29, 0x2c, 0x30);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, button);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, button);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, QColor(0xa1, 0xa9, 0xb1));
    palette.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    palette.setColor(QPalette::HighlightedText, text);
    palette.setColor(QPalette::Light, QColor(0x40, 0x44, 0x4a));
    palette.setColor(QPalette::Midlight, QColor(0x33, 0x37, 0x3b));
    palette.setColor(QPalette::Mid, QColor(0x1b, 0x1e, 0x20));
    palette.setColor(QPalette::Dark, QColor(0x10, 0x12, 0x14));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xa1, 0xa9, 0xb1));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x8a, 0x91, 0x98));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x8a, 0x91, 0x98));
    return palette;
}

bool messagesReadable(QWidget& window) {
    bool readable = true;
    // By class name: the plugin holds a copy of the class of its own.
    for (const QLabel* frame : window.findChildren<QLabel*>()) {
        if (!frame->inherits("pellora::panehost::MessageFrame") || frame->isHidden()) {
            continue;
        }
        const MessageFrame::Colours colours = MessageFrame::errorColours(frame->palette());
        const double text = MessageFrame::contrastRatio(colours.text, colours.background);
        const double sign =
            MessageFrame::contrastRatio(colours.accent, frame->palette().color(QPalette::Window));
        std::printf("  %s: text %.1f:1, sign %.1f:1\n", qPrintable(frame->objectName()), text,
                    sign);
        if (text < MessageFrame::kMinimumContrast || sign < MessageFrame::kMinimumContrast) {
            std::fprintf(stderr, "%s is hard to read: text %.2f:1, sign %.2f:1\n",
                         qPrintable(frame->objectName()), text, sign);
            readable = false;
        }
        if (frame->height() < frame->heightForWidth(frame->width())) {
            std::fprintf(stderr, "%s is cut off\n", qPrintable(frame->objectName()));
            readable = false;
        }
    }
    return readable;
}

bool shoot(testing::PaneHarness& harness, const QString& folder, const QString& language,
           const char* state) {
    QWidget& window = harness.window();
    // As small as the content allows; twice, because without a window manager the X server
    // may still confirm an earlier size.
    for (int pass = 0; pass < 2; ++pass) {
        window.adjustSize();
        QTest::qWait(200);  // let the window system draw the window
    }
    if (!messagesReadable(window)) {
        return false;
    }
    const QString path =
        QStringLiteral("%1/pane-%2-%3.png").arg(folder, QString::fromLatin1(state), language);
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// A pane as a user finds it: settings stored, the service answering that it is stopped.
bool shootPane(const QString& folder, const QString& language, const char* state,
               const std::function<void(testing::PaneHarness&)>& bringIntoState) {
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
    harness.receive(words::kBothStopped);
    bringIntoState(harness);
    return shoot(harness, folder, language, state);
}

void failASave(testing::PaneHarness& harness) {
    harness.unlock();
    harness.type("bcvHost", QStringLiteral("127.0.0.2"));
    // What the settings file's folder answers when it is not writable.
    harness.domains.failWritesWith = QStringLiteral("Permission denied");
    harness.invoke("savePreferences", 0);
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
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QPalette lightPalette = QApplication::palette();

    bool ok = shootPane(folder, language, "stopped", [](testing::PaneHarness&) {});
    ok = shootPane(folder, language, "authorized",
                   [](testing::PaneHarness& harness) { harness.unlock(); }) &&
         ok;
    ok = shootPane(folder, language, "started",
                   [](testing::PaneHarness& harness) {
                       harness.unlock();
                       QTest::mouseClick(harness.button("toggleStartStop"), Qt::LeftButton);
                       for (const QString& message :
                            {words::kListenerIsStarting, words::kListenerDidStart,
                             words::kCorvaneConnected, words::kCorvaneAuthorized}) {
                           harness.receive(message);
                       }
                   }) &&
         ok;
    ok = shootPane(folder, language, "save-failure", failASave) && ok;
    ok = shootPane(folder, language, "lock-error",
                   [](testing::PaneHarness& harness) {
                       QTest::mouseClick(harness.field<QToolButton>("lockButton"), Qt::LeftButton);
                       harness.authority.answer(Outcome::NotAuthorized);
                   }) &&
         ok;

    QApplication::setPalette(darkPalette());
    ok = shootPane(folder, language, "dark", failASave) && ok;
    QApplication::setPalette(lightPalette);
    return ok ? 0 : 1;
}
