// Desktop notices through the stand-in notification server on a private session bus.

#include "platform/linux/bus/DBusDesktopNotifier.h"
#include "tests/support/BusPeer.h"
#include "tests/support/FakeNotificationServer.h"
#include "tests/support/SessionBus.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace pellora::testing {
namespace {

using platform::DesktopNotice;

// Fills the fields by position, so the order here must follow the members of DesktopNotice. The
// body is made from the summary: notice("first") has the body "body of first". Both actions go
// with each notice, so a test may invoke either "default" or "settings" on whatever it has shown.
DesktopNotice notice(const QString& summary) {
    return {summary,
            QStringLiteral("body of ") + summary,
            QStringLiteral("dialog-warning"),
            DesktopNotice::Urgency::Critical,
            {{QStringLiteral("default"), QStringLiteral("Open")},
             {QStringLiteral("settings"), QStringLiteral("Open settings")}}};
}

QString summaryOf(const QJsonObject& call) {
    return call.value(QStringLiteral("summary")).toString();
}

int idOf(const QJsonObject& call) {
    return call.value(QStringLiteral("id")).toInt();
}

// QJsonValue::toInt gives 0 for a missing field as well, so 0 reads the same whether the call
// carried 0 or the record lacks the field. In a Notify call 0 means that the notice replaces none.
int replacesOf(const QJsonObject& call) {
    return call.value(QStringLiteral("replaces")).toInt();
}

class DesktopNotifierTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the bus
    // and the peer without checking them again.
    void SetUp() override {
        ASSERT_TRUE(bus.isRunning());
        ASSERT_TRUE(peer.connected());
    }

    // The notifier is handed a way to get the connection, not the connection itself. The lambda
    // holds the fixture's this and the log goes in beside it, so a notifier must not outlive the
    // fixture; each test keeps it in a local variable.
    std::unique_ptr<platform::DBusDesktopNotifier> makeNotifier() {
        return std::make_unique<platform::DBusDesktopNotifier>(
            [this] { return peer.bus(); }, log, QStringLiteral("Pellora"),
            QStringLiteral("de.brisel.pellora.preferences"));
    }

    // The order of these members matters: peer takes its address from bus while it is being
    // constructed, and on the way out it is destroyed before the bus it is connected to.
    SessionBus bus;
    BusPeer peer{bus.address()};
    RecordingLog log;
};

TEST_F(DesktopNotifierTest, EachKindHasOneNoticeThatLaterNoticesReplace) {
    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.running());
    const auto notifier = makeNotifier();

    notifier->show(QStringLiteral("key"), notice(QStringLiteral("first")));
    // Waiting for each call before the next show fixes the order of the records, so the indexes 0,
    // 1 and 2 below stand for "first", "other kind" and "second".
    ASSERT_TRUE(server.waitForCalls(QStringLiteral("Notify"), 1, 5000));
    notifier->show(QStringLiteral("other"), notice(QStringLiteral("other kind")));
    ASSERT_TRUE(server.waitForCalls(QStringLiteral("Notify"), 2, 5000));
    notifier->show(QStringLiteral("key"), notice(QStringLiteral("second")));
    ASSERT_TRUE(server.waitForCalls(QStringLiteral("Notify"), 3, 5000));

    const auto calls = server.calls(QStringLiteral("Notify"));
    ASSERT_EQ(calls.size(), 3u);
    const QJsonObject& first = calls[0];
    EXPECT_EQ(summaryOf(first), QStringLiteral("first"));
    EXPECT_EQ(replacesOf(first), 0);
    EXPECT_EQ(first.value(QStringLiteral("app")).toString(), QStringLiteral("Pellora"));
    EXPECT_EQ(first.value(QStringLiteral("icon")).toString(), QStringLiteral("dialog-warning"));
    EXPECT_EQ(first.value(QStringLiteral("body")).toString(), QStringLiteral("body of first"));
    // The protocol sends actions as one flat list in which key and label alternate, so the two
    // pairs from notice() arrive as four strings.
    EXPECT_EQ(first.value(QStringLiteral("actions")).toArray(),
              (QJsonArray{QStringLiteral("default"), QStringLiteral("Open"),
                          QStringLiteral("settings"), QStringLiteral("Open settings")}));
    const QJsonObject hints = first.value(QStringLiteral("hints")).toObject();
    EXPECT_EQ(hints.value(QStringLiteral("desktop-entry")).toString(),
              QStringLiteral("de.brisel.pellora.preferences"));
    // 2 is the protocol's number for critical urgency, which is what notice() asks for.
    EXPECT_EQ(hints.value(QStringLiteral("urgency")).toInt(), 2);

    // Another kind stands beside it; the same kind takes its place, under its id.
    EXPECT_EQ(replacesOf(calls[1]), 0);
    EXPECT_NE(idOf(calls[1]), idOf(first));
    EXPECT_EQ(summaryOf(calls[2]), QStringLiteral("second"));
    // The third call names the first notice's id as the one to replace, and the server answers
    // with that same id. A notifier that kept one id for all kinds would send the id of "other
    // kind" here.
    EXPECT_EQ(replacesOf(calls[2]), idOf(first));
    EXPECT_EQ(idOf(calls[2]), idOf(first));
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
}

