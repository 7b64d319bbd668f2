// The built pellora-tray under Xvfb, its icon read from the stand-in tray (a
// StatusNotifierWatcher with a host) on a private session bus, beside the built service in a
// temporary home; every settings domain here points the Corvane at loopback.

#include "tests/pane/SystemBus.h"
#include "tests/support/BusPeer.h"
#include "tests/support/FakeNotificationServer.h"
#include "tests/support/FakeStatusNotifierWatcher.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <memory>

namespace pellora::testing {
namespace {

// The path comes in as a compile definition; the menu test also looks for pellora-preferences in
// this program's directory.
const QString kTray = QStringLiteral(PELLORA_TRAY_PATH);
// The tests compare this text and the next one with the whole tooltip, line break included, so a
// reworded tooltip shows up as a wait that runs out.
const QString kNotRunning =
    QStringLiteral("The Pellora service is not running\nCorvane link: down");
const QString kIdle =
    QStringLiteral("Listener: stopped, commands are not accepted\nCorvane link: not connected");

// An X server of its own, on the display it chose.
class Xvfb {
public:
    // Learns the display number through a pipe: Xvfb picks a free display, writes its number to
    // the descriptor named after -displayfd, and the constructor reads it back. A written "99" and
    // line feed become ":99". On a failure display() stays empty, which SetUp() takes as a reason
    // to skip.
    Xvfb() {
        int pipe[2];
        if (::pipe(pipe) != 0) {
            return;
        }
        process_.setProgram(QStringLiteral("Xvfb"));
        // pipe() sets no close-on-exec flag, so the write end keeps its number in the started
        // program and can be passed as an argument.
        process_.setArguments({QStringLiteral("-displayfd"), QString::number(pipe[1]),
                               QStringLiteral("-screen"), QStringLiteral("0"),
                               QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                               QStringLiteral("tcp")});
        process_.setStandardErrorFile(QProcess::nullDevice());
        // This runs in the child between fork and exec and leaves the parent as the pipe's only
        // reader.
        process_.setChildProcessModifier([fd = pipe[0]] { ::close(fd); });
        // The parent may close its write end only after the start, because the child inherits it
        // at the fork. If it stayed open, an Xvfb that exits without writing would leave
        // readLine() below waiting for an end that never comes.
        process_.start();
        ::close(pipe[1]);
        QFile chosen;
        // readLine() blocks until Xvfb is ready and writes its number, so it is also the wait for
        // the server. A QFile opened on a descriptor does not close it by default, hence the
        // explicit close after the read.
        if (process_.waitForStarted(5000) && chosen.open(pipe[0], QIODevice::ReadOnly)) {
            display_ = u':' + QString::fromLatin1(chosen.readLine().trimmed());
        }
        ::close(pipe[0]);
        // A stream that ended without a number leaves the bare colon, which must not pass for a
        // display.
        if (display_ == QStringLiteral(":")) {
            display_.clear();
        }
    }
    ~Xvfb() { stopProcess(process_); }
    const QString& display() const { return display_; }

private:
    QProcess process_;
    QString display_;
};

// The processes running `program` with HOME `home`.
QList<pid_t> processesOf(const QString& program, const QString& home) {
    QList<pid_t> found;
    // The environment in /proc is a run of NAME=value entries, each ended by a zero byte. Matching
    // a whole entry keeps the home /tmp/a from matching /tmp/ab, and keeps out copies of the
    // program that run outside this test's home.
    const QByteArray wanted = "HOME=" + QFile::encodeName(home);
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        // Names such as "self" are not numbers and drop out here. Both paths are made canonical
        // because exe is a link to the real file, while `program` may itself lead through links.
        if (!number || QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() !=
                           QFileInfo(program).canonicalFilePath()) {
            continue;
        }
        QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
        // A process may end between the listing and this open; it then simply does not count.
        if (environment.open(QIODevice::ReadOnly) &&
            environment.readAll().split('\0').contains(wanted)) {
            found.append(pid);
        }
    }
    return found;
}

// Gives each test its own home, session bus and X server, and starts the tray and the service on
// request. Members are destroyed in reverse order, so the two programs go before the display, bus
// and home they use; a new member that they depend on belongs above them. The fake watcher is a
// local of each test and is gone before the fixture is torn down.
class TrayIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.isRunning());
        // A missing X server skips the test, while a session bus that does not run fails it; a
        // skip in SetUp() also keeps the test body from running.
        if (xvfb.display().isEmpty()) {
            GTEST_SKIP() << "no Xvfb";
        }
        ASSERT_TRUE(QDir().mkpath(scripts()));
        ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/bin")));
        // BPL_RunAtStart begins as false so that the authorized start has something to change. The
        // host and the scripts folder are read back in that same test.
        home.writeSettings({{QStringLiteral("BPL_Port"), 0},
                            {QStringLiteral("BPL_RunAtStart"), false},
                            {QStringLiteral("BPL_ScriptsLocation"), scripts()},
                            {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.2")},
                            {QStringLiteral("BCV_Port"), 9}});
    }

    QString scripts() const { return home.path() + QStringLiteral("/Scripts"); }

    // The environment of the tray; startService() uses the home's plain one. Without a `systemBus`
    // the tray is pointed at a socket path in the temporary home instead of the machine's own
    // system bus, so polkit cannot be reached.
    QProcessEnvironment environment(const QString& systemBus = QString()) const {
        QProcessEnvironment env = home.environment(bus.address());
        env.insert(QStringLiteral("DISPLAY"), xvfb.display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        // libxkbcommon-x11, which the X11 platform loads, reads past a string's end in a way
        // that AddressSanitizer's strict string checks report; the rest of its checks stay on.
        if (env.contains(QStringLiteral("ASAN_OPTIONS"))) {
            // Options are separated by colons and a later one wins, so appending keeps what was
            // given: "detect_leaks=1" becomes "detect_leaks=1:strict_string_checks=0".
            env.insert(QStringLiteral("ASAN_OPTIONS"),
                       env.value(QStringLiteral("ASAN_OPTIONS")) +
                           QStringLiteral(":strict_string_checks=0"));
            // Unlike ASAN_OPTIONS this replaces any earlier value. print_suppressions=0 keeps the
            // list of matched suppressions out of the tray's output.
            env.insert(QStringLiteral("LSAN_OPTIONS"),
                       QStringLiteral("suppressions=" PELLORA_SOURCE_DIR
                                      "/tests/tray/lsan.supp:print_suppressions=0"));
        }
        // LANGUAGE outranks LANG when Qt picks the languages of the texts, so one left in the
        // environment would decide the labels these tests compare.
        env.remove(QStringLiteral("LANGUAGE"));
        // Programs the tray starts are found here first.
        env.insert(QStringLiteral("PATH"),
                   home.path() + QStringLiteral("/bin:") + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                   systemBus.isEmpty()
                       ? QStringLiteral("unix:path=%1/no-system-bus").arg(home.runtimeDir())
                       : systemBus);
        return env;
    }

    // An ASSERT in a void helper ends only the helper: after a failed start the calling test goes
    // on to its next check.
    void startTray(const QString& systemBus = QString(),
                   const QString& language = QStringLiteral("C.UTF-8")) {
        QProcessEnvironment env = environment(systemBus);
        // This has to follow environment(), which sets LANG to C.UTF-8 itself.
        env.insert(QStringLiteral("LANG"), language);
        tray = std::make_unique<ProgramRun>(kTray, QStringList(), env);
        ASSERT_TRUE(tray->started());
    }

    // Returns true once the service has logged the disconnected status twice, within 15 s. On a
    // second call the new process is made before the old ProgramRun is destroyed, so a test ends
    // the earlier service first.
    bool startService() {
        service = std::make_unique<ProgramRun>(QStringLiteral(PELLORA_SERVER_PATH), QStringList(),
                                               home.environment(bus.address()));
        return service->waitForLines(QStringLiteral("Setting new CV status: disconnected."), 2,
                                     15000);
    }

    // qWaitFor() runs the event loop between its checks, which lets the fake watcher in this same
    // process receive what the tray sends.
    bool waitForToolTip(FakeStatusNotifierWatcher& watcher, const QString& text) {
        return QTest::qWaitFor([&] { return watcher.toolTip() == text; }, 10000);
    }

    // Labels are compared raw, with the underscore that marks the access key. An absent label
    // gives an empty object, whose "enabled" reads as false just like a disabled item's.
    QJsonObject menuItem(FakeStatusNotifierWatcher& watcher, const QString& label) {
        for (const QJsonValue& item : watcher.menu()) {
            if (item.toObject().value(QStringLiteral("label")).toString() == label) {
                return item.toObject();
            }
        }
        return {};
    }

    // Puts an xdg-open of the test's own into the directory that environment() sets first in PATH.
    // It opens nothing and appends its arguments, one to a line, to opened.txt in the home, where
    // opened() reads them.
    void writeRecordingOpener() const {
        QFile opener(home.path() + QStringLiteral("/bin/xdg-open"));
        ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
        opener.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >>\"$HOME/opened.txt\"\n");
        opener.close();
        // A newly created file is not executable, and the PATH search passes over a file that
        // cannot be run.
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // A file that does not exist yet reads as empty text, so callers can poll this until the
    // opener has run.
    QString opened() const {
        QFile file(home.path() + QStringLiteral("/opened.txt"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    TestHome home;
    SessionBus bus;
    Xvfb xvfb;
    std::unique_ptr<ProgramRun> tray;
    std::unique_ptr<ProgramRun> service;
};

TEST_F(TrayIntegration, TheIconShowsTheServiceAndFollowsItWhateverEndsIt) {
    // The watcher stands before the tray starts, so the tray finds a desktop with a tray at its
    // first look; the last test takes the opposite order.
    FakeStatusNotifierWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.running());
    startTray();
    ASSERT_TRUE(watcher.waitForItem(15000));
    const std::optional<QJsonObject> item = watcher.item();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->value(QStringLiteral("Title")).toString(), QStringLiteral("Pellora"));
    EXPECT_EQ(item->value(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    EXPECT_FALSE(item->value(QStringLiteral("IconPixmap")).toArray().isEmpty());
    ASSERT_TRUE(waitForToolTip(watcher, kNotRunning)) << watcher.toolTip().toStdString();

    // A separator has no label and so adds an empty string, which keeps its place in the
    // comparison below.
    QStringList labels;
    for (const QJsonValue& entry : watcher.menu()) {
        labels.append(entry.toObject().value(QStringLiteral("label")).toString());
    }
    // The last runs stand between two separators; the service tells them once it is there.
    EXPECT_EQ(labels, (QStringList{
                          QStringLiteral("_Start listener"), QStringLiteral("Open _settings"),
                          QStringLiteral("Open scripts _folder"), QString(),
                          QStringLiteral("No runs yet"), QString(), QStringLiteral("_Hide icon")}));
    // With no service there is nobody to take the command, so the item is there but disabled.
    EXPECT_FALSE(menuItem(watcher, QStringLiteral("_Start listener"))
                     .value(QStringLiteral("enabled"))
                     .toBool());

    // The service comes: its own announcements reach the icon.
    ASSERT_TRUE(startService());
    ASSERT_TRUE(waitForToolTip(watcher, kIdle)) << watcher.toolTip().toStdString();
    EXPECT_TRUE(menuItem(watcher, QStringLiteral("_Start listener"))
                    .value(QStringLiteral("enabled"))
                    .toBool());

    // Killed, it says nothing more; the icon sees it go all the same.
    ASSERT_EQ(::kill(static_cast<pid_t>(service->pid()), SIGKILL), 0);
    // The bus takes a dead client's names away by itself, and the tray watches the service's name,
    // so no message from the service is needed.
    ASSERT_TRUE(waitForToolTip(watcher, kNotRunning)) << watcher.toolTip().toStdString();
    EXPECT_FALSE(menuItem(watcher, QStringLiteral("_Start listener"))
                     .value(QStringLiteral("enabled"))
                     .toBool());

    // Hiding the icon ends the tray, not the service.
    ASSERT_TRUE(startService());
    // The same tray must pick up the new service process without a restart of its own.
    ASSERT_TRUE(waitForToolTip(watcher, kIdle));
    // click() is given the label without its access key mark, whereas menuItem() needs "_Hide
    // icon".
    ASSERT_TRUE(watcher.click(QStringLiteral("Hide icon")));
    ASSERT_TRUE(tray->waitForExit(10000));
    EXPECT_EQ(tray->exitCode(), 0) << tray->messages().join(u'\n').toStdString();
    // Here the wait is meant to run out: the service has to be alive still after half a second.
    EXPECT_FALSE(service->waitForExit(500));
}

TEST_F(TrayIntegration, TheMenuOpensTheScriptsFolderAndTheSettingsWindow) {
    FakeStatusNotifierWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.running());
    writeRecordingOpener();
    startTray();
    ASSERT_TRUE(watcher.waitForItem(15000));

    ASSERT_TRUE(watcher.click(QStringLiteral("Open scripts folder")));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !opened().isEmpty(); }, 10000));
    EXPECT_EQ(opened(), QStringLiteral("file://%1\n").arg(scripts()));

    ASSERT_TRUE(watcher.click(QStringLiteral("Open settings")));
    // The tray starts this program, so the test holds no handle on it and has to find it by its
    // file and its home.
    const QString settings = QFileInfo(kTray).dir().filePath(QStringLiteral("pellora-preferences"));
    QList<pid_t> windows;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            windows = processesOf(settings, home.path());
            return !windows.isEmpty();
        },
        10000));
    // Nothing in the fixture ends these processes, and without this they could outlive the
    // temporary home.
    for (const pid_t pid : windows) {
        ::kill(pid, SIGTERM);
    }
}

