// The pane's Runs tab on the fake runs of the service: the runs going on and the last ones,
// followed as they start and end, Stop, a failed run's output, Run now, and a service that goes
// and comes back. The lock stays closed throughout: looking, stopping and running need none.

#include "common/SettingsKeys.h"
#include "panehost/MessageFrame.h"
#include "tests/pane/PaneFixture.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QMessageBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

// The last test lets the service come and go by having this bus name held or released.
const QString kServiceName = QStringLiteral("de.brisel.pellora.Server");

// The start time is the same for each run built here, so the lists cannot be ordered by it. `end`
// and `code` keep their defaults.
platform::RunReport going(uint64_t id, const QString& script, const QString& arguments,
                          int64_t processId) {
    platform::RunReport run;
    run.id = id;
    run.script = script;
    run.arguments = arguments;
    run.startedMs = 1'750'000'000'000;
    run.processId = processId;
    return run;
}

// `code` is an exit status, or the signal's number when `signalled` is set: 3 alone reads "Failed
// with status 3", 15 with the flag "Ended by signal 15 (SIGTERM)".
platform::RunReport ended(uint64_t id, const QString& script, const QString& end, int64_t code,
                          bool signalled = false) {
    platform::RunReport run = going(id, script, QStringLiteral("()"), 0);
    run.end = end;
    run.code = code;
    run.signalled = signalled;
    run.runTimeMs = 40;
    return run;
}

// Top to bottom. As there is one text for each row, comparing the whole list also checks the
// number of rows.
QStringList column(QTreeWidget* list, int column) {
    QStringList texts;
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
        texts.append(list->topLevelItem(row)->text(column));
    }
    return texts;
}

// Settings, script files and runs are in place before load(), so the pane finds them when it first
// fills its lists. Each test starts with run 7 going on and runs 5 and 6 ended.
class PaneRuns : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scripts.isValid());
        // Two scripts, one of them in a subfolder, and a text file that Run now must not offer.
        // Opening a file for writing is enough to create it, but its folder has to exist first.
        for (const char* name : {"lights.scpt", "tools/door.applescript", "notes.txt"}) {
            const QString path = scripts.filePath(QLatin1String(name));
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        h.domains.domains[keys::kDomainName] = {{keys::kBplPort, 7100},
                                                {keys::kBplScriptsLocation, scripts.path()},
                                                {keys::kBcvHost, QStringLiteral("127.0.0.2")},
                                                {keys::kBcvPort, 7200}};
        h.runs.running = {
            going(7, QStringLiteral("/s/slow.scpt"), QStringLiteral("(\"x\")"), 4242)};
        // Given oldest first, so back() is run 6, the failed one. It is the only run with output;
        // the pane shows the two in the opposite order.
        h.runs.recent = {ended(5, QStringLiteral("/s/a.scpt"), QStringLiteral("exited"), 0),
                         ended(6, QStringLiteral("/s/b.scpt"), QStringLiteral("exited"), 3)};
        h.runs.recent.back().output = QStringLiteral("b: no such lamp\n");
        h.load();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.window()));
        // Widgets on a tab page that is not in front are not visible, so the isVisible() checks on
        // this page's messages need it to be the current one.
        h.field<QTabWidget>("paneTabs")->setCurrentWidget(h.field<QWidget>("runsPage"));
    }

    QTreeWidget* running() { return h.field<QTreeWidget>("runningList"); }
    QTreeWidget* recent() { return h.field<QTreeWidget>("recentList"); }
    // The row must exist, since topLevelItem() gives null past the end. Selecting it explicitly as
    // well makes the choice hold whatever selection mode the list has.
    void choose(QTreeWidget* list, int row) {
        list->setCurrentItem(list->topLevelItem(row));
        list->topLevelItem(row)->setSelected(true);
    }
    // Waits while events are handled, and gives null when no visible box of that name appears in
    // time. A box that was found but stayed hidden counts as none, hence the check of `shown`.
    QMessageBox* openBox(const char* name) {
        QMessageBox* box = nullptr;
        const bool shown = QTest::qWaitFor([&] {
            box = h.window().findChild<QMessageBox*>(QString::fromLatin1(name));
            return box != nullptr && box->isVisible();
        });
        return shown ? box : nullptr;
    }

    QTemporaryDir scripts;
    PaneHarness h;
};

