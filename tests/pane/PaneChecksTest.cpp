// Checks that bind: stored values judged when the window opens, the reason of every fault
// under its field and in its accessible description, a note where the key goes to this
// computer, nothing invalid ever written, and a window that asks before it leaves edits
// behind.

#include "common/SettingsKeys.h"
#include "panehost/MessageFrame.h"
#include "panehost/ReadOnlyCheckBox.h"
#include "tests/pane/PaneFixture.h"

#include <QAccessible>
#include <QApplication>
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

// Drives the whole pane through a harness with a fake settings store, authority and message
// center, and reads back what a user would meet: labels, accessible descriptions, dialogs, and
// what was written or logged. Most tests follow one path: put a domain in the store, load the
// window, unlock, type, then save or close. The order matters, since loading reads the store and
// the fields stay read-only until the lock is open. The write count and the stored map show
// whether a step touched the settings, and the store can be told to fail so that the way back from
// an error is covered.
const QString kPortReason = QStringLiteral("Enter a port number from 0 to 65535.");
const QString kHostReason = QStringLiteral("Enter an IPv4 address such as 192.168.1.200.");

QVariantMap storedDomain(const QVariantMap& extra = {}) {
    QVariantMap domain{{keys::kBplPort, 7100},
                       {keys::kBplRunAtStart, false},
                       {keys::kBplScriptsLocation, QStringLiteral("/srv/scripts")},
                       {keys::kBcvHost, QStringLiteral("127.0.0.2")},
                       {keys::kBcvPort, 7200}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        domain.insert(it.key(), it.value());
    }
    return domain;
}

class PaneChecks : public ::testing::Test {
protected:
    // at() throws when the domain is not there, so this is for tests that have put one in the
    // store.
    QVariantMap stored() { return h.domains.domains.at(keys::kDomainName); }
    // The reason shown under a field, empty when none is shown.
    QString shownReason(const char* label) {
        QLabel* reason = h.label(label);
        // isVisibleTo() asks whether the label would show together with the view, so the result
        // does not depend on the window being on screen. A hidden label counts as no reason,
        // whatever text it still holds.
        return reason->isVisibleTo(&h.view()) ? reason->text() : QString();
    }
    // Finds the dialog by its object name and gives null when there is none, which is how a test
    // tells that nothing was asked.
    QMessageBox* leaveDialog() { return h.window().findChild<QMessageBox*>("leaveDialog"); }

    PaneHarness h;
};

TEST_F(PaneChecks, StoredValuesAreJudgedWhenTheWindowOpensBeforeAnythingIsUnlocked) {
    // Two faults that can only come from the store: 99999 is above 65535, and "nas.local" is a
    // name, not an IPv4 address. The second port stays at a valid 7200 and shows that fields are
    // judged one by one.
    h.domains.domains[keys::kDomainName] =
        storedDomain({{keys::kBplPort, 99999}, {keys::kBcvHost, QStringLiteral("nas.local")}});
    h.load();
    // Makes sure the marks below come from loading and not from unlocking.
    ASSERT_FALSE(h.pane().property("paneIsUnlocked").toBool());
    EXPECT_FALSE(h.label("bplPortFailure")->isHidden());
    EXPECT_FALSE(h.label("bcvHostFailure")->isHidden());
    EXPECT_TRUE(h.label("bcvPortFailure")->isHidden());
    EXPECT_EQ(shownReason("bplPortProblem"), kPortReason);
    EXPECT_EQ(shownReason("bcvHostProblem"), kHostReason);
    EXPECT_EQ(shownReason("bcvPortProblem"), QString());
    // A screen reader reads the reason with the field.
    EXPECT_EQ(accessibleDescription(h.edit("bplPort")), kPortReason);
    EXPECT_EQ(accessibleDescription(h.edit("bcvHost")), kHostReason);
    EXPECT_EQ(accessibleDescription(h.edit("bcvPort")), QString());
    // Nothing is written by looking.
    EXPECT_EQ(h.domains.writeCount, 0);
}

