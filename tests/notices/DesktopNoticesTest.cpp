// When the desktop is told what, on the manual clock, with the controller and a recording
// desktop; the give-ups come from the real link supervisor over the fake network.

#include "server/notices/DesktopNotices.h"

#include "server/link/LinkSupervisor.h"
#include "tests/link/FakeNetwork.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualRunLoop.h"

#include <gtest/gtest.h>

#include <memory>

namespace pellora::server {
namespace {

using namespace std::chrono_literals;

using platform::DesktopNotice;
using testing::RecordingDesktopNotifier;

// Names the domain in two places that must agree: configure() files the settings under it, and the
// status request in the first test carries it.
const QString kDomain = QStringLiteral("de.brisel.pellora.prefpane");
const QString kSettingsProgram = QStringLiteral("/opt/pellora/bin/pellora-preferences");
const QString kSignedInAgain = QStringLiteral("Signed in at the Corvane again");

// How calls() describes a notice shown and one withdrawn.
QString shown(const QString& kind, const QString& summary) {
    // The kind comes before the colon, so an expectation pins down which place a notice took as
    // well as its wording. A withdrawal is "-kind" with no summary, so the two cannot be mistaken
    // for each other in one list.
    return kind + u':' + summary;
}

QString gone(const QString& kind) {
    return u'-' + kind;
}

class DesktopNoticesTest : public ::testing::Test {
protected:
    // The body runs after the fakes below are constructed, so configure() can already hand them
    // out. A test that needs other settings calls configure() again.
    DesktopNoticesTest() { configure({}); }

