// What the tray shows and does, on the control channel's recording fake, the manual clock and
// an authority that answers when the test says.

#include "tools/tray/TrayController.h"

#include "tests/support/Fakes.h"
#include "tests/support/ManualRunLoop.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace pellora::tray {
namespace {

using namespace std::chrono_literals;

const QString kDomain = QStringLiteral("de.brisel.pellora.prefpane");
const QString kServer = QStringLiteral("de.brisel.pellora.server");

// Holds the completion instead of calling it, so a test can look at the controller between the
// question and the answer. Only the latest completion is kept, but actions records each request,
// so its size shows whether a second question was asked.
class HeldAuthority final : public platform::Authority {
public:
    void checkAuthorization(const QString& action, bool allowUserInteraction,
                            Completion completion) override {
        actions.append(action);
        interactive = allowUserInteraction;
        pending = std::move(completion);
    }
    void answer(platform::AuthorizationResult::Outcome outcome, const QString& problem = {}) {
        // The member is emptied before the call, so a completion that asks again can store a new
        // one, and an answer without an open question fails the assertion.
        auto completion = std::exchange(pending, {});
        ASSERT_TRUE(completion);
        completion({outcome, problem});
    }
    QStringList actions;
    bool interactive = false;
    Completion pending;
};

class TrayControllerTest : public ::testing::Test {
protected:
    TrayControllerTest() {
        // Connected before begin(), so that a text told during the start is recorded too. The name
        // is reported as held only after begin(), so each test starts with a service that is there
        // but has said nothing about its state.
        QObject::connect(&controller, &TrayController::tell,
                         [this](const QString& text) { told.append(text); });
        controller.begin();
        serviceHeld(true);
    }

    // Whether the service's well-known name is held, as the bus says.
    void serviceHeld(bool held) { names.setHeld(QStringLiteral("de.brisel.pellora.Server"), held); }

    void say(const QString& word) {
        // Plays a message from the service. kServer is the same value the controller is expected
        // to observe, and the word travels under the key "Message".
        center.deliver(
            {QStringLiteral("de.brisel.pellora"), kServer, {{QStringLiteral("Message"), word}}});
    }

