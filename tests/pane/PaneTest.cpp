#include "common/SettingsKeys.h"
#include "panehost/ReadOnlyCheckBox.h"
#include "tests/pane/PaneFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

using namespace std::chrono_literals;

using Outcome = platform::AuthorizationResult::Outcome;

// The controls that follow the lock and the listener's state. enabledControls() and allControls()
// both walk this array, so their lists come out in the same order and can be compared directly. A
// new setting has to be added here, or the locking tests will not notice it. The start button is
// left out because its own conditions are checked separately.
const char* const kSettingsControls[] = {"selectScriptsDir",
                                         "bplPort",
                                         "bplScriptsDir",
                                         "bplAcceptLocalTcp",
                                         "bplMaxRunsPerScript",
                                         "bplMaxQueuedPerScript",
                                         "bplRunTimeLimit",
                                         "bplNotifyScriptFailures",
                                         "bcvHost",
                                         "bcvPort",
                                         "bcvKey"};

// Takes its argument by value and strips the ampersands that mark keyboard shortcuts, so "S&top"
// compares equal to "Stop" and a test does not depend on which letter was picked.
QString withoutMnemonic(QString text) {
    return text.remove(QLatin1Char('&'));
}

// A stored domain whose ports differ from the pane's defaults, 7100 against 7016 and 7200 against
// 7003, so a test can tell a loaded value from a default. It holds neither a gateway key nor the
// script limits, which tests of those add themselves or leave out on purpose.
QVariantMap loopbackDomain() {
    return {{keys::kBplPort, 7100},
            {keys::kBplRunAtStart, false},
            {keys::kBplScriptsLocation, QStringLiteral("/srv/scripts")},
            {keys::kBplPrefPaneLocked, true},
            {keys::kBcvHost, QStringLiteral("127.0.0.2")},
            {keys::kBcvPort, 7200}};
}

// GoogleTest builds a new fixture for each test, so the harness and what it stores start afresh.
// The pane's view does not exist until the test calls h.load().
class PaneTest : public ::testing::Test {
protected:
    // Asks the harness whether each control can be edited, which covers fields that are made
    // read-only as well as a button that is disabled. An empty list therefore means that the pane
    // is closed to editing.
    QStringList enabledControls() {
        QStringList enabled;
        for (const char* name : kSettingsControls) {
            if (h.editable(name)) {
                enabled.append(QString::fromLatin1(name));
            }
        }
        return enabled;
    }
    QString title() { return withoutMnemonic(h.button("toggleStartStop")->text()); }
    QStringList allControls() {
        QStringList all;
        for (const char* name : kSettingsControls) {
            all.append(QString::fromLatin1(name));
        }
        return all;
    }
    // Returns a copy, so a snapshot taken before a save stays as it was. at() throws when the
    // domain is absent, so call this after a test has preset the domain or the pane has saved.
    QVariantMap storedDomain() { return h.domains.domains.at(keys::kDomainName); }

    PaneHarness h;
};