    void configure(const QVariantMap& extra) {
        // The notices are built on a reference to the handler, so they have to go before it.
        // Resetting the handler first would leave them referring to a destroyed object.
        notices.reset();
        handler.reset();
        QVariantMap domain{{QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.2")},
                           {QStringLiteral("BCV_Port"), 7003},
                           {QStringLiteral("BPL_Port"), 0}};
        // Entries in extra win over the defaults above when the key is the same, so a test names
        // just the settings it changes.
        domain.insert(extra);
        // The settings are in the store before the new handler is constructed, and they replace
        // the whole domain: nothing from an earlier configure() call is carried over.
        domains.domains[kDomain] = domain;
        handler = std::make_unique<ServerHandler>(
            ServerHandler::Platform{loop, log, domains, nullptr, &center});
        notices = std::make_unique<DesktopNotices>(*handler, loop, desktop, launcher,
                                                   kSettingsProgram, environment);
    }

    // Goes through Starting to Started, as a normal start does, because tests depend on the
    // notices seeing a listener that really runs and not just one that is trying to.
    void listenerRuns() {
        handler->setServerStatus(ServerStatus::Starting);
        handler->setServerStatus(ServerStatus::Started);
    }

    // Plays the part of the link supervisor by setting the status directly. In the
    // GiveUpNoticeTest cases the real supervisor reports the statuses instead.
    void link(LinkStatus status) { handler->setCorvaneStatus(status); }

    // The summaries of the notices shown since the last call, and "-kind" for each withdrawn.
    QStringList calls() {
        // Taking the calls uses them up, so each check covers just the time since the one before,
        // and an unwanted extra notice shows up in the next check. What stands on the desktop is
        // not affected and can still be looked at afterwards.
        QStringList described;
        for (const auto& call : desktop.take()) {
            described.append(call.shown ? shown(call.kind, call.notice.summary) : gone(call.kind));
        }
        return described;
    }

    QString standingSummary(const QString& kind) const {
        const auto found = desktop.standing.find(kind);
        return found == desktop.standing.end() ? QString() : found->second.summary;
    }

    // Members are destroyed in reverse order of declaration: the notices first, then the handler,
    // then the fakes both were given. Keep the two pointers last, or they would outlive objects
    // they refer to.
    platform::ManualRunLoop loop;
    testing::RecordingLog log;
    testing::MemoryDomainStore domains;
    testing::RecordingNotificationCenter center;
    testing::RecordingLauncher launcher;
    // Held as a shared pointer so that a test can check that a launch received this very
    // environment object, not merely one with equal contents.
    const std::shared_ptr<const platform::ProcessEnvironment> environment =
        platform::ProcessEnvironment::fromEntries({"DISPLAY=:0"});
    RecordingDesktopNotifier desktop;
    std::unique_ptr<ServerHandler> handler;
    std::unique_ptr<DesktopNotices> notices;
};

TEST_F(DesktopNoticesTest, ARefusedKeyIsOneNoticeBroughtUpToDateAndThenSignedInAgain) {
    listenerRuns();
    link(LinkStatus::Connected);
    link(LinkStatus::Unauthorized);
    EXPECT_EQ(calls(),
              (QStringList{shown(DesktopNotices::kKeyRefused,
                                 QStringLiteral("The Corvane does not accept the gateway key"))}));
    // A reference into the map of standing notices, so it is read here, before later statuses put
    // a new notice in the same place.
    const DesktopNotice& first = desktop.standing.at(DesktopNotices::kKeyRefused);
    EXPECT_TRUE(first.body.contains(QStringLiteral("the Corvane at 127.0.0.2")));
    // The value at index 1 is the second action. Its first part is the identifier that comes back
    // to the action handler, its second part the label on the button.
    EXPECT_EQ(first.actions.size(), 2);
    EXPECT_EQ(first.actions.value(1).first, QStringLiteral("settings"));
    EXPECT_EQ(first.actions.value(1).second, QStringLiteral("Open settings"));
    EXPECT_TRUE(log.lines.contains(
        QStringLiteral("Desktop notice: The Corvane does not accept the gateway key")));

    // Reconnects, refusals and status requests while it goes on show nothing new for a while...
    for (int tick = 0; tick < 9; ++tick) {
        // Nine rounds of 30 s make 270 s since the refusal, still short of five minutes. Each
        // round goes through a full lost, connected and refused cycle, which must neither restart
        // the count nor be taken for a new refusal.
        loop.advance(30s);
        link(LinkStatus::Lost);
        link(LinkStatus::Connected);
        link(LinkStatus::Unauthorized);
        handler->receivedNotification(
            {QStringLiteral("de.brisel.pellora"),
             kDomain,
             {{QStringLiteral("Message"), QStringLiteral("BPL_GetListenerStatus")}}});
    }
    EXPECT_TRUE(calls().isEmpty());
    // ...then the same notice, in the same place, says how long it has gone on.
    loop.advance(30s);
    // Now 270 s + 30 s = 300 s have passed since the first refusal, which is where the "5 minutes"
    // in the body comes from.
    link(LinkStatus::Unauthorized);
    EXPECT_EQ(calls(),
              (QStringList{shown(DesktopNotices::kKeyRefused,
                                 QStringLiteral("The Corvane does not accept the gateway key"))}));
    EXPECT_TRUE(
        desktop.standing.at(DesktopNotices::kKeyRefused)
            .body.contains(QStringLiteral("has not accepted the gateway key for 5 minutes")));
    EXPECT_EQ(desktop.standing.size(), 1u);

    // A Corvane that accepts: the same place says so; nothing else stands.
    link(LinkStatus::Authorized);
    EXPECT_EQ(calls(), (QStringList{shown(DesktopNotices::kKeyRefused, kSignedInAgain)}));
    EXPECT_EQ(desktop.standing.size(), 1u);
    // Good news is shown with low urgency, unlike the failed start and the give-up, which are
    // critical.
    EXPECT_EQ(desktop.standing.at(DesktopNotices::kKeyRefused).urgency,
              DesktopNotice::Urgency::Low);
    // A second Authorized with no refusal in between has nothing to report, so the message is not
    // repeated.
    link(LinkStatus::Authorized);
    EXPECT_TRUE(calls().isEmpty());
}

TEST_F(DesktopNoticesTest, ALinkDownForFiveMinutesAfterItWasUpIsToldAndItsEndToo) {
    listenerRuns();
    link(LinkStatus::Connected);
    link(LinkStatus::Authorized);
    link(LinkStatus::Lost);
    // The repeated Lost statuses must not restart the count: time runs from the first one. After
    // this loop it stands at 270 s.
    for (int tick = 0; tick < 9; ++tick) {
        loop.advance(30s);
        link(LinkStatus::Lost);
    }
    // 270 s + 29 s = 299 s, one second short of the limit. The next second completes 300 s with no
    // new status arriving, so the notice has to come from the clock alone.
    loop.advance(29s);
    EXPECT_TRUE(calls().isEmpty());
    loop.advance(1s);
    EXPECT_EQ(calls(), (QStringList{shown(DesktopNotices::kLinkDown,
                                          QStringLiteral("The link to the Corvane is down"))}));
    EXPECT_TRUE(desktop.standing.at(DesktopNotices::kLinkDown)
                    .body.contains(QStringLiteral("for 5 minutes")));

    // It goes on: brought up to date every five minutes at most, in its place.
    for (int tick = 0; tick < 20; ++tick) {
        loop.advance(30s);
        link(LinkStatus::Lost);
    }
    EXPECT_EQ(
        calls(),
        (QStringList{
            shown(DesktopNotices::kLinkDown, QStringLiteral("The link to the Corvane is down")),
            shown(DesktopNotices::kLinkDown, QStringLiteral("The link to the Corvane is down"))}));
    EXPECT_TRUE(desktop.standing.at(DesktopNotices::kLinkDown)
                    .body.contains(QStringLiteral("for 15 minutes")));

    // Being connected is followed by the key being accepted; the good news then takes the
    // link-down notice's place, so one notice stands rather than two.
    link(LinkStatus::Connected);
    link(LinkStatus::Authorized);
    EXPECT_EQ(calls(), (QStringList{shown(DesktopNotices::kLinkDown, kSignedInAgain)}));
    EXPECT_EQ(desktop.standing.size(), 1u);
}

struct QuietLinkRow {
    const char* what;
    // Each duration is the wait since the step before, not since the start, and it passes before
    // the status is set.
    std::vector<std::pair<std::chrono::seconds, LinkStatus>> steps;
};

class QuietLinkTest : public DesktopNoticesTest,
                      public ::testing::WithParamInterface<QuietLinkRow> {};

TEST_P(QuietLinkTest, NothingIsShown) {
    listenerRuns();
    for (const auto& [after, status] : GetParam().steps) {
        loop.advance(after);
        link(status);
    }
    // An hour is far beyond the five-minute limit, so a timer left running by one of the steps
    // would have fired by now.
    loop.advance(1h);
    EXPECT_TRUE(calls().isEmpty()) << GetParam().what;
    EXPECT_TRUE(desktop.standing.empty());
}

// In "never up" the link connects but its key is never accepted, so losing it is not the loss of a
// working link. In "back within five minutes" it is lost at 1 s and back at 300 s, 299 s later and
// one second inside the limit. In "up all the time" the repeated Authorized has no refusal or
// outage to end.
INSTANTIATE_TEST_SUITE_P(Rows, QuietLinkTest,
                         ::testing::Values(QuietLinkRow{"never up",
                                                        {{0s, LinkStatus::Lost},
                                                         {30s, LinkStatus::Connected},
                                                         {30s, LinkStatus::Lost}}},
                                           QuietLinkRow{"back within five minutes",
                                                        {{0s, LinkStatus::Authorized},
                                                         {1s, LinkStatus::Lost},
                                                         {299s, LinkStatus::Connected},
                                                         {0s, LinkStatus::Authorized}}},
                                           QuietLinkRow{"up all the time",
                                                        {{0s, LinkStatus::Connected},
                                                         {0s, LinkStatus::Authorized},
                                                         {30s, LinkStatus::Authorized}}}));

TEST_F(DesktopNoticesTest, AStopOfTheListenerWithdrawsTheLinksNotices) {
    listenerRuns();
    link(LinkStatus::Authorized);
    link(LinkStatus::Lost);
    // Exactly the five minutes that bring up the link-down notice, so that the refusal below has
    // one to replace.
    loop.advance(5min);
    link(LinkStatus::Connected);
    link(LinkStatus::Unauthorized);
    // The refused key says why: the link-down notice goes.
    EXPECT_EQ(calls(),
              (QStringList{shown(DesktopNotices::kLinkDown,
                                 QStringLiteral("The link to the Corvane is down")),
                           shown(DesktopNotices::kKeyRefused,
                                 QStringLiteral("The Corvane does not accept the gateway key")),
                           gone(DesktopNotices::kLinkDown)}));

    // The link drops because the listener is stopping, so that Lost must not start a new count.
    // The refusal's notice goes without waiting for the status to reach Stopped.
    handler->setServerStatus(ServerStatus::Stopping);
    link(LinkStatus::Lost);
    EXPECT_EQ(calls(), (QStringList{gone(DesktopNotices::kKeyRefused)}));
    EXPECT_TRUE(desktop.standing.empty());

    // Started again, a link that was down before the stop is not counted as down since then.
    listenerRuns();
    // Long enough for a count carried over from before the stop to show itself. The link has not
    // been accepted since the restart, so there is no outage to tell.
    loop.advance(1h);
    EXPECT_TRUE(calls().isEmpty());
}

TEST_F(DesktopNoticesTest, AListenerThatCouldNotStartIsToldUntilItStarts) {
    handler->setServerStatus(ServerStatus::Starting);
    handler->listenerFailedToStart(
        QStringLiteral("Port 7016 is already in use by another program."));
    EXPECT_EQ(calls(), (QStringList{shown(DesktopNotices::kStartFailed,
                                          QStringLiteral("Pellora's listener could not start"))}));
    const DesktopNotice& notice = desktop.standing.at(DesktopNotices::kStartFailed);
    // The body is the reason passed to listenerFailedToStart(), a space, and a fixed sentence on
    // what the failure means for the user.
    EXPECT_EQ(notice.body, QStringLiteral("Port 7016 is already in use by another program. "
                                          "Pellora accepts no script commands until its "
                                          "listener starts."));
    EXPECT_EQ(notice.urgency, DesktopNotice::Urgency::Critical);

    // A second failure takes the first one's place.
    handler->setServerStatus(ServerStatus::Starting);
    // The expected list below holds one notice and no withdrawal: the old text is overwritten, not
    // taken away and shown anew.
    handler->listenerFailedToStart(
        QStringLiteral("Port 80 could not be opened: Permission denied."));
    EXPECT_EQ(calls(), (QStringList{shown(DesktopNotices::kStartFailed,
                                          QStringLiteral("Pellora's listener could not start"))}));
    EXPECT_TRUE(
        desktop.standing.at(DesktopNotices::kStartFailed)
            .body.startsWith(QStringLiteral("Port 80 could not be opened: Permission denied. ")));

    listenerRuns();
    EXPECT_EQ(calls(), (QStringList{gone(DesktopNotices::kStartFailed)}));
    // With no failure notice left standing, another start must not send a second withdrawal.
    listenerRuns();
    EXPECT_TRUE(calls().isEmpty());
}

TEST_F(DesktopNoticesTest, AChosenActionOpensTheSettingsWindow) {
    listenerRuns();
    link(LinkStatus::Unauthorized);
    ASSERT_TRUE(desktop.actionHandler);
    // "settings" is the button and "default" also opens the window; an unknown identifier is
    // ignored. Three calls therefore make two launches.
    desktop.actionHandler(DesktopNotices::kKeyRefused, QStringLiteral("settings"));
    desktop.actionHandler(DesktopNotices::kKeyRefused, QStringLiteral("default"));
    desktop.actionHandler(DesktopNotices::kKeyRefused, QStringLiteral("something else"));
    // Has to be an ASSERT, because the lines below index into the list.
    ASSERT_EQ(launcher.launches.size(), 2u);
    EXPECT_EQ(launcher.launches[0].program, kSettingsProgram);
    EXPECT_TRUE(launcher.launches[0].arguments.isEmpty());
    EXPECT_EQ(launcher.launches[0].environment, environment);

    launcher.failWith = QStringLiteral("No such file or directory");
    // Empties the log of what the earlier steps wrote, so that the comparison sees just the line
    // about the failed launch.
    log.take();
    desktop.actionHandler(DesktopNotices::kKeyRefused, QStringLiteral("settings"));
    EXPECT_EQ(log.take(), (QStringList{QStringLiteral(
                              "Could not open the settings window "
                              "/opt/pellora/bin/pellora-preferences: No such file or directory")}));

    // Notices that went no longer act.
    notices.reset();
    // The recording desktop outlives the notices, so a handler left behind could call into a
    // destroyed object.
    EXPECT_FALSE(desktop.actionHandler);
}

struct FailedRunRow {
    // The number in it depends on the kind: the exit status for Exited, the signal for
    // KilledBySignal. The text at the end is filled in where the program could not be started.
    platform::ProcessEnd end;
    const char* body;  // empty: no notice
};

class FailedRunTest : public DesktopNoticesTest,
                      public ::testing::WithParamInterface<FailedRunRow> {};

TEST_P(FailedRunTest, IsToldOnlyWhenTheSettingsAskForIt) {
    const QByteArray script = "/home/me/Scripts/lights.scpt";
    const EndedRun run{script, "(\"on\")", 1, 3, GetParam().end};
    // The default settings lack BPL_NotifyScriptFailures, so even the failing rows must stay
    // silent here.
    notices->runEnded(run);
    EXPECT_TRUE(calls().isEmpty());

    // Rebuilds the handler and the notices with the setting on; the same run is then reported to
    // the new object.
    configure({{QStringLiteral("BPL_NotifyScriptFailures"), true}});
    notices->runEnded(run);
    const QString body = QString::fromUtf8(GetParam().body);
    if (body.isEmpty()) {
        EXPECT_TRUE(calls().isEmpty());
        return;
    }
    // The summary has the bare file name, while the body has the full path, which tells apart
    // scripts of the same name in different folders.
    EXPECT_EQ(calls(), (QStringList{shown(DesktopNotices::kScriptFailed,
                                          QStringLiteral("The script lights.scpt failed"))}));
    EXPECT_EQ(desktop.standing.at(DesktopNotices::kScriptFailed).body, body);
}

// Status 0 is success and a script still running has not failed, so neither is told. The last row
// shows that the system's error text is used, completed with a full stop, and that its number 2
// does not appear.
INSTANTIATE_TEST_SUITE_P(
    Ends, FailedRunTest,
    ::testing::Values(FailedRunRow{{platform::ProcessEnd::Kind::Exited, 0, 10ms, {}}, ""},
                      FailedRunRow{{platform::ProcessEnd::Kind::StillRunning, 0, 10ms, {}}, ""},
                      FailedRunRow{{platform::ProcessEnd::Kind::Exited, 3, 10ms, {}},
                                   "/home/me/Scripts/lights.scpt ended with status 3."},
                      FailedRunRow{{platform::ProcessEnd::Kind::KilledBySignal, 9, 10ms, {}},
                                   "/home/me/Scripts/lights.scpt was ended by signal 9 (SIGKILL)."},
                      FailedRunRow{
                          {platform::ProcessEnd::Kind::NotStarted, 2, 0ms,
                           QStringLiteral("No such file or directory")},
                          "/home/me/Scripts/lights.scpt could not be started: No such file or "
                          "directory."}));

TEST_F(DesktopNoticesTest, AFailedScriptsNoticeGoesWhenThatScriptWorksAgain) {
    configure({{QStringLiteral("BPL_NotifyScriptFailures"), true}});
    const platform::ProcessEnd failedEnd{platform::ProcessEnd::Kind::Exited, 1, 5ms, {}};
    const platform::ProcessEnd worked{platform::ProcessEnd::Kind::Exited, 0, 5ms, {}};
    notices->runEnded({"/s/a.scpt", "()", 0, 1, failedEnd});
    // Failures of different scripts share one kind, so b's notice replaces a's and is the one left
    // standing.
    notices->runEnded({"/s/b.scpt", "()", 0, 1, failedEnd});
    EXPECT_EQ(
        calls(),
        (QStringList{
            shown(DesktopNotices::kScriptFailed, QStringLiteral("The script a.scpt failed")),
            shown(DesktopNotices::kScriptFailed, QStringLiteral("The script b.scpt failed"))}));
    // The standing notice is about b, so a success of a must not withdraw it. Matching on the kind
    // alone would hide b's failure here.
    notices->runEnded({"/s/a.scpt", "()", 0, 1, worked});
    EXPECT_TRUE(calls().isEmpty());
    notices->runEnded({"/s/b.scpt", "()", 0, 1, worked});
    EXPECT_EQ(calls(), (QStringList{gone(DesktopNotices::kScriptFailed)}));
    notices->runEnded({"/s/b.scpt", "()", 0, 1, worked});
    EXPECT_TRUE(calls().isEmpty());
}

// The real link supervisor, whose give-ups stop the listener after 30 minutes.
class GiveUpNoticeTest : public DesktopNoticesTest {
protected:
    // The base class has already built the handler when this runs. The supervisor keeps working
    // with that handler, so a test on this fixture must not call configure(), which would destroy
    // it underneath.
    GiveUpNoticeTest() { supervisor = std::make_unique<LinkSupervisor>(*handler, loop, network); }
    // The supervisor goes while the network, the loop and the handler it was given still exist.
    ~GiveUpNoticeTest() override { supervisor.reset(); }