TEST_F(PaneRuns, ShowsTheRunsGoingOnAndTheLastOnesAndFollowsThemLive) {
    // Loading alone makes the pane follow the runs; the changes below arrive without a reload.
    EXPECT_EQ(h.runs.followerCount(), 1);
    EXPECT_EQ(column(running(), 0), QStringList{QStringLiteral("/s/slow.scpt")});
    EXPECT_EQ(column(running(), 1), QStringList{QStringLiteral("(\"x\")")});
    EXPECT_EQ(column(running(), 3), QStringList{QStringLiteral("4242")});
    // Newest first.
    EXPECT_EQ(column(recent(), 1), (QStringList{"/s/b.scpt", "/s/a.scpt"}));
    EXPECT_EQ(column(recent(), 2), (QStringList{"Failed with status 3", "Succeeded"}));
    EXPECT_EQ(column(recent(), 3), (QStringList{"40 ms", "40 ms"}));

    h.runs.start(going(8, QStringLiteral("/s/lights.scpt"), QStringLiteral("(\"on\")"), 4300));
    EXPECT_EQ(column(running(), 0), (QStringList{"/s/slow.scpt", "/s/lights.scpt"}));
    platform::RunReport stopped =
        ended(7, QStringLiteral("/s/slow.scpt"), QStringLiteral("stopped"), 15, true);
    // The same id, 7, ties the end to the run listed as going on: it leaves the upper list and
    // becomes the top row of the lower one, which grows from two rows to three.
    h.runs.end(stopped);
    EXPECT_EQ(column(running(), 0), QStringList{QStringLiteral("/s/lights.scpt")});
    EXPECT_EQ(recent()->topLevelItem(0)->text(1), QStringLiteral("/s/slow.scpt"));
    EXPECT_EQ(recent()->topLevelItem(0)->text(2),
              QStringLiteral("Stopped on request: Ended by signal 15 (SIGTERM)"));
    EXPECT_EQ(recent()->topLevelItemCount(), 3);
}

// The first four members are put into a run's report; `result` is the text the pane must show for
// it.
struct ResultRow {
    const char* end;
    int64_t code;
    bool signalled;
    const char* startError;
    const char* result;
};

// Built on PaneRuns, so each row is tried on a freshly loaded pane.
class PaneRunResults : public PaneRuns, public ::testing::WithParamInterface<ResultRow> {};

TEST_P(PaneRunResults, SayHowARunEndedInWords) {
    platform::RunReport run = ended(9, QStringLiteral("/s/x.scpt"), QLatin1String(GetParam().end),
                                    GetParam().code, GetParam().signalled);
    run.startError = QLatin1String(GetParam().startError);
    run.runTimeMs = 12345;
    // Run 9 was never listed as going on, yet its end is still shown, as the newest row.
    h.runs.end(run);
    EXPECT_EQ(recent()->topLevelItem(0)->text(2), QLatin1String(GetParam().result));
    // 12345 ms is shown in seconds with one decimal, 12.3, while the 40 ms of the other tests stay
    // in milliseconds. The expected text uses the default locale because the decimal sign depends
    // on it.
    EXPECT_EQ(recent()->topLevelItem(0)->text(3),
              QLocale().toString(12.3, 'f', 1) + QStringLiteral(" s"));
}

// The word in `end` picks the opening phrase, and `signalled` decides whether the code is told as
// a status or a signal. A start error takes the place of the code: after "not started" it follows
// "Could not start:", but for a run stopped in its queue it stands alone with a capital letter.
INSTANTIATE_TEST_SUITE_P(
    Ends, PaneRunResults,
    ::testing::Values(ResultRow{"exited", 0, false, "", "Succeeded"},
                      ResultRow{"exited", 2, false, "", "Failed with status 2"},
                      ResultRow{"killed", 9, true, "", "Ended by signal 9 (SIGKILL)"},
                      ResultRow{"stopped", 0, false, "", "Stopped on request: Succeeded"},
                      ResultRow{"stopped", 0, false, "taken out of its queue before it started",
                                "Taken out of its queue before it started"},
                      ResultRow{"timed out", 15, true, "",
                                "Stopped at its time limit: Ended by signal 15 "
                                "(SIGTERM)"},
                      ResultRow{"still running", 0, false, "",
                                "Running on when the service stopped"},
                      ResultRow{"not started", 0, false, "Permission denied",
                                "Could not start: Permission denied"}));

TEST_F(PaneRuns, StopAsksTheServiceForTheChosenRunWhileLockedAndSaysWhyWhenItCannot) {
    QPushButton* stop = h.button("stopRun");
    EXPECT_FALSE(stop->isEnabled()) << "nothing is chosen";
    choose(running(), 0);
    ASSERT_TRUE(stop->isEnabled());
    QTest::mouseClick(stop, Qt::LeftButton);
    // unlock() is not called in this test, so the request went out with the lock closed.
    EXPECT_EQ(h.runs.stopsAsked, std::vector<uint64_t>{7});
    EXPECT_FALSE(h.message("runsProblem")->isVisible());

    // The run is still listed and chosen after the first click, so the same button asks again. The
    // service's reason is shown after the pane's own words.
    h.runs.refuseWith = QStringLiteral("No run 7 goes on.");
    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_TRUE(h.message("runsProblem")->isVisible());
    EXPECT_EQ(h.messageText("runsProblem"),
              QStringLiteral("The run could not be stopped: No run 7 goes on."));
}