// With no domain at all the pane falls back on its own defaults. Merely showing them must not
// create a domain, and the one message sent is the question for the listener's status.
TEST_F(PaneTest, LoadWithoutDomainShowsThePaneDefaultsAndWritesNothing) {
    h.load();
    EXPECT_EQ(h.edit("bplPort")->text(), QStringLiteral("7016"));
    EXPECT_EQ(h.edit("bplScriptsDir")->text(), QDir::homePath() + "/Brisel Sample Scripts");
    EXPECT_EQ(h.edit("bcvHost")->text(), keys::kDefaultBcvHost);
    EXPECT_EQ(h.edit("bcvPort")->text(), QStringLiteral("7003"));
    EXPECT_EQ(h.edit("bcvKey")->text(), QString());
    EXPECT_EQ(h.edit("bcvKey")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(h.domains.domains.empty());
    EXPECT_EQ(h.center.postedMessages(), QStringList{words::kGetListenerStatus});
    EXPECT_EQ(h.center.posted.at(0).object, words::kPaneSender);
    // No check runs at load; the lock is closed and the start waits for it.
    for (const char* indicator : {"bplPortFailure", "bcvHostFailure", "bcvPortFailure"}) {
        EXPECT_TRUE(h.label(indicator)->isHidden()) << indicator;
    }
    // serverMayStart has three states: an invalid QVariant while no check has judged the entries,
    // then false or true. Comparing with false alone would miss the first one.
    EXPECT_FALSE(h.serverMayStart().isValid());
    EXPECT_FALSE(h.button("toggleStartStop")->isEnabled());
    EXPECT_TRUE(enabledControls().isEmpty());
}

// The default port 7016 belongs to a missing domain. Once a domain exists, a missing port reads as
// 0 instead. A gateway key still held in the domain is shown because the credential store has no
// entry here.
TEST_F(PaneTest, LoadWithADomainLackingThePortShowsZero) {
    QVariantMap domain = loopbackDomain();
    domain.remove(keys::kBplPort);
    domain.insert(keys::kBcvGatewayKey, QStringLiteral("old-key-in-domain"));
    h.domains.domains[keys::kDomainName] = domain;
    h.load();
    EXPECT_EQ(h.edit("bplPort")->text(), QStringLiteral("0"));
    EXPECT_EQ(h.edit("bplScriptsDir")->text(), QStringLiteral("/srv/scripts"));
    EXPECT_EQ(h.edit("bcvHost")->text(), QStringLiteral("127.0.0.2"));
    EXPECT_EQ(h.edit("bcvPort")->text(), QStringLiteral("7200"));
    EXPECT_EQ(h.edit("bcvKey")->text(), QStringLiteral("old-key-in-domain"));
}

TEST_F(PaneTest, TheCredentialEntryWinsOverAKeyInTheDomain) {
    QVariantMap domain = loopbackDomain();
    domain.insert(keys::kBcvGatewayKey, QStringLiteral("old-key-in-domain"));
    h.domains.domains[keys::kDomainName] = domain;
    // Entries are looked up by the pair of service and account. With both places filled, the field
    // must show the keyring's value and not the one in the domain.
    h.credentials.entries[{keys::kCredentialService, keys::kCredentialAccount}] =
        QStringLiteral("key-from-keyring");
    h.load();
    EXPECT_EQ(h.edit("bcvKey")->text(), QStringLiteral("key-from-keyring"));
}

// The controls are first opened behind the pane's back, because on a locked pane they are closed
// already and disabling would have nothing to undo. After that, disabling must close them, and
// enabling must leave them closed while the lock is shut.
TEST_F(PaneTest, EnablingWhileLockedChangesNothingAndDisablingAlwaysWorks) {
    h.load();
    h.button("selectScriptsDir")->setEnabled(true);
    for (QLineEdit* line : h.view().findChildren<QLineEdit*>()) {
        line->setReadOnly(false);
    }
    for (QAbstractSpinBox* limit : h.view().findChildren<QAbstractSpinBox*>()) {
        limit->setReadOnly(false);
    }
    h.field<panehost::ReadOnlyCheckBox>("bplAcceptLocalTcp")->setReadOnly(false);
    h.field<panehost::ReadOnlyCheckBox>("bplNotifyScriptFailures")->setReadOnly(false);
    ASSERT_EQ(enabledControls(), allControls());
    QMetaObject::invokeMethod(&h.pane(), "setEnabled", Q_ARG(bool, false));
    EXPECT_TRUE(enabledControls().isEmpty());
    QMetaObject::invokeMethod(&h.pane(), "setEnabled", Q_ARG(bool, true));
    EXPECT_TRUE(enabledControls().isEmpty());
}

// No message from the service has arrived yet, so the status is still 0, which counts as stopped,
// and unlocking alone opens the controls. The authority must be asked for exactly this action,
// with permission to prompt the user.
TEST_F(PaneTest, UnlockingAsksForTheActionAndEnablesTheControlsWhenStopped) {
    h.load();
    h.unlock();
    EXPECT_EQ(h.authority.asked, QStringList{QStringLiteral("de.brisel.pellora.prefpane.unlock")});
    EXPECT_TRUE(h.authority.interactionAllowed);
    EXPECT_EQ(enabledControls(), allControls());
    EXPECT_EQ(h.serverMayStart(), QVariant(true));
    EXPECT_TRUE(h.button("toggleStartStop")->isEnabled());
}

// Editing needs both an open lock and a stopped listener. The lock opens while the status is 2, so
// the fields stay closed, though the button works because a running listener can be stopped. The
// stop message then opens the fields without a second unlock.
TEST_F(PaneTest, UnlockingWhileStartedKeepsTheControlsDisabledUntilTheListenerStops) {
    h.load();
    h.receive(words::kListenerDidStart);
    h.unlock();
    EXPECT_TRUE(enabledControls().isEmpty());
    EXPECT_TRUE(h.button("toggleStartStop")->isEnabled());
    h.receive(words::kListenerDidStop);
    EXPECT_EQ(enabledControls(), allControls());
}

// Locking puts serverMayStart back to the invalid QVariant, not to false: a closed lock is no
// verdict on the entries.
TEST_F(PaneTest, LockingLeavesServerMayStartAbsentAndDisablesEverything) {
    h.load();
    h.unlock();
    h.lock();
    EXPECT_FALSE(h.serverMayStart().isValid());
    EXPECT_TRUE(enabledControls().isEmpty());
    EXPECT_FALSE(h.button("toggleStartStop")->isEnabled());
}

// A click leaves the request open until the test answers it, so refusal and an absent authority
// can be played in turn on the same pane. Both must leave the pane as it was before the click, and
// the message must carry the reason.
TEST_F(PaneTest, ARefusedOrImpossibleUnlockKeepsTheLockClosedAndSaysWhy) {
    h.load();
    auto* lockButton = h.field<QToolButton>("lockButton");
    QTest::mouseClick(lockButton, Qt::LeftButton);
    ASSERT_TRUE(h.authority.answer(Outcome::NotAuthorized));
    EXPECT_TRUE(enabledControls().isEmpty());
    EXPECT_FALSE(h.serverMayStart().isValid());
    // isVisibleTo() asks whether the message would show if the view were shown, so the check does
    // not depend on the view being on screen.
    EXPECT_TRUE(h.message("lockProblem")->isVisibleTo(&h.view()));
    EXPECT_TRUE(h.messageText("lockProblem").contains(QStringLiteral("refused or cancelled")));

    QTest::mouseClick(lockButton, Qt::LeftButton);
    ASSERT_TRUE(h.authority.answer(Outcome::Unavailable, QStringLiteral("polkit is not there.")));
    EXPECT_TRUE(enabledControls().isEmpty());
    EXPECT_TRUE(h.messageText("lockProblem").contains(QStringLiteral("polkit is not there.")));
}

// The verdict has to come from all the indicators together, not from the entry edited last. The
// host is bad, so the result is false. The port goes to 70000, above the limit of 65535, and back
// to 7016, which hides its own indicator but must not turn the result true. That happens once the
// host is corrected too.
TEST_F(PaneTest, AnEntryTurningValidWhileAnotherIndicatorIsShownKeepsServerMayStartFalse) {
    h.load();
    h.unlock();
    h.type("bcvHost", QStringLiteral("127.1.2.255"));
    EXPECT_FALSE(h.label("bcvHostFailure")->isHidden());
    EXPECT_EQ(h.serverMayStart(), QVariant(false));
    EXPECT_FALSE(h.button("toggleStartStop")->isEnabled());

    h.type("bplPort", QStringLiteral("70000"));
    h.type("bplPort", QStringLiteral("7016"));
    EXPECT_TRUE(h.label("bplPortFailure")->isHidden());
    EXPECT_EQ(h.serverMayStart(), QVariant(false));

    h.type("bcvHost", QStringLiteral("127.0.0.2"));
    EXPECT_TRUE(h.label("bcvHostFailure")->isHidden());
    EXPECT_EQ(h.serverMayStart(), QVariant(true));
    EXPECT_TRUE(h.button("toggleStartStop")->isEnabled());
}

// Locking takes back what was typed and not saved; the next unlock judges what is shown.
TEST_F(PaneTest, LockingRevertsUnsavedEditsAndUnlockingJudgesWhatIsShown) {
    h.domains.domains[keys::kDomainName] = loopbackDomain();
    h.load();
    h.unlock();
    // Both edits are unsaved, and one of them is invalid. After locking, the stored 7200 must be
    // back and its indicator gone, or the next unlock would refuse a start because of a value that
    // is no longer shown.
    h.type("bcvPort", QStringLiteral("-1"));
    h.type("bplScriptsDir", QStringLiteral("/typed/but/not/saved"));
    ASSERT_EQ(h.serverMayStart(), QVariant(false));
    h.lock();
    EXPECT_FALSE(h.serverMayStart().isValid());
    EXPECT_EQ(h.edit("bcvPort")->text(), QStringLiteral("7200"));
    EXPECT_EQ(h.edit("bplScriptsDir")->text(), QStringLiteral("/srv/scripts"));
    EXPECT_TRUE(h.label("bcvPortFailure")->isHidden());
    h.unlock();
    EXPECT_EQ(h.serverMayStart(), QVariant(true));

    // What was saved stays: the lock goes back to the last save, not to the load.
    h.type("bcvPort", QStringLiteral("7300"));
    // The argument is the server status the save is made for, here 0 for stopped. The save moves
    // the point that locking returns to: 7400 typed afterwards falls back to 7300, not to the 7200
    // that was loaded.
    h.invoke("savePreferences", 0);
    h.type("bcvPort", QStringLiteral("7400"));
    h.lock();
    EXPECT_EQ(h.edit("bcvPort")->text(), QStringLiteral("7300"));
    // Closing after the lock saves what is stored, not what was typed.
    h.pane().willUnselect();
    EXPECT_EQ(storedDomain().value(keys::kBcvPort).toInt(), 7300);
}

// Loading runs no check, so the bad port 99999 from the store shows no verdict at first. Unlocking
// judges the entries as shown, and that is what must hold the start back.
TEST_F(PaneTest, AStoredValueThatIsNotValidKeepsAStartFromBeingOffered) {
    QVariantMap domain = loopbackDomain();
    domain.insert(keys::kBplPort, 99999);
    h.domains.domains[keys::kDomainName] = domain;
    h.load();
    h.unlock();
    EXPECT_EQ(h.serverMayStart(), QVariant(false));
    EXPECT_FALSE(h.button("toggleStartStop")->isEnabled());
}

TEST_F(PaneTest, SettingAnEnteredValueNotifiesAndRunsTheLiveCheck) {
    h.load();
    const QMetaObject* meta = h.pane().metaObject();
    // A misspelt or removed property gives index -1 and an invalid QMetaProperty, which has no
    // notify signal either, so the assertion below catches both cases.
    const QMetaProperty property = meta->property(meta->indexOfProperty("serverMayStart"));
    ASSERT_TRUE(property.hasNotifySignal());
    // Setting the property must act like typing: the check runs at once. The lock has not been
    // opened in this test, yet serverMayStart becomes false, so the live check sets it by itself.
    EXPECT_TRUE(h.pane().setProperty("enteredBcvPort", QStringLiteral("99999")));
    EXPECT_FALSE(h.label("bcvPortFailure")->isHidden());
    EXPECT_EQ(h.serverMayStart(), QVariant(false));
    // An empty QVariant clears the entry. That counts as no failure, so the indicator goes and the
    // verdict turns true.
    EXPECT_TRUE(h.pane().setProperty("enteredBcvPort", QVariant()));
    EXPECT_TRUE(h.label("bcvPortFailure")->isHidden());
    EXPECT_EQ(h.serverMayStart(), QVariant(true));
}

// A row of the status display: its symbol as a screen reader names it, and its text.
struct MessageRow {
    const char* message;
    const char* listenerSymbol;  // nullptr: unchanged
    const char* listenerText;
    // nullptr here means that the message must leave the link row alone. The test then compares
    // the name, picture and text with those taken before the message, and does not look at
    // linkText.
    const char* linkSymbol;
    const char* linkText;
    int statusAfter;  // from 2; -1 when it stays
    // Whether the message makes the pane save, seen by the update notice it posts to the service.
    bool saves;
};

// GoogleTest finds this through the namespace of MessageRow and prints the message word for a
// failing row instead of the bytes of the struct. It has to stay in the same namespace as the
// type.
void PrintTo(const MessageRow& row, std::ostream* out) {
    *out << row.message;
}

class MessageTable : public PaneTest, public ::testing::WithParamInterface<MessageRow> {};

// Each row starts from a running listener, status 2, so that both a change to 0 and no change can
// be told apart. For a row with -1 the expected status is 2 again, and a nullptr listener symbol
// stands for the "OK" and "Listener is running" left by that start.
TEST_P(MessageTable, SetsSymbolsTextsAndFollowUp) {
    const MessageRow& row = GetParam();
    h.load();
    // Start from a known state other than stopped so that a change to 0 shows.
    h.receive(words::kListenerDidStart);
    // Drops the status request posted at load, so the check at the end sees nothing but what the
    // row's message caused.
    h.center.takePostedMessages();
    const QString linkBefore = accessibleName(h.label("bcvStatusIcon"));
    // The picture is kept as well as the name, because an icon could change while its accessible
    // name stayed the same.
    const QImage linkPictureBefore = imageOf(h.label("bcvStatusIcon"));
    const QString linkTextBefore = h.label("bcvStatusLabel")->text();

    h.receive(QString::fromLatin1(row.message));
    EXPECT_EQ(accessibleName(h.label("bplStatusIcon")),
              QStringLiteral("Listener status: ") +
                  QString::fromUtf8(row.listenerSymbol != nullptr ? row.listenerSymbol : "OK"));
    EXPECT_EQ(
        h.label("bplStatusLabel")->text(),
        QString::fromUtf8(row.listenerText != nullptr ? row.listenerText : "Listener is running"));
    if (row.linkSymbol != nullptr) {
        EXPECT_EQ(accessibleName(h.label("bcvStatusIcon")),
                  QStringLiteral("Corvane link status: ") + QString::fromUtf8(row.linkSymbol));
        EXPECT_EQ(h.label("bcvStatusLabel")->text(), QString::fromUtf8(row.linkText));
    } else {
        EXPECT_EQ(accessibleName(h.label("bcvStatusIcon")), linkBefore);
        EXPECT_EQ(imageOf(h.label("bcvStatusIcon")), linkPictureBefore);
        EXPECT_EQ(h.label("bcvStatusLabel")->text(), linkTextBefore);
    }
    EXPECT_EQ(h.currentServerStatus(), row.statusAfter < 0 ? 2 : row.statusAfter);
    EXPECT_EQ(h.center.postedMessages(),
              row.saves ? QStringList{words::kUpdatePreferences} : QStringList{});
    // A message from the service proves that it runs, whatever it says. This holds in the table
    // even for the rows with an unknown word.
    EXPECT_TRUE(h.pane().property("serviceIsRunning").toBool());
}

// The words are spelled out instead of taken from the constants, so a changed constant fails here
// and cannot silently alter what is sent between the programs. The last row shows that the match
// is case-sensitive: a known word in small letters is treated like an unknown one and changes
// neither the status nor the settings.
INSTANTIATE_TEST_SUITE_P(
    Rows, MessageTable,
    ::testing::Values(
        MessageRow{"BPL_ListenerIsStarting", "in progress", "Listener is starting…", nullptr,
                   nullptr, -1, false},
        MessageRow{"BPL_ListenerDidStart", "OK", "Listener is running", nullptr, nullptr, 2, false},
        MessageRow{"BPL_ListenerIsStopping", "in progress", "Listener is stopping…", nullptr,
                   nullptr, -1, false},
        MessageRow{"BPL_ListenerDidStop", "stopped", "Listener is stopped", nullptr, nullptr, 0,
                   true},
        MessageRow{"BCV_Connecting", nullptr, nullptr, "in progress", "Connecting to the Corvane…",
                   -1, false},
        MessageRow{"BCV_Connected", nullptr, nullptr, "in progress", "Connected to the Corvane", -1,
                   false},
        MessageRow{"BCV_Authorized", nullptr, nullptr, "OK", "Signed in at the Corvane", -1, false},
        MessageRow{"BCV_Unauthorized", nullptr, nullptr, "warning",
                   "Connected, but the Corvane does not accept the gateway key", -1, false},
        // Not connected while the listener runs is a problem; stopped with it, it is not.
        MessageRow{"BCV_Disconnected", nullptr, nullptr, "problem", "Not connected to the Corvane",
                   -1, false},
        MessageRow{"BCVBPL_Stopped", "stopped", "Listener is stopped", "stopped",
                   "Not connected to the Corvane", 0, true},
        MessageRow{"BCV_Unknown", "unknown", "Listener status unknown", "unknown",
                   "Corvane link status unknown", -1, false},
        MessageRow{"bpl_listenerdidstart", "unknown", "Listener status unknown", "unknown",
                   "Corvane link status unknown", -1, false}));

// Each state has a shape of its own, not only a colour.
TEST_F(PaneTest, EverySymbolLooksDifferent) {
    h.load();
    std::vector<std::pair<QString, QImage>> seen;
    // Keeps the first picture seen for each state. The part before ": " is cut off, so "Listener
    // status: OK" and "Corvane link status: OK" both count as "OK" and the two rows share one
    // entry.
    const auto note = [&](const char* icon) {
        QLabel* label = h.label(icon);
        const QString name = accessibleName(label).section(QStringLiteral(": "), 1);
        if (std::none_of(seen.begin(), seen.end(),
                         [&](const auto& s) { return s.first == name; })) {
            seen.emplace_back(name, imageOf(label));
        }
    };
    // The order matters. A lost link is a "problem" while the listener runs, so
    // kCorvaneDisconnected has to come after kListenerDidStart and before kListenerDidStop.
    // Otherwise that symbol would not turn up and the list of names below would fall short.
    for (const QString& word :
         {words::kListenerIsStarting, words::kListenerDidStart, words::kCorvaneUnauthorized,
          words::kCorvaneDisconnected, words::kListenerDidStop, words::kCorvaneUnknown}) {
        h.receive(word);
        note("bplStatusIcon");
        note("bcvStatusIcon");
    }
    QStringList names;
    for (const auto& [name, image] : seen) {
        names.append(name);
    }
    names.sort();
    EXPECT_EQ(names,
              (QStringList{"OK", "in progress", "problem", "stopped", "unknown", "warning"}));
    // Compares each pair once: six symbols give 15 comparisons. A null picture is ruled out first,
    // as an icon that failed to load could still differ from the others.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_FALSE(seen[i].second.isNull()) << seen[i].first.toStdString();
        for (std::size_t j = i + 1; j < seen.size(); ++j) {
            EXPECT_NE(seen[i].second, seen[j].second)
                << seen[i].first.toStdString() << " looks like " << seen[j].first.toStdString();
        }
    }
}