// The lock's rule: without polkit's authorization nothing changes, and the icon says why.
TEST_F(TrayIntegration, AStartThatPolkitCannotAuthorizeChangesNothingAndIsExplained) {
    FakeStatusNotifierWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.running());
    // The notification server must own its place on the bus before the click, or the explanation
    // would have no receiver.
    FakeNotificationServer messages(bus.address());
    ASSERT_TRUE(messages.running());
    ASSERT_TRUE(startService());
    // No system bus is passed, so the tray gets an address where nothing listens and the question
    // to polkit fails.
    startTray();
    ASSERT_TRUE(watcher.waitForItem(15000));
    ASSERT_TRUE(waitForToolTip(watcher, kIdle));

    ASSERT_TRUE(watcher.click(QStringLiteral("Start listener")));
    ASSERT_TRUE(messages.waitForCalls(QStringLiteral("Notify"), 1, 10000));
    const QString body =
        messages.calls(QStringLiteral("Notify"))[0].value(QStringLiteral("body")).toString();
    // Only the fixed beginning is compared, as the rest is the reason for the failure and varies
    // with the system.
    EXPECT_TRUE(body.startsWith(
        QStringLiteral("The listener was not started: permission could not be asked for: ")))
        << body.toStdString();
    // That a command was not sent can only be shown by giving it time to arrive; without the pause
    // the count could be 0 merely because the log was read too soon.
    QTest::qWait(500);
    EXPECT_EQ(
        countContaining(service->messages(), QStringLiteral("Received command from PreferencePane: "
                                                            "BPL_StartListener")),
        0);
    // The icon asks for attention meanwhile, with the same words.
    const std::optional<QJsonObject> item = watcher.item();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->value(QStringLiteral("Status")).toString(), QStringLiteral("NeedsAttention"));
    EXPECT_EQ(watcher.toolTip(), QStringLiteral("Pellora"));
    // A StatusNotifierItem's ToolTip holds icon name, pixmaps, title and text in this order, so
    // index 3 is the text; the title has meanwhile shrunk to the program's name.
    EXPECT_EQ(item->value(QStringLiteral("ToolTip")).toArray().at(3).toString(), body);
}

