/*
 * Drives a ServerHandler through its public calls and through delivered notifications, and
 * compares the log lines, posted messages and stored status with exact expected lists. The fixture
 * supplies a manual clock, in-memory stores and recording fakes, and create() builds the handler
 * and enrols one recorder as both listener and keepalive. Status changes nest: assigning Starting
 * calls the listener, which assigns the next status before the first call returns, so the order of
 * the lists is part of what is tested. Building a handler already writes log lines, so tests empty
 * the log and the posted messages before the step they examine.
 */
#include "server/core/ServerHandler.h"

#include "tests/support/Fakes.h"
#include "tests/support/ManualRunLoop.h"

#include <QDir>

#include <gtest/gtest.h>

#include <optional>

namespace pellora::server {
namespace {

using namespace std::chrono_literals;

using testing::MemoryCredentialStore;
using testing::MemoryDomainStore;
using testing::RecordingLog;
using testing::RecordingNotificationCenter;

// The one identifier has three uses here: the sender whose notifications the handler observes, the
// settings domain it reads, and the first half of the key under which the credential store holds
// the gateway key.
const QString kDomain = QStringLiteral("de.brisel.pellora.prefpane");

// Builds a command as the handler accepts it: the name is checked by the handler, the object is
// the observed sender, and the word travels under "Message".
platform::Notification paneMessage(const QString& word) {
    return {QStringLiteral("de.brisel.pellora"), kDomain, {{QStringLiteral("Message"), word}}};
}

// Records how the handler drives the listener and the keepalive timer.
class RecordingSubsystems final : public ListenerControl, public KeepaliveControl {
public:
    // Takes a reference to the pointer, not the pointer itself, because the fixture constructs
    // this object while no handler exists yet. The pointer is read at each call, so it follows
    // every create().
    explicit RecordingSubsystems(ServerHandler*& handler) : handler_(handler) {}
    void allocateListener() override {
        // Recorded before the handler is called back, because that call can run on through
        // Stopping and add "release" and "fire" to the same list.
        calls.append(QStringLiteral("allocate"));
        if (failWith) {
            // Reporting the failure is enough: the handler itself goes on to Stopping and Stopped.
            // Assigning a status here as well would add messages after the stop.
            handler_->listenerFailedToStart(*failWith);
            return;
        }
        // Runs inside the handler's own assignment of Starting, so the outcome is already stored
        // when that assignment returns. A failed bind reports Stopping, not Stopped, and the
        // handler completes the stop.
        handler_->setServerStatus(bindSucceeds ? ServerStatus::Started : ServerStatus::Stopping);
    }
    // Only records and assigns no status; the handler moves on to Stopped by itself after the
    // release.
    void releaseListener() override { calls.append(QStringLiteral("release")); }
    void scheduleKeepalive() override { calls.append(QStringLiteral("schedule")); }
    void fireKeepalive() override { calls.append(QStringLiteral("fire")); }

    QStringList calls;
    bool bindSucceeds = true;
    std::optional<QString> failWith;  // a failed start with this reason

private:
    ServerHandler*& handler_;
};

// The order of the members matters, as they are destroyed from last to first: the enrolments go
// before the handler, and the handler before the loop, log, stores and center it was given. The
// recorder binds to raw, so raw stands before it.
class ServerHandlerTest : public ::testing::Test {
protected:
    void create() {
        // The old handler must go first. Assigning the new one directly would construct it while
        // the old one still lives, so both would be registered with the center at once and the old
        // one's exit message would come after the new one's start.
        handler.reset();
        center.observers.clear();
        handler = std::make_unique<ServerHandler>(
            ServerHandler::Platform{loop, log, domains, &credentials, &center});
        // From here on the recorder can reach the new handler. It has to be set before a test
        // assigns Starting, since allocateListener() calls through this pointer.
        raw = handler.get();
        // The returned subscriptions are kept because resetting one ends its enrolment. Enrolling
        // comes after construction, so nothing the constructor does can reach the recorder.
        listenerEnrolment = handler->enrolListener(subsystems);
        keepaliveEnrolment = handler->enrolKeepalive(subsystems);
    }