// The first notification has a valid message word but a foreign name, so it must leave no trace,
// not even in the log. The second has the right name and no message, which is logged as "(null)"
// and sets both rows to unknown.
TEST_F(PaneTest, AMissingMessageShowsBothUnknownAndAnotherNameIsIgnored) {
    h.load();
    h.receive({QStringLiteral("de.brisel.pellora.other"),
               words::kServerSender,
               {{words::kMessageKey, words::kListenerDidStart}}});
    EXPECT_FALSE(h.pane().property("serviceIsRunning").toBool());
    EXPECT_EQ(h.currentServerStatus(), 0);
    EXPECT_TRUE(h.log.lines.isEmpty());

    // Gives the link row a known state first, so that the change to unknown can be seen to come
    // from the empty message.
    h.receive(words::kCorvaneAuthorized);
    h.receive({words::kNotificationName, words::kServerSender, {}});
    EXPECT_EQ(accessibleName(h.label("bplStatusIcon")), QStringLiteral("Listener status: unknown"));
    EXPECT_EQ(accessibleName(h.label("bcvStatusIcon")),
              QStringLiteral("Corvane link status: unknown"));
    EXPECT_EQ(h.log.lines,
              (QStringList{QStringLiteral("Brisel Pellora prefpane received info: BCV_Authorized"),
                           QStringLiteral("Brisel Pellora prefpane received info: (null)")}));
}

