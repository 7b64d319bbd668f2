// The window following the service itself, with fakes and the manual clock: the service's
// name on the bus, its start through the service manager, requests it leaves unanswered, and
// the reason a start of its listener failed.

#include "common/SettingsKeys.h"
#include "tests/pane/PaneFixture.h"

#include <QProgressBar>
#include <QTest>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

using namespace std::chrono_literals;

// The name watch is driven with this name, while the service manager's fakes record the unit
// below. The two differ in their last part, so an expectation on `started`, `reset` or
// `stateAskedFor` has to use `kUnit`.
const QString kServiceName = QStringLiteral("de.brisel.pellora.Server");
const QString kUnit = QStringLiteral("de.brisel.pellora.service");

// Taken by value because `QString::remove` changes the string in place. It drops each '&', so a
// button's "&Start" compares equal to "Start" wherever a translation or layout puts the mnemonic.
QString withoutMnemonic(QString text) {
    return text.remove(QLatin1Char('&'));
}

// The constructor stores settings but does not load the pane, so a test can still prepare the
// fakes (a refusal, a unit state) first. The usual order is then `load()`, the name held or freed,
// and the listener's messages. Time passes only through `h.runLoop.advance`, which is why limits
// can be checked to the 100 ms.
class PaneServiceState : public ::testing::Test {
protected:
    // Run-at-start is stored as false, so a test that later reads true knows that its own click
    // wrote it.
    PaneServiceState() {
        h.domains.domains[keys::kDomainName] = {{keys::kBplPort, 7100},
                                                {keys::kBplRunAtStart, false},
                                                {keys::kBplScriptsLocation, QStringLiteral("/s")},
                                                {keys::kBcvHost, QStringLiteral("127.0.0.2")},
                                                {keys::kBcvPort, 7200}};
    }
    QString listenerText() { return h.label("bplStatusLabel")->text(); }
    QString listenerSymbol() { return accessibleName(h.label("bplStatusIcon")); }
    QString title() { return withoutMnemonic(h.button("toggleStartStop")->text()); }
    // `isVisibleTo` asks whether the bar would show if the view did, so the answer does not depend
    // on the window being on screen.
    bool busy() { return h.field<QProgressBar>("serviceBusy")->isVisibleTo(&h.view()); }
    // `at` throws if the whole domain is missing; a missing key gives an invalid QVariant, which
    // equals neither true nor false.
    QVariant stored(const QString& key) {
        return h.domains.domains.at(keys::kDomainName).value(key);
    }
    // Loaded with the service answering and its listener running.
    void loadRunning() {
        h.load();
        h.names.setHeld(kServiceName, true);
        h.receive(words::kListenerDidStart);
        h.receive(words::kCorvaneAuthorized);
        // Empties what loading posted and logged, so that later expectations see only what the
        // test itself causes.
        h.center.takePostedMessages();
        h.log.take();
    }

    PaneHarness h;
};

TEST_F(PaneServiceState, AServiceWhoseNameIsFreedIsShownGoneAtOnceAndNothingIsSaved) {
    loadRunning();
    h.unlock();
    // Counted after the unlock, so that only writes caused by the freed name would make the
    // difference below.
    const int writes = h.domains.writeCount;
    h.names.setHeld(kServiceName, false);
    EXPECT_EQ(listenerText(), QStringLiteral("Service not running"));
    EXPECT_EQ(listenerSymbol(), QStringLiteral("Listener status: problem"));
    EXPECT_EQ(h.label("bcvStatusLabel")->text(), QStringLiteral("Not connected to the Corvane"));
    EXPECT_FALSE(h.pane().property("serviceIsRunning").toBool());
    // The numbers as these tests meet them: 0 when stopped or gone, 1 after `kListenerIsStarting`,
    // 2 after `kListenerDidStart`.
    EXPECT_EQ(h.currentServerStatus(), 0);
    EXPECT_EQ(title(), QStringLiteral("Start"));
    EXPECT_TRUE(h.button("toggleStartStop")->isEnabled());
    EXPECT_TRUE(h.editable("bplPort"));
    EXPECT_EQ(h.domains.writeCount, writes);
    EXPECT_TRUE(h.center.postedMessages().isEmpty());
    // Gone for good: nothing brings it back but the person.
    h.runLoop.advance(60s);
    // A name that was held and then freed leads to no start, unlike a name found free at load,
    // which starts the unit at once.
    EXPECT_TRUE(h.services.started.isEmpty());
}