TEST_F(DesktopNotifierTest, AWithdrawnNoticeIsClosedAndTheNextOneIsNew) {
    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.running());
    const auto notifier = makeNotifier();

    notifier->withdraw(QStringLiteral("key"));  // nothing shown: nothing to close
    notifier->show(QStringLiteral("key"), notice(QStringLiteral("shown")));
    ASSERT_TRUE(server.waitForCalls(QStringLiteral("Notify"), 1, 5000));
    notifier->withdraw(QStringLiteral("key"));
    ASSERT_TRUE(server.waitForCalls(QStringLiteral("CloseNotification"), 1, 5000));
    // The id was given up with the first close, so this second withdraw has nothing to send. The
    // count of three calls below would be four if it did.
    notifier->withdraw(QStringLiteral("key"));
    notifier->show(QStringLiteral("key"), notice(QStringLiteral("again")));
    ASSERT_TRUE(server.waitForCalls(QStringLiteral("Notify"), 2, 5000));

    // Without a method name the list holds the calls of both methods in order of arrival: Notify,
    // CloseNotification, Notify. So calls[1] is the close, and its id must be the one the first
    // Notify was given.
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(idOf(calls[1]), idOf(calls[0]));
    // After a withdrawal the kind starts afresh: the old id is not offered for replacement, and
    // the server gives out a new one.
    EXPECT_EQ(replacesOf(calls[2]), 0);
    EXPECT_NE(idOf(calls[2]), idOf(calls[0]));
}

TEST_F(DesktopNotifierTest, ANoticeTheUserClosedIsShownAnewNotReplaced) {
    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.running());
    const auto notifier = makeNotifier();

    notifier->show(QStringLiteral("key"), notice(QStringLiteral("shown")));
    ASSERT_TRUE(server.waitForCalls(QStringLiteral("Notify"), 1, 5000));
    // The server chooses the id, so the test has to read it from the record before it can dismiss
    // that notice.
    const int id = idOf(server.calls(QStringLiteral("Notify"))[0]);
    server.dismiss(static_cast<uint>(id));
    // The signal saying so comes in on the event loop.
    QTest::qWait(200);
    notifier->show(QStringLiteral("key"), notice(QStringLiteral("shown again")));
    ASSERT_TRUE(server.waitForCalls(QStringLiteral("Notify"), 2, 5000));
    // Had the notifier missed the closing signal, it would still send the old id here instead of
    // 0.
    EXPECT_EQ(replacesOf(server.calls(QStringLiteral("Notify"))[1]), 0);
}