// The counterpart to unlocking while started: here the lock is already open when an unrequested
// start message comes. The button changes to Stop, but the fields stay as they were. A start
// pressed in the pane itself closes them, as the next test shows.
TEST_F(PaneTest, DidStartWhileStoppedGivesTheStopTitleAndKeepsTheControlsAsTheyAre) {
    h.load();
    h.unlock();
    h.receive(words::kListenerDidStart);
    EXPECT_EQ(h.currentServerStatus(), 2);
    EXPECT_EQ(title(), QStringLiteral("Stop"));
    EXPECT_EQ(enabledControls(), allControls());
}

// Follows the status through a start that is cancelled: 0, then 1 after the first press, 4 after
// the second, still 4 after a third, and 0 when the service reports the stop.
TEST_F(PaneTest, TwoQuickPressesFromStoppedStartThenCancel) {
    h.domains.domains[keys::kDomainName] = loopbackDomain();
    h.load();
    // The service has to have answered once. Without that, the second press would go straight back
    // to 0 instead of waiting at 4 for the stop message, as the test with a service that cannot be
    // started shows.
    h.receive(words::kBothStopped);
    h.unlock();
    h.center.takePostedMessages();
    QPushButton* toggle = h.button("toggleStartStop");

    QTest::mouseClick(toggle, Qt::LeftButton);
    // The settings are saved and announced before the start request, so the listener starts from
    // what the pane shows. The same save already records run-at-start as true.
    EXPECT_EQ(h.center.takePostedMessages(),
              (QStringList{words::kUpdatePreferences, words::kStartListener}));
    EXPECT_EQ(h.currentServerStatus(), 1);
    EXPECT_EQ(withoutMnemonic(toggle->text()), QStringLiteral("Cancel"));
    EXPECT_TRUE(enabledControls().isEmpty());
    EXPECT_EQ(storedDomain().value(keys::kBplRunAtStart), QVariant(true));

    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(h.center.takePostedMessages(), QStringList{words::kStopListener});
    EXPECT_EQ(h.currentServerStatus(), 4);
    EXPECT_EQ(withoutMnemonic(toggle->text()), QStringLiteral("Cancel"));

    // A press in state 4 repeats the stop request.
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(h.center.takePostedMessages(), QStringList{words::kStopListener});
    EXPECT_EQ(h.currentServerStatus(), 4);

    h.receive(words::kListenerIsStopping);
    h.receive(words::kListenerDidStop);
    // The stop message makes the pane save once more, which takes back the run-at-start that the
    // first press had stored.
    EXPECT_EQ(h.center.takePostedMessages(), QStringList{words::kUpdatePreferences});
    EXPECT_EQ(h.currentServerStatus(), 0);
    EXPECT_EQ(withoutMnemonic(toggle->text()), QStringLiteral("Start"));
    EXPECT_EQ(storedDomain().value(keys::kBplRunAtStart), QVariant(false));
    EXPECT_EQ(enabledControls(), allControls());
}

