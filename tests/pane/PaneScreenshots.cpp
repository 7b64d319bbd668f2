// Takes the README's pictures of the settings pane in the host's window, in one language, in a
// light and in a dark palette: each state a user meets (stopped, unlocked, started, the
// service being started, gone, not startable, a stored port that is not valid, a port in use,
// a key the Corvane refuses, an address of this computer, a failed save, a lock that stayed
// locked), the question the window asks before it closes, and the Runs tab with a failed run's
// output. The states come from status
// messages fed through the fake control channel and name watch, as the service and the bus
// would send them, and from the fakes' failures.
//
// It measures, from the pixels of each picture, the contrast of the locked values against
// their fields (4.5:1 at least), of each status symbol and of the lock's focus ring against the
// window (3:1), and of the messages' text; it prints the figures and refuses a picture that
// falls short.
//
//   pane_screenshots OUTPUT_FOLDER LANGUAGE     (LANGUAGE: en, de)

#include "common/RunRecord.h"
#include "common/SettingsKeys.h"
#include "panehost/MessageFrame.h"
#include "tests/pane/PaneFixture.h"
#include "tests/support/DarkPalette.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace {

using namespace pellora;
using namespace std::chrono_literals;
using panehost::MessageFrame;
using Outcome = platform::AuthorizationResult::Outcome;

const QString kServiceName = QStringLiteral("de.brisel.pellora.Server");
constexpr double kTextContrast = 4.5;
constexpr double kSymbolContrast = 3.0;

// The colour of most pixels of `image`.
QColor groundOf(const QImage& image) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            ++counts[image.pixel(x, y) | 0xff000000];
        }
    }
    return QColor(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                      return a.second < b.second;
                  })->first);
}

// The pixel that stands out most from `ground`: the ink of a text's strokes.
QColor inkOf(const QImage& image, const QColor& ground) {
    QColor ink = ground;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel(image.pixel(x, y) | 0xff000000);
            if (MessageFrame::contrastRatio(pixel, ground) >
                MessageFrame::contrastRatio(ink, ground)) {
                ink = pixel;
            }
        }
    }
    return ink;
}

// The most frequent colour that is not `ground` and not a blend at an edge: a shape's fill.
QColor fillOf(const QImage& image, const QColor& ground) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y) | 0xff000000;
            if (MessageFrame::contrastRatio(QColor(pixel), ground) > 1.2) {
                ++counts[pixel];
            }
        }
    }
    if (counts.empty()) {
        return ground;
    }
    return QColor(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                      return a.second < b.second;
                  })->first);
}

class Measurements {
public:
    bool text(const QString& what, const QImage& image) {
        const QColor ground = groundOf(image);
        return record(what, MessageFrame::contrastRatio(inkOf(image, ground), ground),
                      kTextContrast);
    }
    bool symbol(const QString& what, const QImage& image, const QColor& window) {
        return record(what, MessageFrame::contrastRatio(fillOf(image, window), window),
                      kSymbolContrast);
    }
    void summary() const {
        for (const auto& [what, lowest] : lowest_) {
            std::printf("  lowest %s: %.2f:1\n", qPrintable(what), lowest);
        }
    }

private:
    bool record(const QString& what, double ratio, double bound) {
        const QString kind = what.section(u' ', 0, 0);
        auto [at, fresh] = lowest_.emplace(kind, ratio);
        if (!fresh) {
            at->second = std::min(at->second, ratio);
        }
        std::printf("  %s: %.2f:1\n", qPrintable(what), ratio);
        if (ratio < bound) {
            std::fprintf(stderr, "%s is hard to read: %.2f:1, below %.1f:1\n", qPrintable(what),
                         ratio, bound);
            return false;
        }
        return true;
    }
    std::map<QString, double> lowest_;
};

Measurements measured;