TEST_F(PaneRuns, AFailedRunShowsWhatItWroteOnDemandAndOneThatWorkedHasNothingToShow) {
    QPushButton* show = h.button("showOutput");
    choose(recent(), 1);  // a.scpt, which worked
    EXPECT_FALSE(show->isEnabled());
    choose(recent(), 0);  // b.scpt, status 3
    ASSERT_TRUE(show->isEnabled());
    QTest::mouseClick(show, Qt::LeftButton);
    QMessageBox* box = openBox("runOutput");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->informativeText(), QStringLiteral("b: no such lamp\n"));
    EXPECT_TRUE(box->text().contains(QStringLiteral("Failed with status 3")));
    box->close();
    // openBox() looks a box up by name, and the next one has the same name. Letting pending events
    // run first gives the closed box a chance to go, so that it is not found in place of the new
    // one.
    QTest::qWait(0);

    // This run failed but has no output. The button must still work, and the box says so in a
    // sentence instead of staying empty.
    h.runs.end(ended(11, QStringLiteral("/s/c.scpt"), QStringLiteral("killed"), 9, true));
    choose(recent(), 0);
    QTest::mouseClick(show, Qt::LeftButton);
    box = openBox("runOutput");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->informativeText(), QStringLiteral("No output of this run was kept."));
}

TEST_F(PaneRuns, RunNowOffersTheFolderScriptsAndAsksForTheCommandAsTheListenerTakesIt) {
    QTest::mouseClick(h.button("runNow"), Qt::LeftButton);
    QDialog* dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        dialog = h.window().findChild<QDialog*>(QStringLiteral("runNowDialog"));
        return dialog != nullptr && dialog->isVisible();
    }));
    auto* script = dialog->findChild<QComboBox*>(QStringLiteral("runScript"));
    ASSERT_NE(script, nullptr);
    QStringList offered;
    for (int row = 0; row < script->count(); ++row) {
        offered.append(script->itemText(row));
    }
    // Scripts in subfolders are offered by their path relative to the scripts folder; notes.txt is
    // left out.
    EXPECT_EQ(offered, (QStringList{"lights.scpt", "tools/door.applescript"}));
    script->setCurrentIndex(1);
    dialog->findChild<QLineEdit*>(QStringLiteral("runArguments"))
        ->setText(QStringLiteral("open \"front door\""));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("runButton")), Qt::LeftButton);
    // The script and its arguments are joined by one space into a single command, and the quotes
    // stay as typed, so "front door" can still be taken as one argument.
    EXPECT_EQ(h.runs.commandsAsked,
              QStringList{QStringLiteral("tools/door.applescript open \"front door\"")});
    EXPECT_FALSE(h.message("runsProblem")->isVisible());

    // A refusal is told with the service's reason.
    h.runs.refuseWith = QStringLiteral("Extension not allowed or invalid command.");
    QTest::mouseClick(h.button("runNow"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        dialog = h.window().findChild<QDialog*>(QStringLiteral("runNowDialog"));
        return dialog != nullptr && dialog->isVisible();
    }));
    // The box can be edited, so a name that is not offered can be asked for too. The refusal then
    // comes from the service, not from the dialog. With no arguments the command is the bare name,
    // without a trailing space.
    dialog->findChild<QComboBox*>(QStringLiteral("runScript"))
        ->setEditText(QStringLiteral("notes.txt"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("runButton")), Qt::LeftButton);
    EXPECT_EQ(h.runs.commandsAsked.last(), QStringLiteral("notes.txt"));
    EXPECT_EQ(h.messageText("runsProblem"),
              QStringLiteral("The script was not run: Extension not allowed or invalid command."));
}

TEST_F(PaneRuns, AServiceThatGoesTakesItsRunsAlongAndOneThatComesBackShowsItsOwn) {
    // The name is held first, so that releasing it is a change the pane can notice.
    // `serviceRunning` is switched off before the release because the pane's reaction is checked
    // right after it, without waiting.
    h.names.setHeld(kServiceName, true);
    h.runs.serviceRunning = false;
    h.names.setHeld(kServiceName, false);
    EXPECT_EQ(running()->topLevelItemCount(), 0);
    EXPECT_EQ(h.messageText("runsProblem"),
              QStringLiteral("The Pellora service is not running, so its runs cannot be shown."));
    // The ended runs stay listed when the service goes, but choosing one does not enable Stop,
    // which is for runs going on.
    choose(recent(), 0);
    EXPECT_FALSE(h.button("stopRun")->isEnabled());

    // The new service's runs are set before its name is held again, since the pane asks for them
    // when the name comes back. Run 1 is then the only one going on, and the message about the
    // absent service goes away.
    h.runs.serviceRunning = true;
    h.runs.running = {going(1, QStringLiteral("/s/new.scpt"), QStringLiteral("()"), 99)};
    h.names.setHeld(kServiceName, true);
    EXPECT_EQ(column(running(), 0), QStringList{QStringLiteral("/s/new.scpt")});
    EXPECT_FALSE(h.message("runsProblem")->isVisible());
}

}  // namespace
}  // namespace pellora::testing