// The pane saves on a stop message without comparing it with the status it already has. Loading
// writes nothing, so both writes come from the two messages.
TEST_F(PaneTest, TwoStopMessagesInARowSaveTwice) {
    h.load();
    h.center.takePostedMessages();
    h.receive(words::kListenerDidStop);
    h.receive(words::kListenerDidStop);
    EXPECT_EQ(h.center.postedMessages(),
              (QStringList{words::kUpdatePreferences, words::kUpdatePreferences}));
    EXPECT_EQ(h.domains.writeCount, 2);
}

TEST_F(PaneTest, SaveWritesEveryKeyItShowsWithItsTypeAndTheKeyToTheCredentialStore) {
    QVariantMap domain = loopbackDomain();
    // A save replaces the whole domain with the keys the pane knows. Neither this foreign key nor
    // the old gateway key is in the list expected below; the gateway key moves to the credential
    // store.
    domain.insert(QStringLiteral("SomethingElse"), QStringLiteral("added by hand"));
    domain.insert(keys::kBcvGatewayKey, QStringLiteral("old-key-in-domain"));
    h.domains.domains[keys::kDomainName] = domain;
    h.load();
    h.unlock();
    // Text that is not a number counts as port 0, which is valid, so this save goes through where
    // 99999 would be refused.
    h.type("bplPort", QStringLiteral("letters"));
    h.type("bcvHost", QStringLiteral(" 127.0.0.3 "));
    h.type("bcvPort", QStringLiteral("7300"));
    h.type("bcvKey", QStringLiteral("new gateway key"));
    h.type("bplScriptsDir", QStringLiteral("~/my scripts"));
    h.center.takePostedMessages();

    h.invoke("savePreferences", 0);
    const QVariantMap stored = storedDomain();
    // QVariantMap returns its keys sorted, so the expected list follows the order of the key
    // strings and not the order of the fields in the window.
    EXPECT_EQ(stored.keys(), (QStringList{keys::kBcvHost, keys::kBcvPort, keys::kBplAcceptLocalTcp,
                                          keys::kBplMaxQueuedPerScript, keys::kBplMaxRunsPerScript,
                                          keys::kBplNotifyScriptFailures, keys::kBplPort,
                                          keys::kBplPrefPaneLocked, keys::kBplRunAtStart,
                                          keys::kBplRunTimeLimit, keys::kBplScriptsLocation}));
    EXPECT_EQ(stored.value(keys::kBplAcceptLocalTcp), QVariant(true));
    // The types are checked as well as the values, because toInt() would also accept a port that
    // was stored as text.
    EXPECT_EQ(stored.value(keys::kBplPort).typeId(), QMetaType::Int);
    EXPECT_EQ(stored.value(keys::kBplPort).toInt(), 0);
    EXPECT_EQ(stored.value(keys::kBcvPort).typeId(), QMetaType::Int);
    EXPECT_EQ(stored.value(keys::kBcvPort).toInt(), 7300);
    EXPECT_EQ(stored.value(keys::kBplRunAtStart), QVariant(false));
    EXPECT_EQ(stored.value(keys::kBplPrefPaneLocked), QVariant(false));
    // The address in its canonical spelling, which the field shows from now on.
    EXPECT_EQ(stored.value(keys::kBcvHost), QVariant(QStringLiteral("127.0.0.3")));
    EXPECT_EQ(h.edit("bcvHost")->text(), QStringLiteral("127.0.0.3"));
    // The tilde is stored as typed and not expanded to the home folder.
    EXPECT_EQ(stored.value(keys::kBplScriptsLocation), QVariant(QStringLiteral("~/my scripts")));
    EXPECT_EQ(h.credentials.entries.at({keys::kCredentialService, keys::kCredentialAccount}),
              QStringLiteral("new gateway key"));
    EXPECT_EQ(h.center.postedMessages(), QStringList{words::kUpdatePreferences});
    EXPECT_TRUE(h.message("saveFailure")->isHidden());

    // Locked, and leaving while a stop is pending: run-at-start follows the status.
    h.lock();
    // Run-at-start is false for status 0 and true for the others that these tests save with, such
    // as 2 for a running listener. A stop that is still pending, 4, therefore counts as true until
    // the stop is confirmed.
    h.invoke("savePreferences", 4);
    EXPECT_EQ(storedDomain().value(keys::kBplPrefPaneLocked), QVariant(true));
    EXPECT_EQ(storedDomain().value(keys::kBplRunAtStart), QVariant(true));
}

// The settings of the scripts' limits and of failure notices, as the service reads them.
TEST_F(PaneTest, TheScriptSettingsAreShownAndSavedAsEveryOtherSetting) {
    // The four values differ from the defaults of false, 0, 100 and 0, so a setting that was not
    // loaded, or was lost in the first save, would show.
    QVariantMap domain = loopbackDomain();
    domain.insert(keys::kBplNotifyScriptFailures, true);
    domain.insert(keys::kBplMaxRunsPerScript, 4);
    domain.insert(keys::kBplMaxQueuedPerScript, 200);
    domain.insert(keys::kBplRunTimeLimit, 90);
    h.domains.domains[keys::kDomainName] = domain;
    h.load();
    EXPECT_TRUE(h.field<QCheckBox>("bplNotifyScriptFailures")->isChecked());
    EXPECT_EQ(h.field<QSpinBox>("bplMaxRunsPerScript")->value(), 4);
    EXPECT_EQ(h.field<QSpinBox>("bplMaxQueuedPerScript")->value(), 200);
    EXPECT_EQ(h.field<QSpinBox>("bplRunTimeLimit")->value(), 90);
    h.invoke("savePreferences", 0);
    for (const QString& key : {keys::kBplNotifyScriptFailures, keys::kBplMaxRunsPerScript,
                               keys::kBplMaxQueuedPerScript, keys::kBplRunTimeLimit}) {
        EXPECT_EQ(storedDomain().value(key), domain.value(key)) << key.toStdString();
    }

    // The unlock comes before the edits because click() does nothing on a disabled box. After it
    // the values go the other way, down to 0 and false, to show that a zero is stored and not
    // taken for a missing value.
    h.unlock();
    h.field<QSpinBox>("bplMaxRunsPerScript")->setValue(2);
    h.field<QSpinBox>("bplRunTimeLimit")->setValue(0);
    h.field<QCheckBox>("bplNotifyScriptFailures")->click();
    h.invoke("savePreferences", 0);
    EXPECT_EQ(storedDomain().value(keys::kBplMaxRunsPerScript), QVariant(2));
    EXPECT_EQ(storedDomain().value(keys::kBplRunTimeLimit), QVariant(0));
    EXPECT_EQ(storedDomain().value(keys::kBplNotifyScriptFailures), QVariant(false));
}