TEST_F(DesktopNotifierTest, WhileTheServerHasNotAnsweredOnlyTheLatestNoticeWaits) {
    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.running());
    const auto notifier = makeNotifier();

    // From here on the server records calls but holds back its answers until answer() is called.
    // Without an answer the notifier does not know the id of what it has shown.
    server.hang();
    QElapsedTimer elapsed;
    elapsed.start();
    // "one" goes out at once. "two" and "three" come while its id is still unknown, so they cannot
    // replace it yet; they wait, and "three" takes the place of "two".
    notifier->show(QStringLiteral("key"), notice(QStringLiteral("one")));
    notifier->show(QStringLiteral("key"), notice(QStringLiteral("two")));
    notifier->show(QStringLiteral("key"), notice(QStringLiteral("three")));
    // Another kind is not held up by the first, so this is the second Notify. Its withdrawal comes
    // before there is an id to close and has to be remembered until the answer.
    notifier->show(QStringLiteral("gone"), notice(QStringLiteral("withdrawn before answered")));
    notifier->withdraw(QStringLiteral("gone"));
    // Nothing waited for the server, which would have taken until the answer's time limit.
    EXPECT_LT(elapsed.elapsed(), platform::DBusDesktopNotifier::kAnswerTimeout.count());
    ASSERT_TRUE(server.waitForCalls(QStringLiteral("Notify"), 2, 5000));
    // Gives a third Notify 300 ms to turn up; it must not come before the server has answered.
    EXPECT_FALSE(server.waitForCalls(QStringLiteral("Notify"), 3, 300));

    server.answer();
    ASSERT_TRUE(server.waitForCalls(QStringLiteral("Notify"), 3, 5000));
    ASSERT_TRUE(server.waitForCalls(QStringLiteral("CloseNotification"), 1, 5000));
    // The answers set free what was waiting. The calls are then "one", "withdrawn before answered"
    // and "three", where "three" replaces the id given to "one" and the close carries the id of
    // the withdrawn notice. "two" never reaches the server.
    const auto notifies = server.calls(QStringLiteral("Notify"));
    EXPECT_EQ(summaryOf(notifies[0]), QStringLiteral("one"));
    EXPECT_EQ(summaryOf(notifies[1]), QStringLiteral("withdrawn before answered"));
    EXPECT_EQ(summaryOf(notifies[2]), QStringLiteral("three"));
    EXPECT_EQ(replacesOf(notifies[2]), idOf(notifies[0]));
    EXPECT_EQ(idOf(server.calls(QStringLiteral("CloseNotification"))[0]), idOf(notifies[1]));
    EXPECT_FALSE(server.waitForCalls(QStringLiteral("Notify"), 4, 300));
}

TEST_F(DesktopNotifierTest, AChosenActionReachesTheHandlerWithItsKind) {
    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.running());
    const auto notifier = makeNotifier();
    QStringList chosen;
    // Kind and action key are joined into one string, so a single comparison checks both of them
    // and the order in which they came.
    notifier->setActionHandler(
        [&chosen](const QString& kind, const QString& key) { chosen.append(kind + u'/' + key); });

    notifier->show(QStringLiteral("key"), notice(QStringLiteral("one")));
    notifier->show(QStringLiteral("link"), notice(QStringLiteral("two")));
    ASSERT_TRUE(server.waitForCalls(QStringLiteral("Notify"), 2, 5000));
    const auto notifies = server.calls(QStringLiteral("Notify"));
    // The notices are invoked in the reverse of the order they were shown in, so the right kinds
    // come out only if each id is matched to its own notice.
    server.invoke(static_cast<uint>(idOf(notifies[1])), QStringLiteral("settings"));
    server.invoke(999, QStringLiteral("settings"));  // not one of ours
    server.invoke(static_cast<uint>(idOf(notifies[0])), QStringLiteral("default"));

    // Two entries are enough to wait for: had the unknown id been passed on, its entry would stand
    // between the other two and the comparison below would fail.
    ASSERT_TRUE(waitFor([&chosen] { return chosen.size() >= 2; }));
    EXPECT_EQ(chosen,
              (QStringList{QStringLiteral("link/settings"), QStringLiteral("key/default")}));
}

TEST_F(DesktopNotifierTest, WithoutANotificationServerNothingWaitsAndOneLineSaysSo) {
    const auto notifier = makeNotifier();
    QElapsedTimer elapsed;
    elapsed.start();
    // Ten notices of two kinds, and then a withdrawal, are all asked for with no server on the
    // bus. None of these calls may block, and together they may log only one line.
    for (int i = 0; i < 5; ++i) {
        notifier->show(QStringLiteral("key"), notice(QStringLiteral("nobody sees this")));
        notifier->show(QStringLiteral("link"), notice(QStringLiteral("nor this")));
    }
    notifier->withdraw(QStringLiteral("link"));
    EXPECT_LT(elapsed.elapsed(), platform::DBusDesktopNotifier::kAnswerTimeout.count());
    ASSERT_TRUE(waitFor([this] { return !log.lines.isEmpty(); }));
    // Every answer is in.
    QTest::qWait(300);
    ASSERT_EQ(log.lines.size(), 1) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.lines[0].startsWith(
        QStringLiteral("No desktop notification server answers on the session bus")));

    // Once one runs, notices are shown again.
    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.running());
    // This is the same notifier that failed before, so an earlier failure must not keep it from
    // trying again.
    notifier->show(QStringLiteral("key"), notice(QStringLiteral("seen")));
    ASSERT_TRUE(server.waitForCalls(QStringLiteral("Notify"), 1, 5000));
    EXPECT_EQ(summaryOf(server.calls(QStringLiteral("Notify"))[0]), QStringLiteral("seen"));
}

}  // namespace
}  // namespace pellora::testing