    testing::FakeNetwork network{loop};
    std::unique_ptr<LinkSupervisor> supervisor;
};

TEST_F(GiveUpNoticeTest, ACorvaneUnreachableForThirtyMinutesIsToldWhenTheListenerStops) {
    // Fills the fake network with timed-out connects, so that the supervisor's repeated attempts
    // keep failing throughout the 30 minutes.
    network.outcomes.assign(60, platform::ConnectOutcome::TimedOut);
    // Setting Starting is all the test does; the supervisor takes it from there, running on the
    // loop as the clock is advanced.
    loop.runInLoop([this] { handler->setServerStatus(ServerStatus::Starting); });
    // The link was never up, so no link-down notice appears after five minutes, and the first word
    // to the user is the give-up itself.
    loop.advance(29min);
    EXPECT_TRUE(calls().isEmpty());
    loop.advance(1min);
    ASSERT_EQ(handler->currentServerStatus(), ServerStatus::Stopped);
    EXPECT_EQ(calls(), (QStringList{shown(DesktopNotices::kGaveUp,
                                          QStringLiteral("Pellora stopped its listener"))}));
    const DesktopNotice& notice = desktop.standing.at(DesktopNotices::kGaveUp);
    EXPECT_TRUE(notice.body.startsWith(
        QStringLiteral("The Corvane at 127.0.0.2 could not be reached for 30 minutes, so Pellora "
                       "accepts no script commands")));
    EXPECT_EQ(notice.urgency, DesktopNotice::Urgency::Critical);

    // It stands until the listener runs again.
    loop.advance(1h);
    EXPECT_TRUE(calls().isEmpty());
    handler->setServerStatus(ServerStatus::Started);
    EXPECT_EQ(calls(), (QStringList{gone(DesktopNotices::kGaveUp)}));
}

// A Corvane that connects and never answers the key: the link supervisor takes that for a key
// it does not accept (after the first request's 5 s), and gives up after 30 minutes.
TEST_F(GiveUpNoticeTest, ACorvaneThatNeverAcceptsTheKeyIsToldOnceThenAtTheGiveUp) {
    loop.runInLoop([this] { handler->setServerStatus(ServerStatus::Starting); });
    // The first request's 5 s are over by now, but the notice is not due until the next second, at
    // 7 s.
    loop.advance(6s);
    EXPECT_TRUE(calls().isEmpty());
    loop.advance(1s);
    EXPECT_EQ(calls(), (QStringList{shown(DesktopNotices::kKeyRefused,
                                          QStringLiteral("The Corvane does not accept the gateway "
                                                         "key"))}));
    // It goes on, unanswered: the one notice stands, nothing stacks on it.
    loop.advance(29min);
    // The clock stands at 29 min 7 s. Unlike the first test, where refusals kept coming in, there
    // is no five-minute update here.
    EXPECT_TRUE(calls().isEmpty());
    EXPECT_EQ(desktop.standing.size(), 1u);

    loop.advance(1min);
    ASSERT_EQ(handler->currentServerStatus(), ServerStatus::Stopped);
    // The order matters: the give-up is shown before the refusal's notice is withdrawn, so the
    // desktop is at no point without an explanation.
    EXPECT_EQ(
        calls(),
        (QStringList{shown(DesktopNotices::kGaveUp, QStringLiteral("Pellora stopped its listener")),
                     gone(DesktopNotices::kKeyRefused)}));
    EXPECT_TRUE(desktop.standing.at(DesktopNotices::kGaveUp)
                    .body.startsWith(QStringLiteral(
                        "The Corvane at 127.0.0.2 did not accept the gateway key for 30 minutes")));
}

// The key accepted at last, on the same connection: the notice says so in its place.
TEST_F(GiveUpNoticeTest, AKeyAcceptedAtLastIsSaidInTheRefusedKeysPlace) {
    loop.runInLoop([this] { handler->setServerStatus(ServerStatus::Starting); });
    loop.advance(7s);
    // Also takes the refusal's notice off the record, so that the last check sees just what
    // follows the late answer.
    ASSERT_EQ(calls().size(), 1u);
    loop.advance(25s);  // the next request went out at 32 s
    // The answer is given on the connection still open, so there has to be one before it is used
    // below.
    ASSERT_NE(network.current(), nullptr);
    // The length of 3 is given because the reply includes its closing zero byte; built from the
    // literal alone, the array would end after two characters.
    loop.runInLoop([this] { network.current()->complete(QByteArray("2|\0", 3)); });
    EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Authorized);
    EXPECT_EQ(calls(), (QStringList{shown(DesktopNotices::kKeyRefused, kSignedInAgain)}));
    EXPECT_EQ(desktop.standing.size(), 1u);
}

}  // namespace
}  // namespace pellora::server