TEST_F(PaneChecks, EveryFaultTypedShowsItsReasonUntilItIsFixed) {
    struct Row {
        const char* field;
        const char* reasonLabel;
        const char* typed;
        QString reason;
    };
    const Row rows[] = {
        {"bplPort", "bplPortProblem", "65536", kPortReason},
        {"bplPort", "bplPortProblem", "-1", kPortReason},
        {"bcvPort", "bcvPortProblem", "99999999999", kPortReason},
        {"bcvHost", "bcvHostProblem", "10.1.2", kHostReason},
        {"bcvHost", "bcvHostProblem", "10.1.2.255", kHostReason},
    };
    h.domains.domains[keys::kDomainName] =
        storedDomain({{keys::kBcvHost, QStringLiteral("10.9.9.9")}});
    h.load();
    h.unlock();
    for (const Row& row : rows) {
        // The valid text is taken from the field itself, so typing it back must clear the reason
        // and free the start button, and every row starts from a pane without faults.
        const QString before = h.edit(row.field)->text();
        h.type(row.field, QString::fromLatin1(row.typed));
        EXPECT_EQ(shownReason(row.reasonLabel), row.reason) << row.typed;
        EXPECT_EQ(accessibleDescription(h.edit(row.field)), row.reason) << row.typed;
        // One fault in any of these fields is enough to block the start.
        EXPECT_FALSE(h.button("toggleStartStop")->isEnabled()) << row.typed;
        h.type(row.field, before);
        EXPECT_EQ(shownReason(row.reasonLabel), QString()) << row.typed;
        EXPECT_EQ(accessibleDescription(h.edit(row.field)), QString()) << row.typed;
        EXPECT_TRUE(h.button("toggleStartStop")->isEnabled()) << row.typed;
    }
}

// The gateway key goes to whatever listens at the Corvane's address: on this computer that
// may be any program.
TEST_F(PaneChecks, AnAddressOfThisComputerIsNotedWithWhereTheKeyGoes) {
    h.addresses.own = {QStringLiteral("10.0.0.5")};
    h.domains.domains[keys::kDomainName] =
        storedDomain({{keys::kBcvHost, QStringLiteral("10.0.0.6")}});
    h.load();
    EXPECT_EQ(shownReason("bcvHostProblem"), QString());
    h.unlock();
    const QString note = QStringLiteral(
        "This is an address of this computer: the gateway key goes to whatever program listens "
        "on port %1 here.");
    for (const char* own : {"10.0.0.5", "127.0.0.1", "127.1.2.3", "010.000.000.005"}) {
        h.type("bcvHost", QString::fromLatin1(own));
        EXPECT_EQ(shownReason("bcvHostProblem"), note.arg(7200)) << own;
        EXPECT_EQ(accessibleDescription(h.edit("bcvHost")), note.arg(7200)) << own;
        // A note, not a fault: the start stays possible.
        EXPECT_TRUE(h.label("bcvHostFailure")->isHidden()) << own;
        EXPECT_EQ(h.serverMayStart(), QVariant(true)) << own;
    }
    // The host still holds the last address of the loop, so a change of the port alone has to
    // renew the note.
    h.type("bcvPort", QStringLiteral("7300"));
    EXPECT_EQ(shownReason("bcvHostProblem"), note.arg(7300));
    h.type("bcvHost", QStringLiteral("10.0.0.6"));
    EXPECT_EQ(shownReason("bcvHostProblem"), QString());
    EXPECT_EQ(accessibleDescription(h.edit("bcvHost")), QString());
}