TEST_F(PaneServiceState, AServiceTheManagerGaveUpIsSaidToHaveFailedAndRetryStartsItAfresh) {
    loadRunning();
    // Must be set before the name is freed, because the pane asks the manager for the unit's state
    // within the following second.
    h.services.state = {QStringLiteral("failed"), QStringLiteral("failed"),
                        QStringLiteral("start-limit-hit"), QString(), 5};
    h.names.setHeld(kServiceName, false);
    // The status label changes at once, but the message waits for the manager's answer: freeing
    // the name alone does not tell a failure from a restart or an ordinary stop.
    EXPECT_TRUE(h.message("serviceProblem")->isHidden());
    h.runLoop.advance(1s);
    EXPECT_EQ(h.services.stateAskedFor, QStringList{kUnit});
    EXPECT_EQ(h.messageText("serviceProblem"),
              QStringLiteral("The Pellora service has failed, and the system does not start it "
                             "again: it failed too often within a minute. Its log: journalctl "
                             "--user -u de.brisel.pellora"));
    EXPECT_EQ(listenerText(), QStringLiteral("Service not running"));
    QPushButton* retry = h.button("retryService");
    ASSERT_TRUE(retry->isVisibleTo(&h.view()));

    // The manager would refuse a start of a unit it gave up: it forgets the failures first.
    QTest::mouseClick(retry, Qt::LeftButton);
    // One click makes exactly one reset and one start; the list would hold a second entry if the
    // pane repeated either.
    EXPECT_EQ(h.services.reset, QStringList{kUnit});
    EXPECT_EQ(h.services.started, QStringList{kUnit});
    EXPECT_TRUE(h.message("serviceProblem")->isHidden());
    h.names.setHeld(kServiceName, true);
    EXPECT_TRUE(h.message("serviceProblem")->isHidden());
}

// Both endings free the name just as a failure does. They differ in the active state: "activating"
// means that the manager is already restarting the unit, "inactive" that it ended normally. Even
// the result "signal" does not make the first one a failure to report.
TEST_F(PaneServiceState, AServiceThatIsStartedAgainOrStoppedIsNotCalledFailed) {
    struct Case {
        QString active, sub, result;
    };
    for (const Case& ending :
         {Case{QStringLiteral("activating"), QStringLiteral("auto-restart"),
               QStringLiteral("signal")},
          Case{QStringLiteral("inactive"), QStringLiteral("dead"), QStringLiteral("success")}}) {
        SCOPED_TRACE(ending.sub.toStdString());
        // A new harness for each case, since `stateAskedFor` adds up: with a shared one the second
        // case would find two entries instead of one. The fixture's own harness only lends its
        // stored settings.
        PaneHarness fresh;
        fresh.domains.domains = h.domains.domains;
        fresh.load();
        fresh.names.setHeld(kServiceName, true);
        fresh.services.state = {ending.active, ending.sub, ending.result, QString(), 1};
        fresh.names.setHeld(kServiceName, false);
        // Well past the one second in which a failed unit is reported, so a hidden message here is
        // not merely an early look.
        fresh.runLoop.advance(5s);
        EXPECT_EQ(fresh.services.stateAskedFor, QStringList{kUnit});
        EXPECT_TRUE(fresh.message("serviceProblem")->isHidden());
        EXPECT_EQ(fresh.label("bplStatusLabel")->text(), QStringLiteral("Service not running"));
        EXPECT_TRUE(fresh.services.reset.isEmpty());
    }
}

TEST_F(PaneServiceState, AFreeNameAtLoadStartsTheServiceAtOnceWithABusyIndicator) {
    h.load();
    h.runLoop.advance(100ms);
    // Until the name watch has answered, the pane does not know whether the service runs, and it
    // starts nothing.
    EXPECT_TRUE(h.services.started.isEmpty());
    h.names.setHeld(kServiceName, false);
    EXPECT_EQ(h.services.started, QStringList{kUnit});
    EXPECT_EQ(listenerText(), QStringLiteral("Starting the Pellora service…"));
    EXPECT_EQ(listenerSymbol(), QStringLiteral("Listener status: in progress"));
    EXPECT_TRUE(busy());
    // The 2.0 s check finds the start made and makes no second.
    h.runLoop.advance(2s);
    EXPECT_EQ(h.services.started.size(), 1);

    // The service takes its name: it is not asked for its status before it has decided, so
    // its "offline" cannot turn run-at-start off.
    h.center.takePostedMessages();
    h.names.setHeld(kServiceName, true);
    EXPECT_FALSE(busy());
    EXPECT_EQ(listenerText(), QStringLiteral("Listener status unknown"));
    EXPECT_TRUE(h.center.postedMessages().isEmpty());
    EXPECT_TRUE(h.message("serviceProblem")->isHidden());
}

TEST_F(PaneServiceState, AHeldNameAtLoadIsAServiceThatRunsAndNeedsNoStart) {
    h.load();
    h.names.setHeld(kServiceName, true);
    // Outlasts both the 2 s check after loading and the 10 s limit for a started service.
    h.runLoop.advance(60s);
    EXPECT_TRUE(h.services.started.isEmpty());
    EXPECT_TRUE(h.pane().property("serviceIsRunning").toBool());
}