    // The fakes and the launcher's variables are declared before the controller that is built from
    // them, so they exist before it and outlive it. told can come after it, since it is filled
    // only from the connection made in the constructor's body.
    platform::ManualRunLoop loop;
    testing::RecordingLog log;
    testing::MemoryDomainStore domains;
    HeldAuthority authority;
    testing::RecordingNotificationCenter center;
    testing::FakeNameWatch names;
    testing::FakeRunsClient runs;
    QStringList started;
    // What the launcher below returns; false plays a program that cannot be started.
    bool startWorks = true;
    TrayController controller{{loop, log, domains, authority, center, names, runs},
                              QStringLiteral("/usr/bin/pellora-preferences"),
                              [this](const QString& program) {
                                  started.append(program);
                                  return startWorks;
                              }};
    QStringList told;
};

TEST_F(TrayControllerTest, AsksForTheStatusAtOnceAndAgainWhenTheServiceComesBack) {
    // One request, although the fixture both called begin() and reported the name as held.
    EXPECT_EQ(center.takePostedMessages(), QStringList{QStringLiteral("BPL_GetListenerStatus")});
    // Taking the messages also empties the list, so each later check sees only what was posted
    // since.
    EXPECT_EQ(center.posted.size(), 0u);
    ASSERT_EQ(center.observers.size(), 1u);
    EXPECT_EQ(center.observers[0].first, kServer);
    EXPECT_EQ(names.watcherCount(), 1);
    // Reporting a held name as held again is no change and must ask nothing. Only a loss followed
    // by a return brings a new request.
    serviceHeld(true);
    EXPECT_TRUE(center.takePostedMessages().isEmpty());
    serviceHeld(false);
    serviceHeld(true);
    EXPECT_EQ(center.takePostedMessages(), QStringList{QStringLiteral("BPL_GetListenerStatus")});
}

// A row gives the words to deliver and what must be seen after the last of them: one state, the
// two tooltip lines and the action's text. For an empty action only the disabled state is checked,
// not the text.
struct StateRow {
    std::vector<const char*> words;  // said by the service, in order
    TrayState state;
    const char* listener;
    const char* link;
    const char* action;  // empty: the action cannot be used
};

// Each row runs in a fixture of its own, so no word carries over from one row to the next.
class TrayStates : public TrayControllerTest, public ::testing::WithParamInterface<StateRow> {};

TEST_P(TrayStates, OneStateForTheIconAndBothInTheTooltip) {
    for (const char* word : GetParam().words) {
        say(QLatin1String(word));
    }
    EXPECT_EQ(controller.state(), GetParam().state);
    // The tooltip is the listener's line, a line break and the link's line, compared as a whole.
    EXPECT_EQ(controller.toolTip(),
              QLatin1String(GetParam().listener) + u'\n' + QLatin1String(GetParam().link));
    const QString action = QLatin1String(GetParam().action);
    EXPECT_EQ(controller.listenerActionEnabled(), !action.isEmpty());
    if (!action.isEmpty()) {
        EXPECT_EQ(controller.listenerActionText(), action);
    }
}

// The tooltip tells listener and link apart, while the state joins them. BCV_Disconnected is
// Trouble beside a running listener, but after BCVBPL_Stopped the state stays Stopped. A running
// listener with a link that is connected but not signed in is Busy, and BCV_Authorized makes it
// Working. BCVBPL_ServerDidExit and a word nobody knows both discard what was known: in the last
// row the listener is unknown again although BPL_ListenerDidStart came first.
INSTANTIATE_TEST_SUITE_P(
    Words, TrayStates,
    ::testing::Values(
        StateRow{
            {}, TrayState::Unknown, "Listener: not known yet", "Corvane link: not known yet", ""},
        StateRow{{"BCVBPL_Stopped", "BCV_Disconnected"},
                 TrayState::Stopped,
                 "Listener: stopped, commands are not accepted",
                 "Corvane link: not connected",
                 "&Start listener"},
        StateRow{{"BPL_ListenerIsStarting"},
                 TrayState::Busy,
                 "Listener: starting",
                 "Corvane link: not known yet",
                 ""},
        StateRow{{"BPL_ListenerDidStart", "BCV_Connected"},
                 TrayState::Busy,
                 "Listener: running, commands are accepted",
                 "Corvane link: connected, not signed in yet",
                 "S&top listener"},
        StateRow{{"BPL_ListenerDidStart", "BCV_Connected", "BCV_Authorized"},
                 TrayState::Working,
                 "Listener: running, commands are accepted",
                 "Corvane link: signed in",
                 "S&top listener"},
        StateRow{{"BPL_ListenerDidStart", "BCV_Unauthorized"},
                 TrayState::Trouble,
                 "Listener: running, commands are accepted",
                 "Corvane link: the Corvane does not accept the gateway key",
                 "S&top listener"},
        StateRow{{"BPL_ListenerDidStart", "BCV_Authorized", "BCV_Disconnected"},
                 TrayState::Trouble,
                 "Listener: running, commands are accepted",
                 "Corvane link: not connected",
                 "S&top listener"},
        StateRow{{"BPL_ListenerDidStart", "BCV_Connecting"},
                 TrayState::Busy,
                 "Listener: running, commands are accepted",
                 "Corvane link: connecting",
                 "S&top listener"},
        StateRow{{"BPL_ListenerDidStart", "BPL_ListenerIsStopping"},
                 TrayState::Busy,
                 "Listener: stopping",
                 "Corvane link: not known yet",
                 ""},
        StateRow{{"BPL_ListenerDidStart", "BCV_Authorized", "BCVBPL_ServerDidExit"},
                 TrayState::Unknown,
                 "Listener: not known yet",
                 "Corvane link: not known yet",
                 ""},
        StateRow{{"BPL_ListenerDidStart", "a word nobody knows"},
                 TrayState::Unknown,
                 "Listener: not known yet",
                 "Corvane link: not known yet",
                 ""}));

TEST_F(TrayControllerTest, AServiceThatIsGoneIsShownAsSuchWhateverItSaidLast) {
    say(QStringLiteral("BPL_ListenerDidStart"));
    say(QStringLiteral("BCV_Authorized"));
    // The two words before would give Working; losing the name must override them without any
    // further word from the service.
    serviceHeld(false);
    EXPECT_EQ(controller.state(), TrayState::ServiceNotRunning);
    EXPECT_EQ(controller.toolTip(),
              QStringLiteral("The Pellora service is not running\nCorvane link: down"));
    EXPECT_FALSE(controller.listenerActionEnabled());
    // Called directly although the action is disabled: the controller itself must refuse, before
    // it asks for permission.
    controller.toggleListener();
    EXPECT_TRUE(authority.actions.isEmpty());
    serviceHeld(true);
    // The earlier running and signed-in state does not come back with the name; the service has to
    // report afresh.
    EXPECT_EQ(controller.state(), TrayState::Unknown);
}

TEST_F(TrayControllerTest, AStartAsksPolkitForTheLocksActionAndRemembersTheChoice) {
    // The port and the host are here to show that the write keeps them. BPL_RunAtStart begins as
    // false, so the start has something to change.
    domains.domains[kDomain] = {{QStringLiteral("BPL_Port"), 7016},
                                {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.2")},
                                {QStringLiteral("BPL_RunAtStart"), false}};
    say(QStringLiteral("BCVBPL_Stopped"));
    // Drops the status request from the fixture's start, so the checks below see only what the
    // toggle posts.
    center.takePostedMessages();
    controller.toggleListener();
    EXPECT_EQ(authority.actions, QStringList{QStringLiteral("de.brisel.pellora.prefpane.unlock")});
    EXPECT_TRUE(authority.interactive);
    // While polkit asks, nothing is sent and the action waits.
    EXPECT_TRUE(center.posted.empty());
    EXPECT_FALSE(controller.listenerActionEnabled());
    // A second use before the answer must not ask again, so the count of requests stays at 1.
    controller.toggleListener();
    EXPECT_EQ(authority.actions.size(), 1);

    // The answer runs the held completion right here, so the command and the stored choice can be
    // checked without moving the clock.
    authority.answer(platform::AuthorizationResult::Outcome::Authorized);
    EXPECT_EQ(center.takePostedMessages(), QStringList{QStringLiteral("BPL_StartListener")});
    EXPECT_EQ(domains.domains[kDomain],
              (QVariantMap{{QStringLiteral("BPL_Port"), 7016},
                           {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.2")},
                           {QStringLiteral("BPL_RunAtStart"), true}}));
    // Permission alone does not free the action; it waits for the service's answer. After
    // BPL_ListenerDidStart it is enabled again and offers the stop.
    EXPECT_FALSE(controller.listenerActionEnabled());
    say(QStringLiteral("BPL_ListenerIsStarting"));
    say(QStringLiteral("BPL_ListenerDidStart"));
    EXPECT_TRUE(controller.listenerActionEnabled());
    EXPECT_EQ(controller.listenerActionText(), QStringLiteral("S&top listener"));

    controller.toggleListener();
    authority.answer(platform::AuthorizationResult::Outcome::Authorized);
    EXPECT_EQ(center.takePostedMessages(), QStringList{QStringLiteral("BPL_StopListener")});
    EXPECT_FALSE(domains.domains[kDomain].value(QStringLiteral("BPL_RunAtStart")).toBool());
    // No word answers the stop, so this runs past its time limit. The start was answered, so its
    // own limit must add nothing, and told holds exactly one text.
    loop.advance(1h);
    EXPECT_TRUE(told.size() == 1) << told.join(u'\n').toStdString();  // the stop went unanswered
    EXPECT_TRUE(told.value(0).contains(QStringLiteral("did not answer the stop")));
}

// The store has no entry for the domain, so the controller must write more than the choice: the
// scripts folder is in the map as well, while the gateway key is left out.
TEST_F(TrayControllerTest, WithoutSettingsTheServicesOwnDefaultsAreWrittenWithTheChoice) {
    say(QStringLiteral("BCVBPL_Stopped"));
    controller.toggleListener();
    authority.answer(platform::AuthorizationResult::Outcome::Authorized);
    const QVariantMap& written = domains.domains[kDomain];
    EXPECT_TRUE(written.value(QStringLiteral("BPL_RunAtStart")).toBool());
    EXPECT_EQ(written.value(QStringLiteral("BPL_ScriptsLocation")).toString(),
              controller.scriptsFolder());
    EXPECT_FALSE(written.contains(QStringLiteral("BCV_GatewayKey")));
}

// problem is the text the authority hands over with its outcome, and told is the whole sentence
// the user must get. The Unavailable row shows the problem at the end of that sentence; the
// NotAuthorized row has none to add.
struct RefusalRow {
    platform::AuthorizationResult::Outcome outcome;
    const char* problem;
    const char* told;
};

class Refusals : public TrayControllerTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(Refusals, ChangeNothingAndSayWhy) {
    say(QStringLiteral("BCVBPL_Stopped"));
    center.takePostedMessages();
    controller.toggleListener();
    authority.answer(GetParam().outcome, QLatin1String(GetParam().problem));
    EXPECT_TRUE(center.posted.empty());
    // A store that is still empty shows that the choice is written only after permission, not when
    // the action is used.
    EXPECT_TRUE(domains.domains.empty());
    EXPECT_EQ(told, QStringList{QLatin1String(GetParam().told)});
    // Free again at once, without moving the clock: no command was sent, so there is no answer to
    // wait for.
    EXPECT_TRUE(controller.listenerActionEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Refusals,
    ::testing::Values(
        RefusalRow{platform::AuthorizationResult::Outcome::NotAuthorized, "",
                   "The listener was not started: authentication was refused or cancelled."},
        RefusalRow{platform::AuthorizationResult::Outcome::Unavailable,
                   "polkit is not running on this computer.",
                   "The listener was not started: permission could not be asked for: polkit is "
                   "not running on this computer."}));

TEST_F(TrayControllerTest, AnUnansweredStartIsSaidAfterItsBoundAndTheActionIsFreeAgain) {
    say(QStringLiteral("BCVBPL_Stopped"));
    controller.toggleListener();
    authority.answer(platform::AuthorizationResult::Outcome::Authorized);
    // One millisecond short of the limit nothing may be said yet. The next millisecond reaches it
    // exactly, so the text and the freed action belong to kAnswerTime itself, not to some time
    // after it.
    loop.advance(TrayController::kAnswerTime - 1ms);
    EXPECT_TRUE(told.isEmpty());
    EXPECT_FALSE(controller.listenerActionEnabled());
    loop.advance(1ms);
    EXPECT_EQ(told, QStringList{QStringLiteral(
                        "The Pellora service did not answer the start of its listener.")});
    EXPECT_TRUE(controller.listenerActionEnabled());
}

TEST_F(TrayControllerTest, OpensTheSettingsWindowAndSaysWhenItCannot) {
    controller.openSettings();
    EXPECT_EQ(started, QStringList{QStringLiteral("/usr/bin/pellora-preferences")});
    EXPECT_TRUE(told.isEmpty());
    // The launcher reads this variable at each call, so the same controller now meets a start that
    // fails and must name the program in its text.
    startWorks = false;
    controller.openSettings();
    EXPECT_EQ(told, QStringList{QStringLiteral("The settings window could not be started "
                                               "(/usr/bin/pellora-preferences).")});
}

TEST_F(TrayControllerTest, TheScriptsFolderIsTheOneTheServiceUses) {
    // Nothing is stored yet, so this is the default; only the end of its path is checked.
    EXPECT_TRUE(controller.scriptsFolder().endsWith(QStringLiteral("/Brisel Sample Scripts")));
    // The store is changed without telling the controller, and the next call must already give the
    // new folder, so it cannot be a value kept from before.
    domains.domains[kDomain] = {{QStringLiteral("BPL_ScriptsLocation"), QStringLiteral("/srv/s")}};
    EXPECT_EQ(controller.scriptsFolder(), QStringLiteral("/srv/s"));
}

// code is an exit status or, when signalled is set, a signal number: an exited run with 3 is
// listed as "failed with status 3", a killed one with 9 as "ended by signal 9".
platform::RunReport endedRun(uint64_t id, const char* script, const char* end, int64_t code,
                             bool signalled = false) {
    platform::RunReport run;
    run.id = id;
    run.script = QStringLiteral("/s/") + QLatin1String(script);
    // Each id starts one second after the one before, so id 2 starts at 1'750'000'002'000 and a
    // higher id is always the newer run.
    run.startedMs = 1'750'000'000'000 + static_cast<int64_t>(id) * 1000;
    run.end = QLatin1String(end);
    run.code = code;
    run.signalled = signalled;
    return run;
}

// Each line is "SCRIPT at TIME: HOW"; the time is the computer's own.
QStringList withoutTimes(const QStringList& lines) {
    QStringList stripped;
    for (const QString& line : lines) {
        // From "d.scpt at 14:05: stopped at its time limit" this takes "d.scpt", the part before
        // the first " at ", and everything after the first ": ". The colon inside the time has no
        // space behind it, so it does not cut, and the later " at " stays in the text.
        stripped.append(line.section(QStringLiteral(" at "), 0, 0) + QStringLiteral(": ") +
                        line.section(QStringLiteral(": "), 1));
    }
    return stripped;
}

TEST_F(TrayControllerTest, TheLastRunsAreListedNewestFirstAndFollowedAsTheyEnd) {
    EXPECT_EQ(runs.followerCount(), 1);
    // The service was not asked yet when it came: nothing to list.
    EXPECT_TRUE(controller.recentRuns().isEmpty());
    // Six runs, oldest first, for a list that shows five: the order must be turned round and
    // a.scpt must fall off.
    runs.recent = {
        endedRun(1, "a.scpt", "exited", 0),       endedRun(2, "b.scpt", "exited", 3),
        endedRun(3, "c.scpt", "killed", 9, true), endedRun(4, "d.scpt", "timed out", 15, true),
        endedRun(5, "e.scpt", "stopped", 0),      endedRun(6, "f.scpt", "not started", 0)};
    // Filling the fake tells the controller nothing; the name has to go and come back before it
    // asks for the runs again.
    serviceHeld(false);
    serviceHeld(true);
    EXPECT_EQ(withoutTimes(controller.recentRuns()),
              (QStringList{"f.scpt: could not start", "e.scpt: stopped",
                           "d.scpt: stopped at its time limit", "c.scpt: ended by signal 9",
                           "b.scpt: failed with status 3"}));
    int changes = 0;
    // Connected only now, so changes from the name's loss and return are not counted and the new
    // run must account for exactly one.
    QObject::connect(&controller, &TrayController::changed, [&changes] { ++changes; });
    // This run reaches the controller as a follower, with no new loss and return of the name.
    runs.end(endedRun(7, "lights.scpt", "exited", 0));
    EXPECT_EQ(changes, 1);
    const QStringList lines = controller.recentRuns();
    // Still five: lights.scpt enters at the front and b.scpt drops off the end, which leaves
    // c.scpt last.
    ASSERT_EQ(lines.size(), TrayController::kShownRuns);
    EXPECT_EQ(withoutTimes(lines).front(), QStringLiteral("lights.scpt: succeeded"));
    EXPECT_EQ(withoutTimes(lines).back(), QStringLiteral("c.scpt: ended by signal 9"));
}

}  // namespace
}  // namespace pellora::tray