TEST_F(PaneChecks, LocalCommandsOverTcpFollowTheLockAndAreSaved) {
    h.domains.domains[keys::kDomainName] = storedDomain({{keys::kBplAcceptLocalTcp, false}});
    h.load();
    auto* box = h.field<panehost::ReadOnlyCheckBox>("bplAcceptLocalTcp");
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isChecked());
    // Locked: read as clearly as ever, but a click changes nothing.
    EXPECT_TRUE(box->isEnabled());
    // The box is enabled yet must ignore this click, so refusing the change is the box's own work
    // and not that of Qt's disabled state.
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_FALSE(box->isChecked());
    h.unlock();
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_TRUE(box->isChecked());
    h.invoke("savePreferences", 0);
    EXPECT_EQ(stored().value(keys::kBplAcceptLocalTcp), QVariant(true));
    // The keyboard is a second way to change the box, so it is tried as well; it also shows that
    // false is stored as a value.
    QTest::keyClick(box, Qt::Key_Space);
    h.invoke("savePreferences", 0);
    EXPECT_EQ(stored().value(keys::kBplAcceptLocalTcp), QVariant(false));
}

TEST_F(PaneChecks, ADomainWithoutTheLocalTcpSettingAcceptsLocalCommandsAsBefore) {
    // The key is absent here, not false: a missing entry has to read as true, or settings stored
    // without it would start to refuse local commands.
    h.domains.domains[keys::kDomainName] = storedDomain();
    h.load();
    EXPECT_TRUE(h.field<QCheckBox>("bplAcceptLocalTcp")->isChecked());
}

TEST_F(PaneChecks, LockedValuesAreReadOnlyNotDisabled) {
    h.domains.domains[keys::kDomainName] = storedDomain();
    h.load();
    for (const char* name : {"bplPort", "bplScriptsDir", "bcvHost", "bcvPort", "bcvKey"}) {
        QLineEdit* field = h.edit(name);
        EXPECT_TRUE(field->isEnabled()) << name;
        EXPECT_TRUE(field->isReadOnly()) << name;
        // It still takes the focus, so that a screen reader can read it.
        EXPECT_NE(field->focusPolicy(), Qt::NoFocus) << name;
        // None of the values in storedDomain() ends in 9, so a 9 at the end could only come from
        // this key press.
        QTest::keyClicks(field, QStringLiteral("9"));
        EXPECT_FALSE(field->text().endsWith(u'9')) << name;
    }
}

TEST_F(PaneChecks, ClosingWithAnInvalidEntryAsksAndWritesNothingUntilTheChangesAreDiscarded) {
    h.domains.domains[keys::kDomainName] = storedDomain();
    h.load();
    h.unlock();
    h.type("bplPort", QStringLiteral("99999"));
    // close() returns while the question is still open, so the dialog must not block. The window
    // stays until a button is pressed, and the test can look at both.
    h.window().close();
    QMessageBox* dialog = leaveDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(h.window().isVisible());
    EXPECT_TRUE(dialog->text().contains(QStringLiteral("not valid")));
    EXPECT_EQ(dialog->informativeText(), QStringLiteral("Listener port: ") + kPortReason);
    EXPECT_EQ(h.domains.writeCount, 0);

    // Back to the fault, which has the focus.
    QPushButton* goBack = dialog->findChild<QPushButton*>("goBack");
    ASSERT_NE(goBack, nullptr);
    // As the default button it is what Enter presses, so a hasty key press keeps the edits and
    // does not throw them away.
    EXPECT_EQ(dialog->defaultButton(), goBack);
    goBack->click();
    QApplication::processEvents();
    EXPECT_TRUE(h.window().isVisible());
    // Asks the window for its focus widget and not the application, which would name none while
    // the window is inactive.
    EXPECT_EQ(h.window().focusWidget(), h.edit("bplPort"));
    EXPECT_EQ(h.edit("bplPort")->text(), QStringLiteral("99999"));
    EXPECT_EQ(h.domains.writeCount, 0);

    // Asked again: the changes go, and so does the window; the stored settings stay.
    h.window().close();
    dialog = leaveDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QPushButton*>("discardChanges")->click();
    QApplication::processEvents();
    EXPECT_FALSE(h.window().isVisible());
    EXPECT_EQ(h.domains.writeCount, 0);
    // Compares the whole map, so no entry may have changed, not just the port.
    EXPECT_EQ(stored(), storedDomain());
    // The log names the values as they stood in the fields: the port is the discarded 99999, not
    // the stored 7100.
    EXPECT_TRUE(h.log.lines.contains(
        QStringLiteral("Leaving the pane with settings that could not be saved: BPL_Port 99999, "
                       "BPL_ScriptsLocation /srv/scripts, BCV_Host 127.0.0.2, BCV_Port 7200.")))
        << h.log.lines.join(u'\n').toStdString();
}