TEST_F(PaneTest, WithoutTheScriptSettingsTheirDefaultsKeepEveryRunAsBefore) {
    h.domains.domains[keys::kDomainName] = loopbackDomain();
    h.load();
    h.invoke("savePreferences", 0);
    EXPECT_EQ(storedDomain().value(keys::kBplNotifyScriptFailures), QVariant(false));
    EXPECT_EQ(storedDomain().value(keys::kBplMaxRunsPerScript), QVariant(0));  // any number
    EXPECT_EQ(storedDomain().value(keys::kBplMaxQueuedPerScript), QVariant(100));
    EXPECT_EQ(storedDomain().value(keys::kBplRunTimeLimit), QVariant(0));  // no limit
    // For these two limits the spin box shows a word in place of the number 0, since zero means no
    // limit here.
    EXPECT_EQ(h.field<QSpinBox>("bplMaxRunsPerScript")->text(), QStringLiteral("any number"));
    EXPECT_EQ(h.field<QSpinBox>("bplRunTimeLimit")->text(), QStringLiteral("none"));
}

// The status at the moment of leaving decides run-at-start: the listener runs, status 2, so true
// is stored along with the typed port.
TEST_F(PaneTest, LeavingThePaneSavesWithTheCurrentStatus) {
    h.domains.domains[keys::kDomainName] = loopbackDomain();
    h.load();
    h.unlock();
    h.type("bplPort", QStringLiteral("7101"));
    h.receive(words::kListenerDidStart);
    h.pane().willUnselect();
    EXPECT_EQ(storedDomain().value(keys::kBplRunAtStart), QVariant(true));
    EXPECT_EQ(storedDomain().value(keys::kBplPort).toInt(), 7101);
    // Leaving calls willUnselect() and then didUnselect(). The first one has saved already, so the
    // second must not write again and the count stays at 1.
    h.pane().didUnselect();
    EXPECT_EQ(h.domains.writeCount, 1);
}

// However the save comes (a stop, a start, leaving), an entry that is not valid never
// reaches the settings domain.
TEST_F(PaneTest, AnInvalidEntryIsNeverWritten) {
    // Port 99999 is above 65535. Three ways to a save are tried in turn: a direct call, a stop
    // message and leaving the pane. The write count stays at 0, and the service is not told to
    // reload, as there is nothing new to read.
    h.domains.domains[keys::kDomainName] = loopbackDomain();
    h.load();
    h.unlock();
    h.type("bplPort", QStringLiteral("99999"));
    h.center.takePostedMessages();
    h.invoke("savePreferences", 0);
    h.receive(words::kListenerDidStop);
    h.pane().willUnselect();
    EXPECT_EQ(h.domains.writeCount, 0);
    EXPECT_EQ(storedDomain(), loopbackDomain());
    EXPECT_FALSE(h.center.postedMessages().contains(words::kUpdatePreferences));
    EXPECT_TRUE(h.log.lines.contains(
        QStringLiteral("The settings are not saved while an entry is not valid.")));
}

TEST_F(PaneTest, AFailedWriteIsShownAndLoggedAndTheOldDomainKept) {
    h.domains.domains[keys::kDomainName] = loopbackDomain();
    h.load();
    h.unlock();
    h.type("bcvPort", QStringLiteral("7999"));
    h.center.takePostedMessages();
    // Makes the settings store refuse writes with this text until it is reset, so one test can
    // show both the failure and the recovery.
    h.domains.failWritesWith = QStringLiteral("No space left on device");

    h.invoke("savePreferences", 0);
    EXPECT_EQ(storedDomain(), loopbackDomain());
    QWidget* failure = h.message("saveFailure");
    EXPECT_FALSE(failure->isHidden());
    // It names the file, and what the system said.
    EXPECT_EQ(h.messageText("saveFailure"),
              QStringLiteral("The settings could not be saved to "
                             "/home/test/.config/de.brisel.pellora.prefpane.json: No space left "
                             "on device. The previous settings stay in effect."));
    EXPECT_TRUE(h.log.lines.contains(
        QStringLiteral("Could not save the settings: No space left on device")));
    // No update notice may go out after a failed write: the service would reload the settings it
    // already has, while the user might believe the new ones were in force.
    EXPECT_TRUE(h.center.postedMessages().isEmpty());

    // The next save that works clears the message.
    h.domains.failWritesWith.reset();
    h.invoke("savePreferences", 0);
    EXPECT_EQ(storedDomain().value(keys::kBcvPort).toInt(), 7999);
    EXPECT_TRUE(failure->isHidden());
    EXPECT_EQ(h.center.postedMessages(), QStringList{words::kUpdatePreferences});
}

// A save moves a key from the domain into the credential store. If the store refuses it, the
// domain must keep its copy, or the only stored key would be lost.
TEST_F(PaneTest, AFailedKeyWriteIsShownAndKeepsAKeyStillHeldInTheDomain) {
    QVariantMap domain = loopbackDomain();
    domain.insert(keys::kBcvGatewayKey, QStringLiteral("old-key-in-domain"));
    h.domains.domains[keys::kDomainName] = domain;
    h.credentials.failWritesWith = QStringLiteral("the keyring is locked");
    h.load();
    h.center.takePostedMessages();

    h.invoke("savePreferences", 0);
    EXPECT_EQ(storedDomain().value(keys::kBcvGatewayKey),
              QVariant(QStringLiteral("old-key-in-domain")));
    EXPECT_FALSE(h.message("saveFailure")->isHidden());
    EXPECT_TRUE(h.messageText("saveFailure").contains(QStringLiteral("the keyring is locked")));
    const QString logged = h.log.lines.join('\n');
    EXPECT_TRUE(logged.contains(QStringLiteral("the keyring is locked")));
    // The reason for the failure belongs in the log, but the key itself must not appear there.
    EXPECT_FALSE(logged.contains(QStringLiteral("old-key-in-domain")));
    // The rest of the settings were saved, so the service is told to reload.
    EXPECT_EQ(h.center.postedMessages(), QStringList{words::kUpdatePreferences});
}

// The pane gives the service 2.0 s to answer. The answer comes at 1.9 s and the clock then passes
// to 2.1 s, beyond the deadline, so a check that had not been called off would show up as a start.
TEST_F(PaneTest, NoServiceStartWhenTheServiceAnswersWithinTwoSeconds) {
    h.load();
    h.runLoop.advance(1900ms);
    h.receive(words::kListenerDidStop);
    // Clears the line logged for the received message, so an empty log at the end means that no
    // start was tried.
    h.log.take();
    h.runLoop.advance(200ms);
    EXPECT_TRUE(h.services.started.isEmpty());
    EXPECT_TRUE(h.log.lines.isEmpty());
}

// Tests the edge of the wait: nothing at 1990 ms, and the start at 2000 ms. The minute that
// follows shows that the check does not repeat itself.
TEST_F(PaneTest, ExactlyOneServiceStartWhenTheServiceIsSilent) {
    h.load();
    h.runLoop.advance(1990ms);
    EXPECT_TRUE(h.services.started.isEmpty());
    h.runLoop.advance(10ms);
    EXPECT_EQ(h.services.started, QStringList{QStringLiteral("de.brisel.pellora.service")});
    EXPECT_EQ(h.log.lines,
              QStringList{QStringLiteral("Brisel Pellora service not running, try to start...")});
    // A late answer undoes nothing, and there is no second try.
    h.receive(words::kBothStopped);
    h.runLoop.advance(60s);
    EXPECT_EQ(h.services.started.size(), 1);
}