TEST_F(TrayIntegration, AStartThatPolkitAuthorizesStartsTheListenerAndIsRemembered) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "polkitd needs root";
    }
    // The private system bus, polkit on it and the installed action all have to be ready before
    // the tray starts, since the tray gets the bus address through its environment.
    SystemBus system;
    ASSERT_TRUE(system.isRunning());
    ASSERT_TRUE(system.startPolkit());
    const InstalledPolkitAction action(QStringLiteral(
        PELLORA_SOURCE_DIR "/packaging/polkit/de.brisel.pellora.prefpane.unlock.policy"));
    ASSERT_TRUE(action.installed());
    FakeStatusNotifierWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.running());
    ASSERT_TRUE(startService());
    startTray(system.address());
    ASSERT_TRUE(watcher.waitForItem(15000));
    ASSERT_TRUE(waitForToolTip(watcher, kIdle));

    // Root is authorized without being asked, as polkit authorizes it for every action.
    ASSERT_TRUE(watcher.click(QStringLiteral("Start listener")));
    ASSERT_TRUE(service->waitForLine(QStringLiteral("Setting new server status: started."), 10000));
    // Only the first line is compared, because the second tells the state of the Corvane link,
    // which may change while the test waits.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return watcher.toolTip().startsWith(
                QStringLiteral("Listener: running, commands are accepted\n"));
        },
        10000))
        << watcher.toolTip().toStdString();
    // The file is read once, without a wait, so the setting has to be stored by the time the icon
    // shows the listener running.
    QFile settings(home.settingsFile());
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    const QJsonObject stored = QJsonDocument::fromJson(settings.readAll()).object();
    EXPECT_TRUE(stored.value(QStringLiteral("BPL_RunAtStart")).toBool());
    // Host and scripts folder must be as SetUp() wrote them: remembering the start may not cost
    // the other settings.
    EXPECT_EQ(stored.value(QStringLiteral("BCV_Host")).toString(), QStringLiteral("127.0.0.2"));
    EXPECT_EQ(stored.value(QStringLiteral("BPL_ScriptsLocation")).toString(), scripts());
    // Since an absent label reads as disabled, this shows both that the start item has turned into
    // a stop item and that it can be used.
    EXPECT_EQ(menuItem(watcher, QStringLiteral("S_top listener"))
                  .value(QStringLiteral("enabled"))
                  .toBool(),
              true);
}