TEST_F(PaneChecks, ClosingWithValidEntriesSavesAndClosesWithoutAsking) {
    h.domains.domains[keys::kDomainName] = storedDomain();
    h.load();
    h.unlock();
    h.type("bplPort", QStringLiteral("7101"));
    h.window().close();
    EXPECT_EQ(leaveDialog(), nullptr);
    EXPECT_FALSE(h.window().isVisible());
    EXPECT_EQ(stored().value(keys::kBplPort).toInt(), 7101);
    // Exactly one write: saving on the way out must not happen twice.
    EXPECT_EQ(h.domains.writeCount, 1);
}

TEST_F(PaneChecks, ASaveThatFailsOnClosingOffersToGoBackWithTheReason) {
    h.domains.domains[keys::kDomainName] = storedDomain();
    h.load();
    h.unlock();
    h.type("bplPort", QStringLiteral("7101"));
    // Typed so that the checks below have something to find if the key ever gets into the dialog
    // or the log.
    h.type("bcvKey", QStringLiteral("secret gateway key"));
    // While this is set, writes to the fake store fail with this reason; reset() further down lets
    // them succeed again.
    h.domains.failWritesWith = QStringLiteral("Read-only file system");
    h.window().close();
    QMessageBox* dialog = leaveDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->text().contains(QStringLiteral("could not be saved")));
    EXPECT_TRUE(dialog->informativeText().contains(QStringLiteral("Read-only file system")));
    EXPECT_TRUE(dialog->informativeText().contains(
        QStringLiteral("/home/test/.config/de.brisel.pellora.prefpane.json")));
    EXPECT_FALSE(dialog->informativeText().contains(QStringLiteral("secret gateway key")));
    dialog->findChild<QPushButton*>("goBack")->click();
    QApplication::processEvents();
    EXPECT_TRUE(h.window().isVisible());

    // The file can be written again: closing now saves what was typed.
    h.domains.failWritesWith.reset();
    // Nothing is typed again before this, so the 7101 found in the store proves that going back
    // kept the edits.
    h.window().close();
    EXPECT_FALSE(h.window().isVisible());
    EXPECT_EQ(stored().value(keys::kBplPort).toInt(), 7101);
    // Searches all lines of the log, so it covers the failed attempt as well as the one that
    // worked.
    EXPECT_FALSE(h.log.lines.join(u'\n').contains(QStringLiteral("secret gateway key")));
}

TEST_F(PaneChecks, EscapeClosesTheWindowAndEnterPressesStart) {
    h.domains.domains[keys::kDomainName] = storedDomain();
    h.load();
    // The one button both starts and stops. Told that the listener has stopped, the pane offers
    // the start, which is what Enter must then press.
    h.receive(words::kListenerDidStop);
    h.unlock();
    QPushButton* toggle = h.button("toggleStartStop");
    EXPECT_TRUE(toggle->isDefault());
    // Takes away what loading and unlocking have posted, so that the start message found below
    // comes from the Return key.
    h.center.takePostedMessages();
    h.edit("bplPort")->setFocus();
    QTest::keyClick(h.edit("bplPort"), Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return h.currentServerStatus() == 1; }, 1000));
    EXPECT_TRUE(h.center.postedMessages().contains(words::kStartListener));

    // No entry is at fault and nothing was typed, so Escape closes the window without a question.
    QTest::keyClick(h.edit("bplPort"), Qt::Key_Escape);
    EXPECT_FALSE(h.window().isVisible());
}