TEST_F(PaneTest, AFailedServiceStartLogsBothLinesAndThePaneGoesOn) {
    h.services.failWith = QStringLiteral("No such file or directory");
    h.load();
    h.runLoop.advance(2s);
    EXPECT_EQ(h.log.lines,
              (QStringList{QStringLiteral("Brisel Pellora service not running, try to start..."),
                           QStringLiteral("Could not start Brisel Pellora service! The system "
                                          "says: No such file or directory")}));
    // The failed start must not leave the pane deaf: a service that comes up by other means is
    // still followed.
    h.receive(words::kListenerDidStart);
    EXPECT_EQ(h.currentServerStatus(), 2);
}

// Adds the opening of the folder dialog to the fixture. The dialog does not block, since the click
// returns while it is still open and the test can then steer it.
class FolderChooser : public PaneTest {
protected:
    // Types a path by hand before the click, so a test can see whether the dialog replaced it.
    // Returns nullptr when no dialog appeared. The expectations in here do not end the calling
    // test, so callers must assert on the result before using it.
    QFileDialog* openChooser() {
        h.load();
        h.unlock();
        h.type("bplScriptsDir", QStringLiteral("~/typed by hand"));
        QTest::mouseClick(h.button("selectScriptsDir"), Qt::LeftButton);
        auto* dialog = h.view().window()->findChild<QFileDialog*>();
        if (dialog != nullptr) {
            EXPECT_TRUE(dialog->isVisible());
            EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
            EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
            EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
            EXPECT_FALSE(dialog->testOption(QFileDialog::ReadOnly));
        }
        return dialog;
    }
    QTemporaryDir folder;
};

TEST_F(FolderChooser, CancellingKeepsTheTypedText) {
    QFileDialog* dialog = openChooser();
    ASSERT_NE(dialog, nullptr);
    dialog->reject();
    EXPECT_EQ(h.edit("bplScriptsDir")->text(), QStringLiteral("~/typed by hand"));
    EXPECT_TRUE(h.domains.domains.empty());
}

TEST_F(FolderChooser, ConfirmingAMarkedFolderGivesItsAbsolutePath) {
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("chosen")));
    QFileDialog* dialog = openChooser();
    ASSERT_NE(dialog, nullptr);
    dialog->setDirectory(folder.path());
    dialog->selectFile(folder.path() + QStringLiteral("/chosen"));
    // accept() is protected in QFileDialog, so it is called by name through the meta-object. The
    // direct connection runs it before the next line reads the field.
    QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
    EXPECT_EQ(h.edit("bplScriptsDir")->text(), folder.path() + QStringLiteral("/chosen"));
    // Nothing is saved until the pane saves.
    EXPECT_TRUE(h.domains.domains.empty());
}

TEST_F(FolderChooser, ConfirmingWithNothingMarkedGivesTheShownFolder) {
    QFileDialog* dialog = openChooser();
    ASSERT_NE(dialog, nullptr);
    // Sets the folder shown without selecting anything in it. Confirming then has to give this
    // folder itself.
    dialog->setDirectory(folder.path());
    QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
    EXPECT_EQ(h.edit("bplScriptsDir")->text(), folder.path());
}

TEST_F(PaneTest, AValidAddressIsStoredInItsCanonicalSpellingAndAnInvalidOneNotAtAll) {
    // An invalid one leaves the address saved before it.
    const std::pair<const char*, const char*> rows[] = {
        {"127.000.000.010", "127.0.0.10"}, {" +127.0.0.3 ", "127.0.0.3"},
        {"127. 0.0.2", "127.0.0.2"},       {"127.0.0.255", "127.0.0.2"},
        {"localhost", "127.0.0.2"},
    };
    h.domains.domains[keys::kDomainName] = loopbackDomain();
    h.load();
    h.unlock();
    for (const auto& [typed, stored] : rows) {
        h.type("bcvHost", QString::fromUtf8(typed));
        h.invoke("savePreferences", 0);
        EXPECT_EQ(storedDomain().value(keys::kBcvHost).toString(), QString::fromUtf8(stored))
            << typed;
        // The failure indicator decides which text to expect. A valid entry is rewritten in the
        // field as it was stored, while an invalid one stays as typed so that the user can correct
        // it.
        const bool valid = h.label("bcvHostFailure")->isHidden();
        EXPECT_EQ(h.edit("bcvHost")->text(),
                  valid ? QString::fromUtf8(stored) : QString::fromUtf8(typed))
            << typed;
    }
}

TEST_F(PaneTest, TheServicesEndShowsItGoneAndSavesNothing) {
    h.domains.domains[keys::kDomainName] = loopbackDomain();
    // Run-at-start is set to true so that the test can see it survive. An ordinary stop message
    // would save and turn it to false, but the end of the service must leave it alone so that the
    // listener comes back with the service.
    h.domains.domains[keys::kDomainName][keys::kBplRunAtStart] = true;
    h.load();
    h.unlock();
    h.receive(words::kListenerDidStart);
    h.receive(words::kCorvaneAuthorized);
    h.center.takePostedMessages();
    const int writesBefore = h.domains.writeCount;

    // With the listener still running, this alone would show the link as a problem. The exit
    // message that follows has to turn it into plain "stopped", as a missing link is expected once
    // the service is gone.
    h.receive(words::kCorvaneDisconnected);
    h.receive(words::kServerDidExit);
    EXPECT_EQ(accessibleName(h.label("bplStatusIcon")), QStringLiteral("Listener status: problem"));
    EXPECT_EQ(h.label("bplStatusLabel")->text(), QStringLiteral("Service not running"));
    EXPECT_EQ(accessibleName(h.label("bcvStatusIcon")),
              QStringLiteral("Corvane link status: stopped"));
    EXPECT_EQ(h.label("bcvStatusLabel")->text(), QStringLiteral("Not connected to the Corvane"));
    EXPECT_FALSE(h.pane().property("serviceIsRunning").toBool());
    EXPECT_EQ(h.currentServerStatus(), 0);
    EXPECT_EQ(title(), QStringLiteral("Start"));
    EXPECT_EQ(enabledControls(), allControls());
    EXPECT_EQ(h.domains.writeCount, writesBefore);
    EXPECT_EQ(storedDomain().value(keys::kBplRunAtStart), QVariant(true));
    EXPECT_TRUE(h.center.postedMessages().isEmpty());

    // Start asks the service manager for the service, which starts its listener from the
    // settings saved just before.
    QTest::mouseClick(h.button("toggleStartStop"), Qt::LeftButton);
    // The start request is posted even though nobody may be listening, and the service manager is
    // asked as well. Since the settings were saved first, a service that comes up afterwards finds
    // run-at-start set.
    EXPECT_EQ(h.center.takePostedMessages(),
              (QStringList{words::kUpdatePreferences, words::kStartListener}));
    EXPECT_EQ(h.services.started, QStringList{QStringLiteral("de.brisel.pellora.service")});
    EXPECT_EQ(h.currentServerStatus(), 1);
}