TEST_F(TrayIntegration, InGermanTheMenuAndTheTooltipAreGerman) {
    FakeStatusNotifierWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.running());
    // The empty first argument keeps the system bus out of reach, as in the other tests that need
    // no polkit.
    startTray(QString(), QStringLiteral("de_DE.UTF-8"));
    ASSERT_TRUE(watcher.waitForItem(15000));
    ASSERT_TRUE(waitForToolTip(watcher, QStringLiteral("Der Pellora-Dienst läuft nicht\n"
                                                       "Corvane-Verbindung: getrennt")))
        << watcher.toolTip().toStdString();
    QStringList labels;
    for (const QJsonValue& entry : watcher.menu()) {
        labels.append(entry.toObject().value(QStringLiteral("label")).toString());
    }
    // The order matches the English menu, but the access keys sit elsewhere, since each
    // translation places its own underscore.
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Befehlsempfang _starten"),
                                   QStringLiteral("_Einstellungen öffnen"),
                                   QStringLiteral("Skript_ordner öffnen"), QString(),
                                   QStringLiteral("Noch keine Skriptläufe"), QString(),
                                   QStringLiteral("Symbol _ausblenden")}));
}

// At the start of a session the tray may come after the icon's program: it waits for it.
TEST_F(TrayIntegration, WithoutATrayItWaitsAndShowsItsIconWhenOneComes) {
    startTray();
    // The log line proves that the tray has looked and found nothing. If the watcher came earlier,
    // the tray might see it at once and the waiting would go untested.
    ASSERT_TRUE(tray->waitForLine(QStringLiteral("The desktop shows no tray yet"), 15000));
    EXPECT_FALSE(tray->waitForExit(100));
    FakeStatusNotifierWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.running());
    ASSERT_TRUE(watcher.waitForItem(15000));
    EXPECT_TRUE(waitForToolTip(watcher, kNotRunning)) << watcher.toolTip().toStdString();
}

}  // namespace
}  // namespace pellora::testing