TEST_F(PaneServiceState, StartWhileTheServiceIsGoneStartsItAndItsListenerFromTheSavedSettings) {
    loadRunning();
    h.names.setHeld(kServiceName, false);
    h.unlock();
    h.center.takePostedMessages();
    QTest::mouseClick(h.button("toggleStartStop"), Qt::LeftButton);
    EXPECT_EQ(h.services.started, QStringList{kUnit});
    // The setting has to be stored as well as the request posted: no service holds the name at the
    // click, so the one that comes up later works from what was saved.
    EXPECT_EQ(stored(keys::kBplRunAtStart), QVariant(true));
    // The order counts: the new preferences are announced before the start is requested.
    EXPECT_EQ(h.center.takePostedMessages(),
              (QStringList{words::kUpdatePreferences, words::kStartListener}));
    EXPECT_EQ(listenerText(), QStringLiteral("Starting the Pellora service…"));
    // The new service starts its listener by itself and says so; run-at-start stays on.
    h.names.setHeld(kServiceName, true);
    h.receive(words::kListenerIsStarting);
    h.receive(words::kListenerDidStart);
    EXPECT_EQ(h.currentServerStatus(), 2);
    EXPECT_EQ(stored(keys::kBplRunAtStart), QVariant(true));
    // No time limit ran for the request: the service did not exist when it was made.
    h.runLoop.advance(60s);
    EXPECT_TRUE(h.message("serviceProblem")->isHidden());
}

TEST_F(PaneServiceState, AServiceManagerThatRefusesIsShownWithItsReasonAndARetry) {
    // Set before the name is freed, because that call makes the start attempt and shows its
    // refusal at once.
    h.services.failWith = QStringLiteral("Unit de.brisel.pellora.service not found.");
    h.load();
    h.names.setHeld(kServiceName, false);
    EXPECT_EQ(h.messageText("serviceProblem"),
              QStringLiteral("The Pellora service could not be started: Unit "
                             "de.brisel.pellora.service not found."));
    EXPECT_EQ(listenerText(), QStringLiteral("Service not running"));
    EXPECT_FALSE(busy());
    QPushButton* retry = h.button("retryService");
    ASSERT_TRUE(retry->isVisibleTo(&h.view()));
    EXPECT_EQ(retry->text(), QStringLiteral("&Retry"));

    h.services.failWith.reset();
    QTest::mouseClick(retry, Qt::LeftButton);
    // The refused attempt is recorded too: one entry from the freed name, one from the retry.
    EXPECT_EQ(h.services.started.size(), 2);
    EXPECT_TRUE(h.message("serviceProblem")->isHidden());
    EXPECT_EQ(listenerText(), QStringLiteral("Starting the Pellora service…"));
    h.names.setHeld(kServiceName, true);
    // Twice the 10 s limit: once the name is held, the limit for the retried start no longer leads
    // to a message.
    h.runLoop.advance(20s);
    EXPECT_TRUE(h.message("serviceProblem")->isHidden());
}

TEST_F(PaneServiceState, AStartedServiceThatNeverShowsUpIsShownWithARetry) {
    h.load();
    h.names.setHeld(kServiceName, false);
    // 9900 ms and then 100 ms test both sides of the 10 s limit, counted from the start that the
    // freed name caused.
    h.runLoop.advance(9900ms);
    EXPECT_TRUE(h.message("serviceProblem")->isHidden());
    h.runLoop.advance(100ms);
    EXPECT_EQ(h.messageText("serviceProblem"),
              QStringLiteral("The Pellora service was started but does not answer."));
    EXPECT_TRUE(h.button("retryService")->isVisibleTo(&h.view()));
    EXPECT_EQ(listenerText(), QStringLiteral("Service not running"));
}