    platform::ManualRunLoop loop;
    RecordingLog log;
    MemoryDomainStore domains;
    MemoryCredentialStore credentials;
    RecordingNotificationCenter center;
    ServerHandler* raw = nullptr;
    RecordingSubsystems subsystems{raw};
    std::unique_ptr<ServerHandler> handler;
    platform::Subscription listenerEnrolment;
    platform::Subscription keepaliveEnrolment;
};

// Construction alone writes the banner, registers one observer and loads the settings, and it
// posts nothing: the first status goes out only when the handler is started or told to assign one.
TEST_F(ServerHandlerTest, InitWritesBannerRegistersAndLoadsSettings) {
    create();
    const QStringList lines = log.take();
    // The assertion stops the test before the indexing below could run past the end. The line at
    // index 1 is counted but its text is not compared.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], QStringLiteral("Starting Brisel Pellora server..."));
    EXPECT_EQ(lines[2], QStringLiteral("Version 1.4"));
    EXPECT_EQ(lines[3], QStringLiteral("Initializing interprocess communication..."));
    EXPECT_EQ(lines[4], QStringLiteral("Reloading preferences..."));
    ASSERT_EQ(center.observers.size(), 1u);
    EXPECT_EQ(center.observers[0].first, kDomain);
    EXPECT_TRUE(center.posted.empty());

    // The observation ends with the controller: nothing reaches it after it went.
    handler.reset();
    EXPECT_TRUE(center.observers.empty());
}

// One row of either status table. The value is a plain integer so that rows can hold numbers that
// belong to no named status.
struct StatusRow {
    int32_t value;
    const char* line;
    const char* message;
};

// The values are matched whole and not bit by bit: 3 is 1 and 2 together, yet it is reported as
// offline, as are negative and other unlisted numbers.
TEST_F(ServerHandlerTest, ServerStatusTable) {
    create();
    const StatusRow rows[] = {
        {1, "Setting new server status: starting.", "BPL_ListenerIsStarting"},
        {2, "Setting new server status: started.", "BPL_ListenerDidStart"},
        {4, "Setting new server status: stopping.", "BPL_ListenerIsStopping"},
        {8, "Setting new server status: stopped.", "BPL_ListenerDidStop"},
        {0, "Setting new server status: offline.", "BCVBPL_Stopped"},
        {3, "Setting new server status: offline.", "BCVBPL_Stopped"},
        {5, "Setting new server status: offline.", "BCVBPL_Stopped"},
        {6, "Setting new server status: offline.", "BCVBPL_Stopped"},
        {7, "Setting new server status: offline.", "BCVBPL_Stopped"},
        {16, "Setting new server status: offline.", "BCVBPL_Stopped"},
        {-1, "Setting new server status: offline.", "BCVBPL_Stopped"},
        {INT32_MIN, "Setting new server status: offline.", "BCVBPL_Stopped"},
    };
    // With the recorder enrolled, row 1 would run on to Started and row 4 would call release and
    // fire. Ending both enrolments leaves the handler's own assignments, so row 1 stays at 1.
    listenerEnrolment.reset();
    keepaliveEnrolment.reset();
    for (const auto& row : rows) {
        // Emptied for each row so that index 0 below is this row's first line and message. Row 4
        // produces two of each, stopping and then stopped, and only the first is compared with the
        // table.
        log.take();
        center.posted.clear();
        // The number is stored as given even where the text falls back to offline: after row 16
        // the current status is 16, not 0.
        handler->setServerStatus(ServerStatus{row.value});
        // Without a listener, a stop still ends in the stopped status.
        EXPECT_EQ(static_cast<int32_t>(handler->currentServerStatus()),
                  row.value == 4 ? 8 : row.value);
        const QStringList lines = log.take();
        EXPECT_EQ(lines.value(0), QString::fromLatin1(row.line)) << row.value;
        ASSERT_FALSE(center.posted.empty()) << row.value;
        EXPECT_EQ(center.posted[0].name, QStringLiteral("de.brisel.pellora"));
        EXPECT_EQ(center.posted[0].object, QStringLiteral("de.brisel.pellora.server"));
        EXPECT_EQ(center.posted[0].userInfo,
                  (QMap<QString, QString>{
                      {QStringLiteral("Message"), QString::fromLatin1(row.message)}}));
    }
}

// Link statuses have no follow-up, so each assignment gives exactly one line and one message. That
// is why whole lists are compared here, where the server table looks only at the first entry.
TEST_F(ServerHandlerTest, LinkStatusTable) {
    create();
    const StatusRow known[] = {
        {0, "Setting new CV status: disconnected.", "BCV_Disconnected"},
        {16, "Setting new CV status: disconnected.", "BCV_Disconnected"},
        {2, "Setting new CV status: connected.", "BCV_Connected"},
        {4, "Setting new CV status: authenticated.", "BCV_Authorized"},
        {8, "Setting new CV status: unauthenticated.", "BCV_Unauthorized"},
    };
    std::vector<StatusRow> rows(std::begin(known), std::end(known));
    // Includes sums of known values, such as 6 from 2 and 4 or 17 from 16 and 1. They count as
    // unknown, so a status is never read as a set of flags.
    for (int32_t unknown : {1, 3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 17, 32, -1, -16, INT32_MAX}) {
        rows.push_back({unknown, "Setting new CV status: unknown.", "BCV_Unknown"});
    }
    for (const auto& row : rows) {
        log.take();
        center.posted.clear();
        handler->setCorvaneStatus(LinkStatus{row.value});
        // Reading back gives the raw number: 0 and 16 share the disconnected text but stay
        // distinct, and an unknown 17 comes back as 17.
        EXPECT_EQ(static_cast<int32_t>(handler->currentCVStatus()), row.value);
        EXPECT_EQ(log.take(), QStringList{QString::fromLatin1(row.line)}) << row.value;
        EXPECT_EQ(center.takePostedMessages(), QStringList{QString::fromLatin1(row.message)})
            << row.value;
    }
}

// The handler does not compare the new status with the old one. The status request depends on
// this, since it answers by assigning the current values once more.
TEST_F(ServerHandlerTest, AssigningTheSameStatusAgainWritesAndPostsAgain) {
    create();
    handler->setServerStatus(ServerStatus::Started);
    log.take();
    center.posted.clear();
    handler->setServerStatus(ServerStatus::Started);
    EXPECT_EQ(log.take(), QStringList{QStringLiteral("Setting new server status: started.")});
    EXPECT_EQ(center.takePostedMessages(), QStringList{QStringLiteral("BPL_ListenerDidStart")});
    // Started is only a report that the listener runs, so assigning it calls neither subsystem.
    // Tests can therefore set it directly to begin in that state.
    EXPECT_TRUE(subsystems.calls.isEmpty());
}

// The keepalive is scheduled before the listener is allocated, because the allocation may finish
// the start, or turn it into a stop, before it returns. On the way down the listener is released
// before the keepalive fires, and Stopped is assigned last.
TEST_F(ServerHandlerTest, StartingRunsKeepaliveThenListenerAndStoppingReleasesThenFires) {
    create();
    handler->setServerStatus(ServerStatus::Starting);
    EXPECT_EQ(subsystems.calls,
              (QStringList{QStringLiteral("schedule"), QStringLiteral("allocate")}));
    // The message for Starting goes out before the subsystems are called. Otherwise the nested
    // Started message would be posted ahead of it.
    EXPECT_EQ(center.takePostedMessages(), (QStringList{QStringLiteral("BPL_ListenerIsStarting"),
                                                        QStringLiteral("BPL_ListenerDidStart")}));
    subsystems.calls.clear();
    handler->setServerStatus(ServerStatus::Stopping);
    EXPECT_EQ(subsystems.calls, (QStringList{QStringLiteral("release"), QStringLiteral("fire")}));
    EXPECT_EQ(center.takePostedMessages(), (QStringList{QStringLiteral("BPL_ListenerIsStopping"),
                                                        QStringLiteral("BPL_ListenerDidStop")}));
    EXPECT_EQ(handler->currentServerStatus(), ServerStatus::Stopped);
}

// One call runs the whole chain: Starting allocates, the listener assigns Stopping from within,
// and that assignment goes on to Stopped. The last check shows that the outer call does not write
// Starting back over the result as the calls return.
TEST_F(ServerHandlerTest, FailedBindGoesStartingStoppingStopped) {
    create();
    subsystems.bindSucceeds = false;
    handler->setServerStatus(ServerStatus::Starting);
    EXPECT_EQ(center.takePostedMessages(), (QStringList{QStringLiteral("BPL_ListenerIsStarting"),
                                                        QStringLiteral("BPL_ListenerIsStopping"),
                                                        QStringLiteral("BPL_ListenerDidStop")}));
    EXPECT_EQ(handler->currentServerStatus(), ServerStatus::Stopped);
}

// The reason of each posted message, or "-" for a message without one.
QStringList reasonsOf(const RecordingNotificationCenter& center) {
    QStringList reasons;
    for (const platform::Notification& posted : center.posted) {
        // Reads the posted messages without emptying them, unlike takePostedMessages(), so a test
        // can compare the words and the reasons of the same batch.
        reasons.append(posted.userInfo.value(QStringLiteral("Reason"), QStringLiteral("-")));
    }
    return reasons;
}

// Follows one failure reason through its life: it is set during a start, attached to the listener
// messages that follow, repeated to a later status request, and cleared by the next start.
TEST_F(ServerHandlerTest, AFailedStartsReasonGoesWithEveryListenerMessageUntilTheNextStart) {
    create();
    subsystems.failWith = QStringLiteral("Port 7016 is already in use by another program.");
    handler->setServerStatus(ServerStatus::Starting);
    EXPECT_EQ(center.postedMessages(), (QStringList{QStringLiteral("BPL_ListenerIsStarting"),
                                                    QStringLiteral("BPL_ListenerIsStopping"),
                                                    QStringLiteral("BPL_ListenerDidStop")}));
    const QString reason = QStringLiteral("Port 7016 is already in use by another program.");
    // The Starting message was posted before the listener failed, so it has no reason; the two
    // messages of the stop that follows carry it.
    EXPECT_EQ(reasonsOf(center), (QStringList{QStringLiteral("-"), reason, reason}));
    EXPECT_EQ(handler->startFailure(), reason);
    // "Message" stays the one word a reader that knows nothing else looks at.
    EXPECT_EQ(center.posted.back().userInfo.value(QStringLiteral("Message")),
              QStringLiteral("BPL_ListenerDidStop"));

    // A window that asks later learns it too; the link's message has none.
    center.posted.clear();
    // The request posts two messages, one for the server and one for the link. The reason belongs
    // to the listener, so the second has no "Reason" entry.
    center.deliver(paneMessage(QStringLiteral("BPL_GetListenerStatus")));
    EXPECT_EQ(center.postedMessages(), (QStringList{QStringLiteral("BPL_ListenerDidStop"),
                                                    QStringLiteral("BCV_Disconnected")}));
    EXPECT_EQ(reasonsOf(center), (QStringList{reason, QStringLiteral("-")}));

    // The next start forgets it, whether or not it works.
    center.posted.clear();
    subsystems.failWith.reset();
    handler->setServerStatus(ServerStatus::Starting);
    EXPECT_EQ(reasonsOf(center), (QStringList{QStringLiteral("-"), QStringLiteral("-")}));
    EXPECT_TRUE(handler->startFailure().isEmpty());
    handler->setServerStatus(ServerStatus::Stopping);
    // The list still holds the two messages of the start, so mid(2) leaves the two of this stop.
    // An ordinary stop after a good start has no reason, which shows that the old one was dropped
    // and not merely hidden.
    EXPECT_EQ(reasonsOf(center).mid(2), (QStringList{QStringLiteral("-"), QStringLiteral("-")}));
}

// The observer sees each assignment as it is made, nested ones after the one that caused them,
// and why the listener stops when nobody asked for it before that stop.
TEST_F(ServerHandlerTest, TheObserverSeesAssignmentsInTheirOrderAndTheCausesBeforeTheStop) {
    // Writes all four callbacks into one list, as only a shared list shows how status changes and
    // causes interleave. Statuses appear as numbers: 1 starting, 2 started, 4 stopping, 8 stopped.
    struct Seen final : StatusObserver {
        void serverStatusAssigned(ServerStatus value) override {
            events.append(QStringLiteral("server %1").arg(static_cast<int>(value)));
        }
        void linkStatusAssigned(LinkStatus value) override {
            events.append(QStringLiteral("link %1").arg(static_cast<int>(value)));
        }
        void listenerDidNotStart(const QString& reason) override {
            events.append(QStringLiteral("not started: ") + reason);
        }
        void listenerGaveUp(GiveUpReason reason) override {
            events.append(QStringLiteral("gave up %1").arg(static_cast<int>(reason)));
        }
        QStringList events;
    };
    create();
    Seen seen;
    // Declared after the observer, so the enrolment ends before the observer is destroyed.
    platform::Subscription enrolment = handler->enrolObserver(seen);
    handler->setServerStatus(ServerStatus::Starting);
    handler->setCorvaneStatus(LinkStatus::Unauthorized);
    handler->giveUp(GiveUpReason::NotSignedIn);
    // Called directly while the status is already Stopped, and the handler still goes through
    // Stopping and Stopped again. A failed start is thus announced whatever the status was before.
    handler->listenerFailedToStart(QStringLiteral("Port 1 is taken."));
    // Nine events from four calls: the start gives 1 and 2, the link gives 8, and giving up and
    // the failed start give a cause followed by 4 and 8 each. The cause comes first, so an
    // observer knows it when the stop arrives.
    EXPECT_EQ(seen.events, (QStringList{QStringLiteral("server 1"), QStringLiteral("server 2"),
                                        QStringLiteral("link 8"), QStringLiteral("gave up 1"),
                                        QStringLiteral("server 4"), QStringLiteral("server 8"),
                                        QStringLiteral("not started: Port 1 is taken."),
                                        QStringLiteral("server 4"), QStringLiteral("server 8")}));
    enrolment.reset();
    handler->setServerStatus(ServerStatus::Started);
    // Still nine: the Started just assigned did not reach the observer once its enrolment had been
    // reset.
    EXPECT_EQ(seen.events.size(), 9);
}

// No domain is stored, so the listener is not to run at start. The handler then reports its two
// statuses and treats itself as if a status request had come in, which reloads the settings and
// reports both once more.
TEST_F(ServerHandlerTest, IdleStartSequenceOnTheManualClock) {
    create();
    // The delay belongs to the test and not to startServerHandler(), which acts as soon as it is
    // called. At 1900 ms nothing may have been logged; the further 100 ms reach the 2 s mark
    // exactly, and the call runs.
    loop.callLater(2s, [this] { handler->startServerHandler(); });
    log.take();
    loop.advance(1900ms);
    EXPECT_TRUE(log.lines.isEmpty());
    loop.advance(100ms);
    EXPECT_EQ(log.take(), (QStringList{
                              QStringLiteral("Setting new server status: offline."),
                              QStringLiteral("Setting new CV status: disconnected."),
                              QStringLiteral("Received command from PreferencePane: "
                                             "BPL_GetListenerStatus"),
                              QStringLiteral("Reloading preferences..."),
                              QStringLiteral("Setting new server status: offline."),
                              QStringLiteral("Setting new CV status: disconnected."),
                          }));
    EXPECT_EQ(center.takePostedMessages(),
              (QStringList{QStringLiteral("BCVBPL_Stopped"), QStringLiteral("BCV_Disconnected"),
                           QStringLiteral("BCVBPL_Stopped"), QStringLiteral("BCV_Disconnected")}));
    EXPECT_TRUE(subsystems.calls.isEmpty());
}

// With BPL_RunAtStart set, the start goes straight to Starting: no offline report and no reload
// come before it, in contrast to the idle start.
TEST_F(ServerHandlerTest, RunAtStartStartsTheListenerTwoSecondsAfterStart) {
    // Has to be stored before create(), since the handler loads its settings while it is
    // constructed.
    domains.domains[kDomain] = {{QStringLiteral("BPL_RunAtStart"), true},
                                {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")}};
    create();
    loop.callLater(2s, [this] { handler->startServerHandler(); });
    log.take();
    loop.advance(2s);
    EXPECT_EQ(log.take(), (QStringList{QStringLiteral("Setting new server status: starting."),
                                       QStringLiteral("Setting new server status: started.")}));
    EXPECT_EQ(center.takePostedMessages(), (QStringList{QStringLiteral("BPL_ListenerIsStarting"),
                                                        QStringLiteral("BPL_ListenerDidStart")}));
}

// One command with the state it meets and everything it should cause. A message without a value
// stands for a notification that has no "Message" entry at all.
struct CommandRow {
    const char* name;
    ServerStatus statusBefore;
    std::optional<QString> message;
    QStringList lines;  // after "Received command from PreferencePane: ..."
    QStringList posted;
    ServerStatus statusAfter;
};

// Start is ignored when started, and stop is ignored when stopped, but a stop while offline runs
// in full and ends in Stopped. An update reloads and posts nothing. The status request, its
// lower-case spelling, an unknown word and a missing word all give the same answer: a reload and
// both statuses.
TEST_F(ServerHandlerTest, CommandHandling) {
    const QString reload = QStringLiteral("Reloading preferences...");
    const QStringList stopLines{QStringLiteral("Setting new server status: stopping."),
                                QStringLiteral("Setting new server status: stopped.")};
    const QStringList stopPosts{QStringLiteral("BPL_ListenerIsStopping"),
                                QStringLiteral("BPL_ListenerDidStop")};
    const CommandRow rows[] = {
        {"start while offline",
         ServerStatus::Offline,
         QStringLiteral("BPL_StartListener"),
         {QStringLiteral("Setting new server status: starting."),
          QStringLiteral("Setting new server status: started.")},
         {QStringLiteral("BPL_ListenerIsStarting"), QStringLiteral("BPL_ListenerDidStart")},
         ServerStatus::Started},
        {"start while stopped",
         ServerStatus::Stopped,
         QStringLiteral("BPL_StartListener"),
         {QStringLiteral("Setting new server status: starting."),
          QStringLiteral("Setting new server status: started.")},
         {QStringLiteral("BPL_ListenerIsStarting"), QStringLiteral("BPL_ListenerDidStart")},
         ServerStatus::Started},
        {"start while started",
         ServerStatus::Started,
         QStringLiteral("BPL_StartListener"),
         {},
         {},
         ServerStatus::Started},
        {"stop while stopped",
         ServerStatus::Stopped,
         QStringLiteral("BPL_StopListener"),
         {},
         {},
         ServerStatus::Stopped},
        {"stop while offline", ServerStatus::Offline, QStringLiteral("BPL_StopListener"), stopLines,
         stopPosts, ServerStatus::Stopped},
        {"stop while started", ServerStatus::Started, QStringLiteral("BPL_StopListener"), stopLines,
         stopPosts, ServerStatus::Stopped},
        {"update",
         ServerStatus::Started,
         QStringLiteral("BPL_UpdatePreferences"),
         {reload},
         {},
         ServerStatus::Started},
        {"status request",
         ServerStatus::Stopped,
         QStringLiteral("BPL_GetListenerStatus"),
         {reload, QStringLiteral("Setting new server status: stopped."),
          QStringLiteral("Setting new CV status: disconnected.")},
         {QStringLiteral("BPL_ListenerDidStop"), QStringLiteral("BCV_Disconnected")},
         ServerStatus::Stopped},
        {"status request in other case",
         ServerStatus::Started,
         QStringLiteral("bpl_getlistenerstatus"),
         {reload, QStringLiteral("Setting new server status: started."),
          QStringLiteral("Setting new CV status: disconnected.")},
         {QStringLiteral("BPL_ListenerDidStart"), QStringLiteral("BCV_Disconnected")},
         ServerStatus::Started},
        {"unknown word",
         ServerStatus::Offline,
         QStringLiteral("Hello"),
         {reload, QStringLiteral("Setting new server status: offline."),
          QStringLiteral("Setting new CV status: disconnected.")},
         {QStringLiteral("BCVBPL_Stopped"), QStringLiteral("BCV_Disconnected")},
         ServerStatus::Offline},
        {"missing message",
         ServerStatus::Offline,
         std::nullopt,
         {reload, QStringLiteral("Setting new server status: offline."),
          QStringLiteral("Setting new CV status: disconnected.")},
         {QStringLiteral("BCVBPL_Stopped"), QStringLiteral("BCV_Disconnected")},
         ServerStatus::Offline},
    };
    for (const auto& row : rows) {
        // Each row gets a fresh handler, so neither status nor settings carry over. Rebuilding
        // also logs start lines and makes the previous handler post its exit message, which is why
        // the recordings are emptied after the status is set.
        create();
        // Offline, started and stopped have no follow-up, so they can be assigned directly.
        handler->setServerStatus(row.statusBefore);
        log.take();
        center.posted.clear();
        subsystems.calls.clear();
        platform::Notification note{QStringLiteral("de.brisel.pellora"), kDomain, {}};
        if (row.message) {
            note.userInfo.insert(QStringLiteral("Message"), *row.message);
        }
        center.deliver(note);
        // The command is logged before it is acted on, so this line comes first even for a start
        // or stop that has no effect. A missing word is logged as "(null)".
        QStringList expected{QStringLiteral("Received command from PreferencePane: %1")
                                 .arg(row.message.value_or(QStringLiteral("(null)")))};
        expected += row.lines;
        EXPECT_EQ(log.take(), expected) << row.name;
        EXPECT_EQ(center.takePostedMessages(), row.posted) << row.name;
        EXPECT_EQ(handler->currentServerStatus(), row.statusAfter) << row.name;
    }
}

// A listener that hears a second request while the first one is still being carried out,
// which is the only moment the status is 1 (starting) or 4 (stopping).
class ReentrantListener final : public ListenerControl {
public:
    // Takes the handler by reference, which the recorder of the fixture cannot do: this listener
    // is made inside a test, after the handler exists.
    ReentrantListener(RecordingNotificationCenter& center, ServerHandler& handler)
        : center_(center), handler_(handler) {}
    void allocateListener() override {
        // Delivered while the status is still Starting. If the handler acted on it, it would
        // allocate again, and this method would call itself without end.
        center_.deliver(paneMessage(QStringLiteral("BPL_StartListener")));
        handler_.setServerStatus(ServerStatus::Started);
    }
    void releaseListener() override {
        // Delivered while the status is Stopping; acting on it would release again and recurse in
        // the same way. No status is assigned here, as the handler goes on to Stopped itself.
        center_.deliver(paneMessage(QStringLiteral("BPL_StopListener")));
    }

private:
    RecordingNotificationCenter& center_;
    ServerHandler& handler_;
};

TEST_F(ServerHandlerTest, StartWhileStartingAndStopWhileStoppingHaveNoEffect) {
    create();
    ReentrantListener listener(center, *handler);
    // Replaces the recorder as listener, while the keepalive enrolment stays. The new enrolment is
    // made before the assignment lets go of the old one, so ending the old one must not remove the
    // new listener.
    listenerEnrolment = handler->enrolListener(listener);
    log.take();
    center.deliver(paneMessage(QStringLiteral("BPL_StartListener")));
    // The second command is logged between starting and started, which proves that it arrived in
    // the middle of the first. No second "starting" line follows it, so it had no effect.
    EXPECT_EQ(
        log.take(),
        (QStringList{QStringLiteral("Received command from PreferencePane: BPL_StartListener"),
                     QStringLiteral("Setting new server status: starting."),
                     QStringLiteral("Received command from PreferencePane: BPL_StartListener"),
                     QStringLiteral("Setting new server status: started.")}));
    center.deliver(paneMessage(QStringLiteral("BPL_StopListener")));
    EXPECT_EQ(log.take(),
              (QStringList{QStringLiteral("Received command from PreferencePane: BPL_StopListener"),
                           QStringLiteral("Setting new server status: stopping."),
                           QStringLiteral("Received command from PreferencePane: BPL_StopListener"),
                           QStringLiteral("Setting new server status: stopped.")}));
    EXPECT_EQ(handler->currentServerStatus(), ServerStatus::Stopped);
}

// The object is the observed sender and the word is a valid start command, so only the name can
// cause the drop. A longer name, a shorter one and another letter case all fail, so the comparison
// is exact; not even the "Received command" line is written.
TEST_F(ServerHandlerTest, NotificationsWithOtherNamesAreDroppedSilently) {
    create();
    log.take();
    for (const QString& name : {QStringLiteral("de.brisel.pellora.x"), QStringLiteral("de.brisel"),
                                QStringLiteral("DE.BRISEL.PELLORA"), QString()}) {
        center.deliver(
            {name, kDomain, {{QStringLiteral("Message"), QStringLiteral("BPL_StartListener")}}});
    }
    EXPECT_TRUE(log.lines.isEmpty());
    EXPECT_TRUE(center.posted.empty());
    EXPECT_EQ(handler->currentServerStatus(), ServerStatus::Offline);
}

// Here the name is right and the object is wrong. The first object is the one the handler puts on
// its own messages, so what it posts under the shared name does not come back to it as a command.
TEST_F(ServerHandlerTest, NotificationsFromOtherSendersAreNotObserved) {
    create();
    log.take();
    center.deliver({QStringLiteral("de.brisel.pellora"),
                    QStringLiteral("de.brisel.pellora.server"),
                    {{QStringLiteral("Message"), QStringLiteral("BPL_StartListener")}}});
    center.deliver({QStringLiteral("de.brisel.pellora"),
                    QStringLiteral("de.brisel.pellora"),
                    {{QStringLiteral("Message"), QStringLiteral("BPL_StartListener")}}});
    EXPECT_TRUE(log.lines.isEmpty());
    EXPECT_EQ(handler->currentServerStatus(), ServerStatus::Offline);
}

TEST_F(ServerHandlerTest, WithoutNotificationCenterStatusIsStoredAndLogged) {
    // Built without create(), as that passes a center. The center is an optional part of the
    // platform: without one a status is still stored and logged, and the posting is left out.
    handler = std::make_unique<ServerHandler>(
        ServerHandler::Platform{loop, log, domains, &credentials, nullptr});
    log.take();
    handler->setCorvaneStatus(LinkStatus::Connected);
    EXPECT_EQ(handler->currentCVStatus(), LinkStatus::Connected);
    EXPECT_EQ(log.take(), QStringList{QStringLiteral("Setting new CV status: connected.")});
}

TEST_F(ServerHandlerTest, MissingDomainGivesTheServiceDefaults) {
    create();
    const SettingsSnapshot& prefs = handler->appPrefs();
    // A count is checked besides the values, because a missing key also converts to false or to an
    // empty string and would pass those comparisons.
    EXPECT_EQ(prefs.size(), 6);
    EXPECT_EQ(prefs.value(QStringLiteral("BPL_Port")).toInt(), 7016);
    EXPECT_EQ(prefs.value(QStringLiteral("BPL_RunAtStart")).toBool(), false);
    EXPECT_EQ(prefs.value(QStringLiteral("BPL_ScriptsLocation")).toString(),
              QDir::homePath() + QStringLiteral("/Brisel Sample Scripts"));
    // The link's port has its own default, separate from the listener's 7016.
    EXPECT_EQ(prefs.value(QStringLiteral("BCV_Port")).toInt(), 7003);
    EXPECT_EQ(prefs.value(QStringLiteral("BCV_GatewayKey")).toString(), QString());
    EXPECT_TRUE(prefs.contains(QStringLiteral("BCV_Host")));
}

// The credential store is asked first, and the settings domain serves only when the store has no
// entry. So with "from-store" and "legacy" both present, the first is used.
TEST_F(ServerHandlerTest, GatewayKeyReadingOrder) {
    struct Row {
        const char* name;
        // No value means that the entry does not exist, which is a different case from an entry
        // that is present; the same holds for the domain's value.
        std::optional<QString> entry;
        std::optional<QString> inDomain;
        QString expected;
    };
    const Row rows[] = {
        {"entry only", QStringLiteral("from-store"), std::nullopt, QStringLiteral("from-store")},
        {"domain only", std::nullopt, QStringLiteral("legacy"), QStringLiteral("legacy")},
        {"both differ: entry wins", QStringLiteral("from-store"), QStringLiteral("legacy"),
         QStringLiteral("from-store")},
        {"empty entry wins too", QString(), QStringLiteral("legacy"), QString()},
        {"neither", std::nullopt, std::nullopt, QString()},
    };
    for (const auto& row : rows) {
        credentials.entries.clear();
        domains.domains.clear();
        QVariantMap domain{{QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")}};
        if (row.inDomain) {
            domain.insert(QStringLiteral("BCV_GatewayKey"), *row.inDomain);
        }
        domains.domains[kDomain] = domain;
        if (row.entry) {
            credentials.entries[{kDomain, QStringLiteral("BCV_GatewayKey")}] = *row.entry;
        }
        // Both stores are filled before this, because the constructor reads the key.
        create();
        EXPECT_EQ(handler->appPrefs().value(QStringLiteral("BCV_GatewayKey")).toString(),
                  row.expected)
            << row.name;
        for (const QString& line : log.take()) {
            // Every string contains the empty string, so without this condition the rows that
            // expect no key would fail on any line. For the others, the key in use must not appear
            // in the log.
            if (!row.expected.isEmpty()) {
                EXPECT_FALSE(line.contains(row.expected)) << line.toStdString();
            }
        }
    }
}

// The stored domain is replaced as a whole and the update command makes the handler read it again.
// The values are fetched through appPrefs() after the command, so they show the new snapshot.
TEST_F(ServerHandlerTest, UpdateReplacesTheSnapshot) {
    domains.domains[kDomain] = {{QStringLiteral("BPL_Port"), 1000},
                                {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")}};
    create();
    EXPECT_EQ(handler->appPrefs().value(QStringLiteral("BPL_Port")).toInt(), 1000);
    domains.domains[kDomain] = {{QStringLiteral("BPL_Port"), 2000},
                                {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.2")}};
    center.deliver(paneMessage(QStringLiteral("BPL_UpdatePreferences")));
    EXPECT_EQ(handler->appPrefs().value(QStringLiteral("BPL_Port")).toInt(), 2000);
    EXPECT_EQ(handler->appPrefs().value(QStringLiteral("BCV_Host")).toString(),
              QStringLiteral("127.0.0.2"));
}

// Checks the spelling on both ways in: the first address is read during construction, the others
// after an update command. Only the value read is normalised; the tests do not look at what the
// domain holds afterwards.
TEST_F(ServerHandlerTest, TheAddressIsReadInItsCanonicalSpellingAtEveryReload) {
    // Written by hand or by an older version, read by the pane's decimal rule.
    domains.domains[kDomain] = {{QStringLiteral("BCV_Host"), QStringLiteral("127.000.000.010")}};
    create();
    // Leading zeros are dropped and the digits are taken as decimal: "010" becomes 10, where an
    // octal reading would give 8.
    EXPECT_EQ(handler->appPrefs().value(QStringLiteral("BCV_Host")).toString(),
              QStringLiteral("127.0.0.10"));
    // Surrounding blanks and a plus sign are dropped, an address already in plain form stays as it
    // is, and a text that is not a numeric address passes through unchanged.
    const std::pair<const char*, const char*> rows[] = {
        {" +127.0.0.2 ", "127.0.0.2"},
        {"127.0.0.255", "127.0.0.255"},
        {"localhost", "localhost"},
    };
    for (const auto& [written, read] : rows) {
        domains.domains[kDomain] = {{QStringLiteral("BCV_Host"), QString::fromUtf8(written)}};
        center.deliver(paneMessage(QStringLiteral("BPL_UpdatePreferences")));
        EXPECT_EQ(handler->appPrefs().value(QStringLiteral("BCV_Host")).toString(),
                  QString::fromUtf8(read))
            << written;
    }
    domains.domains[kDomain] = {{QStringLiteral("BCV_Host"), 7}};
    center.deliver(paneMessage(QStringLiteral("BPL_UpdatePreferences")));
    // A value that is not a string is handed on with its type, so the integer 7 stays an integer
    // and does not become "7".
    EXPECT_EQ(handler->appPrefs().value(QStringLiteral("BCV_Host")), QVariant(7));
}

// The handler is destroyed while the listener counts as started. Its exit message is the only one
// posted, and no stopping or stopped status is logged or sent.
TEST_F(ServerHandlerTest, TheEndOfTheServiceIsItsLastMessageAndNoStatus) {
    domains.domains[kDomain] = {{QStringLiteral("BPL_RunAtStart"), true},
                                {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")}};
    create();
    loop.callLater(2s, [this] { handler->startServerHandler(); });
    loop.advance(2s);
    ASSERT_EQ(handler->currentServerStatus(), ServerStatus::Started);
    // Empties the messages of the start, so that the exact comparison below sees only what the
    // destructor posts.
    center.takePostedMessages();
    log.take();

    handler.reset();
    EXPECT_EQ(center.postedMessages(), QStringList{QStringLiteral("BCVBPL_ServerDidExit")});
    EXPECT_EQ(center.posted.at(0).object, QStringLiteral("de.brisel.pellora.server"));
    EXPECT_EQ(log.lines, QStringList{QStringLiteral("Brisel Pellora server is ending.")});
    // Destroying the handler does not release the listener. Whoever needs the listener released in
    // order has to assign Stopping before the handler goes.
    EXPECT_FALSE(subsystems.calls.contains(QStringLiteral("release")));
}

// A loop that comes up only after the controller has slept a number of times.
class LateRunLoop final : public platform::RunLoop {
public:
    explicit LateRunLoop(int sleepsUntilUp) : sleepsUntilUp_(sleepsUntilUp) {}
    int run() override { return 0; }
    void quit(int) override {}
    // Turns true once the counted sleeps are used up; this is the condition the handler's start
    // waits for.
    bool hasCurrentMode() const override { return sleepsUntilUp_ <= 0; }
    void callLater(platform::Duration, std::function<void()>) override {}
    // The timer and the two watches return null and callLater() drops its function, so this loop
    // suits only code that sleeps and asks whether the loop is up.
    std::shared_ptr<platform::Timer> scheduleTimer(platform::Duration, platform::TimerHandler,
                                                   QVariant, bool) override {
        return nullptr;
    }
    std::unique_ptr<platform::IoSource> watchDescriptor(int, uint32_t,
                                                        platform::IoHandler) override {
        return nullptr;
    }
    std::unique_ptr<platform::ChildSource> watchChild(pid_t, platform::ChildHandler) override {
        return nullptr;
    }
    void sleep(platform::Duration length) override {
        // Returns at once and only adds up the time, so the test does not really wait. now() is
        // taken from the same sum, so this clock moves by sleeping alone.
        slept += length;
        --sleepsUntilUp_;
    }
    platform::TimePoint now() const override { return platform::TimePoint(slept); }

    platform::Duration slept{0};

private:
    int sleepsUntilUp_;
};

TEST_F(ServerHandlerTest, StartWaitsInOneSecondStepsUntilTheRunLoopRuns) {
    // Three sleeps take the count from 3 to 0, after which the loop reports itself as up. It is
    // declared before the handler that uses it and so outlives it.
    LateRunLoop late(3);
    ServerHandler waiting({late, log, domains, &credentials, &center});
    // Drops the lines written by the constructor, so that index 0 below is the first line of the
    // start itself.
    log.take();
    waiting.startServerHandler();
    const QStringList lines = log.take();
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.mid(0, 3), QStringList(3, QStringLiteral("Waiting for RunLoop to come up...")));
    // Once the loop is up, the start goes on as an ordinary idle start. value() gives an empty
    // string when there is no fourth line, so a missing line fails the comparison instead of
    // reading past the end.
    EXPECT_EQ(lines.value(3), QStringLiteral("Setting new server status: offline."));
    // Three lines and three seconds together show steps of one second, with no further sleep after
    // the loop came up.
    EXPECT_EQ(late.slept, 3s);
}

}  // namespace
}  // namespace pellora::server