TEST_F(PaneTest, AServiceThatCannotBeStartedIsShownAndCancelReturnsToStopped) {
    h.services.failWith = QStringLiteral(
        "Failed to enable unit: Unit file de.brisel.pellora.service does not exist.");
    h.domains.domains[keys::kDomainName] = loopbackDomain();
    h.load();
    h.runLoop.advance(2s);
    QWidget* message = h.message("serviceProblem");
    EXPECT_FALSE(message->isHidden());
    EXPECT_EQ(h.messageText("serviceProblem"),
              QStringLiteral("The Pellora service could not be started: Failed to enable unit: "
                             "Unit file de.brisel.pellora.service does not exist."));

    h.unlock();
    QPushButton* toggle = h.button("toggleStartStop");
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(h.currentServerStatus(), 1);
    // The first attempt was the check 2 s after loading and the second is this press. The message
    // has to remain, because the new attempt failed for the same reason.
    EXPECT_EQ(h.services.started.size(), 2);
    EXPECT_TRUE(h.messageText("serviceProblem").contains(QStringLiteral("does not exist")));
    h.center.takePostedMessages();

    // Nobody answers the stop: the pane is stopped and editable at once.
    QTest::mouseClick(toggle, Qt::LeftButton);
    // The stop request goes out first and then the save for the stopped state. With no service to
    // confirm it, the status goes straight from 1 to 0 and does not wait at 4.
    EXPECT_EQ(h.center.postedMessages(),
              (QStringList{words::kStopListener, words::kUpdatePreferences}));
    EXPECT_EQ(h.currentServerStatus(), 0);
    EXPECT_EQ(withoutMnemonic(toggle->text()), QStringLiteral("Start"));
    EXPECT_EQ(enabledControls(), allControls());
    h.pane().willUnselect();
    EXPECT_EQ(storedDomain().value(keys::kBplRunAtStart), QVariant(false));
}

// Two waits follow one another: 2 s until the service is started, then 10 s for its first word. At
// 9.9 s after the start the message is still hidden, and 0.1 s later it shows. An answer takes it
// away again.
TEST_F(PaneTest, AStartedServiceThatStaysSilentIsShownUntilItAnswers) {
    h.load();
    h.runLoop.advance(2s);
    ASSERT_EQ(h.services.started.size(), 1);
    QWidget* message = h.message("serviceProblem");
    h.runLoop.advance(9900ms);
    EXPECT_TRUE(message->isHidden());
    h.runLoop.advance(100ms);
    EXPECT_FALSE(message->isHidden());
    EXPECT_EQ(h.messageText("serviceProblem"),
              QStringLiteral("The Pellora service was started but does not answer."));

    h.receive(words::kBothStopped);
    EXPECT_TRUE(message->isHidden());
}

// Start saves before it asks for the listener. If that save fails, the start has to be dropped
// altogether, or the listener would run with settings other than those on screen. Nothing is
// posted, the status stays at 0 and the fields stay open.
TEST_F(PaneTest, AfterAFailedSaveStartIsRefusedWithTheReason) {
    h.domains.domains[keys::kDomainName] = loopbackDomain();
    h.load();
    h.receive(words::kBothStopped);
    h.unlock();
    h.type("bplPort", QStringLiteral("7101"));
    h.center.takePostedMessages();
    h.domains.failWritesWith = QStringLiteral("No space left on device");
    const QVariantMap before = storedDomain();

    QPushButton* toggle = h.button("toggleStartStop");
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(h.center.postedMessages().isEmpty());
    EXPECT_EQ(h.currentServerStatus(), 0);
    EXPECT_EQ(withoutMnemonic(toggle->text()), QStringLiteral("Start"));
    EXPECT_EQ(enabledControls(), allControls());
    EXPECT_EQ(storedDomain(), before);
    const QString shown = h.messageText("saveFailure");
    EXPECT_TRUE(shown.contains(QStringLiteral("No space left on device"))) << shown.toStdString();
    // The message has to name the consequence besides the cause, because the user pressed Start
    // and not a save button.
    EXPECT_TRUE(shown.contains(QStringLiteral("The listener was not started")))
        << shown.toStdString();

    // Once the settings can be written, Start works and the message goes.
    h.domains.failWritesWith.reset();
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(h.center.postedMessages(),
              (QStringList{words::kUpdatePreferences, words::kStartListener}));
    EXPECT_EQ(storedDomain().value(keys::kBplPort).toInt(), 7101);
    EXPECT_TRUE(h.message("saveFailure")->isHidden());
}

// The lookup returns the key for an unknown text, so a missing translation shows up in the window
// and not as an empty label. The second call proves that the lookup itself works, with the
// shortcut mark still in the text.
TEST_F(PaneTest, AKeyWithoutATranslationShowsTheKeyItself) {
    h.load();
    QString text;
    ASSERT_TRUE(QMetaObject::invokeMethod(&h.pane(), "localizedString", Q_RETURN_ARG(QString, text),
                                          Q_ARG(QString, QStringLiteral("message_NoSuchKey"))));
    EXPECT_EQ(text, QStringLiteral("message_NoSuchKey"));
    ASSERT_TRUE(QMetaObject::invokeMethod(&h.pane(), "localizedString", Q_RETURN_ARG(QString, text),
                                          Q_ARG(QString, QStringLiteral("button_Stop"))));
    EXPECT_EQ(text, QStringLiteral("S&top"));
}

// Uses no fixture, because the default locale must be German before the harness is built. The
// inner block destroys the harness before the old locale is put back, so other tests in the same
// run keep their English texts.
TEST(PaneLanguage, GermanTextsComeFromThePanesOwnTranslations) {
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    {
        PaneHarness h;
        h.load();
        EXPECT_EQ(h.button("toggleStartStop")->text(), QStringLiteral("Sta&rten"));
        h.receive(words::kListenerDidStart);
        EXPECT_EQ(h.label("bplStatusLabel")->text(), QStringLiteral("Befehlsempfang läuft"));
        // Not "Beenden", which reads as quitting the program.
        EXPECT_EQ(h.button("toggleStartStop")->text(), QStringLiteral("S&toppen"));
    }
    QLocale::setDefault(previous);
}

}  // namespace
}  // namespace pellora::testing

int main(int argc, char** argv) {
    // The suite needs no display; English unless a test asks for another language.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // Applies when the caller has not chosen a platform, so the tests can still be watched on
        // a real display by setting the variable.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qputenv("LANGUAGE", "en");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Created after the environment and the default locale are set, because Qt picks its platform
    // plugin while the application object is built, and before the tests run, because widgets need
    // that object.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