// One row for each request the toggle button can make. `name` also becomes the test's suffix, so
// it may hold only letters, digits and underscores.
struct UnansweredRequest {
    const char* name;
    const char* before;  // the message that puts the listener where the request starts
    QString request;
    QString said;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failure would print the row's raw bytes.
void PrintTo(const UnansweredRequest& row, std::ostream* out) {
    *out << row.name;
}

class RequestsAnsweredByNobody : public PaneServiceState,
                                 public ::testing::WithParamInterface<UnansweredRequest> {};

TEST_P(RequestsAnsweredByNobody, AreSaidAndLeaveTheWindowEditable) {
    const UnansweredRequest& row = GetParam();
    h.load();
    h.names.setHeld(kServiceName, true);
    h.receive(QString::fromLatin1(row.before));
    h.unlock();
    h.center.takePostedMessages();
    QTest::mouseClick(h.button("toggleStartStop"), Qt::LeftButton);
    // Taking the messages also empties the list, so the status query expected further down must
    // have been posted after the click, when the limit ran out.
    EXPECT_TRUE(h.center.takePostedMessages().contains(row.request));
    h.runLoop.advance(9900ms);
    EXPECT_TRUE(h.message("serviceProblem")->isHidden());
    h.runLoop.advance(100ms);
    EXPECT_EQ(h.messageText("serviceProblem"), row.said);
    // Both rows end alike. For "Stop" the listener was at 2 before the click, yet without an
    // answer the pane falls back to 0 and offers "Start" instead of waiting on.
    EXPECT_EQ(h.currentServerStatus(), 0);
    EXPECT_EQ(title(), QStringLiteral("Start"));
    EXPECT_TRUE(h.editable("bplPort"));
    // It asks again what the listener does; an answer puts the display right.
    EXPECT_TRUE(h.center.postedMessages().contains(words::kGetListenerStatus));
    // A late answer still counts. In the "Stop" row it means that the listener kept running, so
    // the button offers "Stop" again.
    h.receive(words::kListenerDidStart);
    EXPECT_TRUE(h.message("serviceProblem")->isHidden());
    EXPECT_EQ(title(), QStringLiteral("Stop"));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestsAnsweredByNobody,
    ::testing::Values(
        UnansweredRequest{"Start", "BPL_ListenerDidStop", words::kStartListener,
                          QStringLiteral("The Pellora service did not answer the request to "
                                         "start the listener.")},
        UnansweredRequest{"Stop", "BPL_ListenerDidStart", words::kStopListener,
                          QStringLiteral("The Pellora service did not answer the request to "
                                         "stop the listener.")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PaneServiceState, AnAnswerWithinTheBoundLeavesNoMessage) {
    h.load();
    h.names.setHeld(kServiceName, true);
    h.receive(words::kListenerDidStop);
    h.unlock();
    QTest::mouseClick(h.button("toggleStartStop"), Qt::LeftButton);
    h.runLoop.advance(9s);
    // Arrives with 1 s of the 10 s left. The first sign of a start is enough: 30 s more without
    // `kListenerDidStart` bring no message, and the status stays at 1.
    h.receive(words::kListenerIsStarting);
    h.runLoop.advance(30s);
    EXPECT_TRUE(h.message("serviceProblem")->isHidden());
    EXPECT_EQ(h.currentServerStatus(), 1);
}

TEST_F(PaneServiceState, AFailedListenerStartIsShownWithTheServicesReasonUntilTheNextStart) {
    h.load();
    h.names.setHeld(kServiceName, true);
    h.receive(words::kListenerIsStarting);
    // The port differs from the stored 7100, so the text shown can only come from the service's
    // message.
    const QString reason = QStringLiteral("Port 17116 is already in use by another program.");
    // The full form of `receive` is needed to carry a reason beside the word. The reason comes
    // with both the stopping and the stopped message, and the second must not replace the failure
    // with a plain "stopped".
    h.receive({words::kNotificationName,
               words::kServerSender,
               {{words::kMessageKey, words::kListenerIsStopping}, {words::kReasonKey, reason}}});
    h.receive({words::kNotificationName,
               words::kServerSender,
               {{words::kMessageKey, words::kListenerDidStop}, {words::kReasonKey, reason}}});
    EXPECT_EQ(listenerText(), QStringLiteral("Listener could not start"));
    EXPECT_EQ(listenerSymbol(), QStringLiteral("Listener status: problem"));
    EXPECT_EQ(h.messageText("serviceProblem"),
              QStringLiteral("The listener could not start. Port 17116 is already in use by "
                             "another program."));
    // The service itself runs and answers here, so there is nothing for a retry of the service to
    // start.
    EXPECT_FALSE(h.button("retryService")->isVisibleTo(&h.view()));
    EXPECT_EQ(h.currentServerStatus(), 0);

    h.receive(words::kListenerIsStarting);
    EXPECT_TRUE(h.message("serviceProblem")->isHidden());
}

// An older service says only "Message": the window shows what it always showed.
TEST_F(PaneServiceState, AStopWithoutAReasonIsAPlainStop) {
    // The name is never reported held or free here: the stop message alone, without `kReasonKey`,
    // sets the display.
    h.load();
    h.receive(words::kListenerDidStop);
    EXPECT_EQ(listenerText(), QStringLiteral("Listener is stopped"));
    EXPECT_EQ(listenerSymbol(), QStringLiteral("Listener status: stopped"));
    EXPECT_TRUE(h.message("serviceProblem")->isHidden());
}

}  // namespace
}  // namespace pellora::testing