QImage grabbed(QWidget* widget) {
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

bool readable(testing::PaneHarness& harness) {
    QWidget& view = harness.view();
    bool ok = true;
    const QColor window = view.palette().color(QPalette::Window);
    for (const char* name : {"bplPort", "bplScriptsDir", "bcvHost", "bcvPort"}) {
        auto* field = view.findChild<QLineEdit*>(QString::fromLatin1(name));
        if (field->isReadOnly() && !field->text().isEmpty()) {
            // The text area only: the frame's border is no text.
            const QImage image = grabbed(field).copy(field->rect().adjusted(4, 4, -4, -4));
            ok = measured.text(QStringLiteral("locked-value %1").arg(QLatin1String(name)), image) &&
                 ok;
        }
    }
    for (const char* name : {"bplStatusIcon", "bcvStatusIcon"}) {
        QLabel* icon = harness.label(name);
        ok = measured.symbol(QStringLiteral("symbol %1").arg(testing::accessibleName(icon)),
                             grabbed(icon), window) &&
             ok;
    }
    for (MessageFrame* frame : view.window()->findChildren<MessageFrame*>()) {
        if (frame->isVisible()) {
            ok = measured.text(QStringLiteral("message %1").arg(frame->objectName()),
                               grabbed(frame->textLabel())) &&
                 ok;
            if (frame->height() < frame->heightForWidth(frame->width())) {
                std::fprintf(stderr, "%s is cut off\n", qPrintable(frame->objectName()));
                ok = false;
            }
        }
    }
    for (const char* name : {"bplPortProblem", "bcvHostProblem", "bcvPortProblem"}) {
        QLabel* reason = harness.label(name);
        if (reason->isVisible()) {
            ok = measured.text(QStringLiteral("reason %1").arg(QLatin1String(name)),
                               grabbed(reason)) &&
                 ok;
        }
    }
    return ok;
}

void settle(QWidget& window) {
    // As small as the content allows; twice, because without a window manager the X server
    // may still confirm an earlier size.
    for (int pass = 0; pass < 2; ++pass) {
        window.adjustSize();
        QTest::qWait(200);  // let the window system draw the window
    }
}

bool save(const QPixmap& picture, const QString& path) {
    if (!picture.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

struct Shot {
    QString folder;
    QString language;
    bool dark;

    QString path(const char* state) const {
        return QStringLiteral("%1/pane-%2%3-%4.png")
            .arg(folder, QString::fromLatin1(state), dark ? QStringLiteral("-dark") : QString(),
                 language);
    }
};

using Setup = std::function<void(testing::PaneHarness&)>;

// A pane as a user finds it: settings stored, the service there and answering that it is
// stopped, unless `setup` says otherwise.
bool shootPane(const Shot& shot, const char* state, const QVariantMap& extra, const Setup& setup) {
    testing::PaneHarness harness;
    QVariantMap domain{
        {keys::kBplPort, 7016},
        {keys::kBplRunAtStart, false},
        {keys::kBplScriptsLocation, QStringLiteral("/home/anna/Brisel Sample Scripts")},
        {keys::kBcvHost, keys::kDefaultBcvHost},
        {keys::kBcvPort, 7003},
    };
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        domain.insert(it.key(), it.value());
    }
    harness.domains.domains[keys::kDomainName] = domain;
    harness.credentials.entries[{keys::kCredentialService, keys::kCredentialAccount}] =
        QStringLiteral("gateway-key");
    harness.load();
    setup(harness);
    settle(harness.window());
    std::printf("%s\n", state);
    return readable(harness) && save(harness.window().grab(), shot.path(state));
}

void answering(testing::PaneHarness& harness) {
    harness.names.setHeld(kServiceName, true);
    harness.receive(words::kBothStopped);
}

void runningAndSignedIn(testing::PaneHarness& harness) {
    for (const QString& message : {words::kListenerIsStarting, words::kListenerDidStart,
                                   words::kCorvaneConnected, words::kCorvaneAuthorized}) {
        harness.receive(message);
    }
}

void failASave(testing::PaneHarness& harness) {
    answering(harness);
    harness.unlock();
    harness.type("bcvHost", QStringLiteral("192.168.1.201"));
    // What the settings file's folder answers when it is not writable.
    harness.domains.failWritesWith = QStringLiteral("Permission denied");
    harness.invoke("savePreferences", 0);
}

void withReason(testing::PaneHarness& harness, const QString& reason) {
    for (const QString& word : {words::kListenerIsStopping, words::kListenerDidStop}) {
        harness.receive({words::kNotificationName,
                         words::kServerSender,
                         {{words::kMessageKey, word}, {words::kReasonKey, reason}}});
    }
    harness.receive(words::kCorvaneDisconnected);
}

// Runs as a user's Runs tab holds them, oldest first: two that ended (one failed, with what it
// wrote) and one going on.
std::vector<platform::RunReport> sampleRuns() {
    const QString folder = QStringLiteral("/home/anna/Brisel Sample Scripts/");
    const int64_t today = QDateTime(QDate::currentDate(), QTime(19, 42)).toMSecsSinceEpoch();
    std::vector<platform::RunReport> runs(3);
    runs[0].id = 41;
    runs[0].script = folder + QStringLiteral("lights.scpt");
    runs[0].arguments = QStringLiteral("(\"on\")");
    runs[0].startedMs = today;
    runs[0].end = QLatin1String(runrecord::kEndExited);
    runs[0].runTimeMs = 180;
    runs[1].id = 42;
    runs[1].script = folder + QStringLiteral("blinds.scpt");
    runs[1].arguments = QStringLiteral("(\"living room\", \"down\")");
    runs[1].startedMs = today + 60'000;
    runs[1].end = QLatin1String(runrecord::kEndExited);
    runs[1].code = 2;
    runs[1].runTimeMs = 2'350;
    runs[1].output = QStringLiteral(
        "blinds: cannot reach the living room's motor at 192.168.1.40\n"
        "blinds: tried 3 times, giving up\n");
    runs[2].id = 43;
    runs[2].script = folder + QStringLiteral("backup photos.scpt");
    runs[2].arguments = QStringLiteral("(\"--full\")");
    runs[2].startedMs = today + 120'000;
    runs[2].processId = 48213;
    return runs;
}

bool shootAll(const Shot& shot) {
    bool ok = true;
    const auto take = [&](const char* state, const QVariantMap& extra, const Setup& setup) {
        ok = shootPane(shot, state, extra, setup) && ok;
    };
    take("stopped", {}, answering);
    take("authorized", {}, [](testing::PaneHarness& h) {
        answering(h);
        h.unlock();
    });
    take("started", {}, [](testing::PaneHarness& h) {
        answering(h);
        h.unlock();
        QTest::mouseClick(h.button("toggleStartStop"), Qt::LeftButton);
        runningAndSignedIn(h);
    });
    take("service-starting", {},
         [](testing::PaneHarness& h) { h.names.setHeld(kServiceName, false); });
    take("service-not-started", {}, [](testing::PaneHarness& h) {
        h.services.failWith = QStringLiteral(
            "Failed to enable unit: Unit file de.brisel.pellora.service does not exist.");
        h.names.setHeld(kServiceName, false);
    });
    take("service-gone", {}, [](testing::PaneHarness& h) {
        h.names.setHeld(kServiceName, true);
        runningAndSignedIn(h);
        h.unlock();
        h.names.setHeld(kServiceName, false);
    });
    take("invalid-port", {{keys::kBplPort, 99999}, {keys::kBplRunAtStart, true}},
         [](testing::PaneHarness& h) {
             h.names.setHeld(kServiceName, true);
             h.receive(words::kListenerIsStarting);
             withReason(h, QStringLiteral("The listener port 99999 is not a TCP port: ports go "
                                          "from 0 to 65535."));
         });
    take("port-in-use", {{keys::kBplRunAtStart, true}}, [](testing::PaneHarness& h) {
        h.names.setHeld(kServiceName, true);
        h.receive(words::kListenerIsStarting);
        withReason(h, QStringLiteral("Port 7016 is already in use by another program."));
    });
    take("key-refused", {{keys::kBplRunAtStart, true}}, [](testing::PaneHarness& h) {
        h.names.setHeld(kServiceName, true);
        h.receive(words::kListenerDidStart);
        h.receive(words::kCorvaneConnected);
        h.receive(words::kCorvaneUnauthorized);
    });
    take("local-address", {{keys::kBcvHost, QStringLiteral("127.0.0.1")}},
         [](testing::PaneHarness& h) {
             answering(h);
             h.unlock();
         });
    take("save-failure", {}, failASave);
    take("lock-error", {}, [](testing::PaneHarness& h) {
        answering(h);
        QTest::mouseClick(h.field<QToolButton>("lockButton"), Qt::LeftButton);
        h.authority.answer(Outcome::NotAuthorized);
    });

    // The lock with the keyboard's focus: its ring against the window.
    take("lock-focus", {}, [](testing::PaneHarness& h) {
        answering(h);
        h.window().activateWindow();
        if (!QTest::qWaitForWindowActive(&h.window())) {
            std::fprintf(stderr, "the window did not become active\n");
        }
        h.field<QToolButton>("lockButton")->setFocus(Qt::TabFocusReason);
    });
    {
        testing::PaneHarness h;
        h.load();
        h.window().activateWindow();
        if (QTest::qWaitForWindowActive(&h.window())) {
            auto* lock = h.field<QToolButton>("lockButton");
            lock->setFocus(Qt::TabFocusReason);
            QTest::qWait(100);
            // The ring runs along the edges; the padlock inside is in the text's colour.
            const QImage ring = grabbed(lock);
            ok =
                measured.symbol(QStringLiteral("focus-ring lock"), ring.copy(0, 0, ring.width(), 3),
                                h.view().palette().color(QPalette::Window)) &&
                ok;
        } else {
            std::fprintf(stderr, "the window did not become active\n");
            ok = false;
        }
    }

    // The Runs tab: a run going on, chosen, and the last runs with a failed one, whose output
    // is shown in its own window.
    {
        testing::PaneHarness h;
        h.domains.domains[keys::kDomainName] = {
            {keys::kBplPort, 7016},
            {keys::kBplScriptsLocation, QStringLiteral("/home/anna/Brisel Sample Scripts")},
            {keys::kBcvHost, keys::kDefaultBcvHost},
            {keys::kBcvPort, 7003}};
        h.load();
        answering(h);
        h.field<QTabWidget>("paneTabs")->setCurrentWidget(h.field<QWidget>("runsPage"));
        for (const platform::RunReport& run : sampleRuns()) {
            if (run.end.isEmpty()) {
                h.runs.start(run);
            } else {
                h.runs.end(run);
            }
        }
        auto* recent = h.field<QTreeWidget>("recentList");
        recent->setCurrentItem(recent->topLevelItem(0));
        auto* running = h.field<QTreeWidget>("runningList");
        running->setCurrentItem(running->topLevelItem(0));
        settle(h.window());
        ok = save(h.window().grab(), shot.path("runs")) && ok;
        QTest::mouseClick(h.button("showOutput"), Qt::LeftButton);
        QMessageBox* output = nullptr;
        if (!QTest::qWaitFor([&] {
                output = h.window().findChild<QMessageBox*>(QStringLiteral("runOutput"));
                return output != nullptr && output->isVisible();
            })) {
            std::fprintf(stderr, "the failed run's output was not shown\n");
            return false;
        }
        QTest::qWait(300);
        ok = save(output->grab(), shot.path("run-output")) && ok;
        output->close();
    }

    // Closing with an entry that is not valid: the question, in its own window.
    {
        testing::PaneHarness h;
        h.domains.domains[keys::kDomainName] = {{keys::kBplPort, 99999},
                                                {keys::kBcvHost, keys::kDefaultBcvHost},
                                                {keys::kBcvPort, 7003}};
        h.load();
        answering(h);
        settle(h.window());
        h.window().close();
        auto* dialog = h.window().findChild<QMessageBox*>(QStringLiteral("leaveDialog"));
        if (dialog == nullptr) {
            std::fprintf(stderr, "closing did not ask\n");
            return false;
        }
        QTest::qWait(300);
        ok = save(dialog->grab(), shot.path("leave-dialog")) && ok;
        dialog->findChild<QPushButton*>(QStringLiteral("goBack"))->click();
    }
    return ok;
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

    bool ok = shootAll({folder, language, false});
    QApplication::setPalette(testing::darkPalette());
    ok = shootAll({folder, language, true}) && ok;
    QApplication::setPalette(lightPalette);
    std::printf("contrast, measured from the pictures' pixels:\n");
    measured.summary();
    return ok ? 0 : 1;
}