// A host whose pane does not answer the question leaves it at once, as hosts always did.
TEST(PaneContract, APaneThatDoesNotAnswerIsLeftAtOnce) {
    // Implements the view and counts how often it is left, but does not override the question
    // about leaving, so the base class's default answer is put to the test. The pane is declared
    // before the window that refers to it and so outlives it.
    class Quiet final : public panehost::PreferencePane {
    public:
        int left = 0;
        void willUnselect() override { ++left; }

    protected:
        QWidget* createMainView(QWidget* parent) override { return new QWidget(parent); }
    } pane;
    panehost::PreferencesWindow window(pane, QStringLiteral("Quiet"));
    window.show();
    window.close();
    EXPECT_FALSE(window.isVisible());
    // The pane must hear of its leaving once, neither skipped nor repeated by the closing.
    EXPECT_EQ(pane.left, 1);
}

TEST_F(PaneChecks, MessagesAreAlertsThatSayTheirText) {
    h.domains.domains[keys::kDomainName] = storedDomain();
    h.load();
    // Set after loading, so only the save that follows runs into it and fills the message frame.
    h.domains.failWritesWith = QStringLiteral("No space left on device");
    h.invoke("savePreferences", 0);
    QWidget* frame = h.message("saveFailure");
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(frame);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::AlertMessage);
    // The accessible name has to be the message itself, since a screen reader announces an alert
    // by its name.
    EXPECT_EQ(accessible->text(QAccessible::Name), h.messageText("saveFailure"));
    // For these two only the role is checked; it has to be right before a message appears in them.
    for (const char* name : {"serviceProblem", "lockProblem"}) {
        QAccessibleInterface* other = QAccessible::queryAccessibleInterface(h.message(name));
        ASSERT_NE(other, nullptr) << name;
        EXPECT_EQ(other->role(), QAccessible::AlertMessage) << name;
    }
    // The save's problem can wait: it can be put away.
    auto* dismiss = frame->findChild<QToolButton*>("dismissMessage");
    ASSERT_NE(dismiss, nullptr);
    EXPECT_EQ(accessibleName(dismiss), QStringLiteral("Dismiss"));
    QTest::mouseClick(dismiss, Qt::LeftButton);
    EXPECT_TRUE(frame->isHidden());
}

TEST_F(PaneChecks, TheLockSaysWhetherItIsLockedAndItsMnemonicClicksIt) {
    h.load();
    auto* lock = h.field<QToolButton>("lockButton");
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(lock);
    ASSERT_NE(accessible, nullptr);
    EXPECT_TRUE(accessible->state().checkable);
    EXPECT_TRUE(accessible->state().checked);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Administrator lock"));

    // Qt delivers shortcuts to the active window alone, so the test has to wait for the activation
    // before it sends Alt+C.
    h.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&h.window()));
    QTest::keyClick(&h.window(), Qt::Key_C, Qt::AltModifier);
    // The click is animated: it lands a moment later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !h.authority.asked.isEmpty(); }, 1000));
    ASSERT_TRUE(h.authority.answer(platform::AuthorizationResult::Outcome::Authorized));
    // Queried again, so the state is read after the answer. Checked means locked here too: cleared
    // when the lock opens and set once it closes.
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(lock)->state().checked);
    h.lock();
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(lock)->state().checked);
}

// Builds a harness of its own, without the fixture, and needs no stored settings: role and title
// do not depend on them.
TEST(PaneWindowRole, TheWindowIsAFrameNamedByItsTitle) {
    PaneHarness h;
    h.load();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&h.window());
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Window);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Brisel Pellora"));
}

}  // namespace
}  // namespace pellora::testing
