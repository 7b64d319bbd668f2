/*
 * Carries out one command by posting words to the service and turning the words that come back
 * into printed lines and an exit code. begin() registers the observer and posts the request,
 * received() judges each answer, and a single deadline timer decides what happens when answers
 * stay away. Start and stop end a settling time after the word that decides them; a status
 * request, which reload also uses, ends once both a listener and a link word have come. finish()
 * quits the run loop with the exit code, so the caller has to run that loop.
 */
#include "tools/ctl/ControlClient.h"

#include "common/ControlWords.h"

#include <QTime>

#include <utility>
#include <vector>

namespace pellora::ctl {

namespace {

// How long "watch" waits for the session bus to take its observation.
constexpr std::chrono::milliseconds kBusAnswerTimeout{1000};

// What a message counts as when received() judges it: Listener and Link each answer half of a
// status request, Exit ends the command, and Other is only printed.
enum class Kind { Listener, Link, Exit, Other };

struct Description {
    Kind kind;
    QString text;
};

Description describe(const QString& word) {
    // Built at the first call and then searched from the top. kBothStopped speaks of the link too
    // but counts as a listener word, so a status request that receives it still waits for a link
    // word.
    static const std::vector<std::pair<QString, Description>> table = {
        {words::kListenerIsStarting, {Kind::Listener, QStringLiteral("Listener: starting")}},
        {words::kListenerDidStart, {Kind::Listener, QStringLiteral("Listener: started")}},
        {words::kListenerIsStopping, {Kind::Listener, QStringLiteral("Listener: stopping")}},
        {words::kListenerDidStop, {Kind::Listener, QStringLiteral("Listener: stopped")}},
        {words::kBothStopped,
         {Kind::Listener, QStringLiteral("Listener: offline (stopped, Corvane link down)")}},
        {words::kCorvaneConnecting, {Kind::Link, QStringLiteral("Corvane link: connecting")}},
        {words::kCorvaneConnected, {Kind::Link, QStringLiteral("Corvane link: connected")}},
        {words::kCorvaneAuthorized, {Kind::Link, QStringLiteral("Corvane link: authorized")}},
        {words::kCorvaneUnauthorized,
         {Kind::Link, QStringLiteral("Corvane link: unauthorized (gateway key refused)")}},
        {words::kCorvaneDisconnected, {Kind::Link, QStringLiteral("Corvane link: disconnected")}},
        {words::kCorvaneUnknown, {Kind::Link, QStringLiteral("Corvane link: unknown")}},
        {words::kServerDidExit,
         {Kind::Exit, QStringLiteral("pellora-server has ended (listener and Corvane link down)")}},
    };
    for (const auto& [known, description] : table) {
        if (word == known) {
            return description;
        }
    }
    return {Kind::Other, QStringLiteral("Unknown status message: \"%1\"").arg(word)};
}

}  // namespace

QString describeMessage(const QString& word) {
    return describe(word).text;
}

ControlClient::ControlClient(platform::RunLoop& runLoop, platform::NotificationCenter& center,
                             Print printLine, Print printError)
    : runLoop_(runLoop),
      center_(center),
      printLine_(std::move(printLine)),
      printError_(std::move(printError)) {}

void ControlClient::begin(Command command) {
    command_ = command;
    // The observer must be in place before anything is posted, or a quick answer would be lost.
    serverMessages_ = center_.addObserver(
        words::kServerSender, [this](const platform::Notification& note) { received(note); });
    switch (command) {
        case Command::Status:
            askForStatus();
            break;
        case Command::Start:
        case Command::Stop:
            post(command == Command::Start ? words::kStartListener : words::kStopListener);
            // When this runs out there are two cases. Without any listener word the command turns
            // into a status request with a fresh deadline, so the whole wait can reach twice
            // kAnswerTimeout. With one, say "Listener: starting", the change began but did not
            // end, and the exit code is 1.
            startDeadline(kAnswerTimeout, [this] {
                if (!sawListenerAnswer_) {
                    // The service stays silent when the listener already is where it was
                    // asked to go.
                    printLine_(QStringLiteral("pellora-server reported no change; its status:"));
                    askForStatus();
                    return;
                }
                printError_(QStringLiteral("pellora-ctl: pellora-server did not finish the "
                                           "change within %1 s.")
                                .arg(kAnswerTimeout.count()));
                finish(1);
            });
            break;
        case Command::Reload:
            // The status request that follows shows that the service took the reload; it
            // also keeps this connection open while the service checks who posted.
            post(words::kUpdatePreferences);
            printLine_(QStringLiteral("Asked pellora-server to reload its settings; its status:"));
            askForStatus();
            break;
        case Command::Watch:
            // Watching posts nothing that could go unanswered, so without this check a dead bus
            // would look like a silent service.
            if (!center_.flush(kBusAnswerTimeout)) {
                printError_(QStringLiteral("pellora-ctl: the session bus does not answer."));
                finish(1);
                return;
            }
            // This goes through printError_ so that printLine_ carries nothing but the messages
            // themselves.
            printError_(QStringLiteral("Watching pellora-server's status messages; Ctrl-C ends."));
            break;
    }
}

// Requests and answers share one notification name; the sender tells them apart, and the observer
// listens to the server's alone.
void ControlClient::post(const QString& word) {
    center_.post(platform::Notification{
        words::kNotificationName,
        words::kPaneSender,
        {{words::kMessageKey, word}},
    });
}

// Clears both halves first, so that words which came before the request do not count as its
// answer. The new deadline replaces the one that may still be running for a start or stop.
void ControlClient::askForStatus() {
    askingForStatus_ = true;
    sawListener_ = false;
    sawLink_ = false;
    post(words::kGetListenerStatus);
    startDeadline(kAnswerTimeout, [this] {
        printError_(sawListener_ || sawLink_
                        ? QStringLiteral("pellora-ctl: pellora-server answered only in part "
                                         "within %1 s.")
                              .arg(kAnswerTimeout.count())
                        : QStringLiteral("pellora-ctl: pellora-server did not answer within "
                                         "%1 s; is it running?")
                              .arg(kAnswerTimeout.count()));
        finish(1);
    });
}

void ControlClient::received(const platform::Notification& notification) {
    // Notifications may still arrive between finish() and the end of the run loop; they must not
    // print or change the outcome.
    if (finished_ || notification.name != words::kNotificationName) {
        return;
    }
    const QString word = notification.userInfo.value(words::kMessageKey);
    const Description description = describe(word);
    // Why the listener cannot do all it should, or why its start failed, on a line of its own.
    const auto reason = notification.userInfo.constFind(words::kReasonKey);
    const bool hasReason = reason != notification.userInfo.constEnd();
    if (command_ == Command::Watch) {
        printLine_(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")) +
                   QStringLiteral("  ") + description.text);
        // The 14 spaces match the time's 12 characters and the two blanks after it, so the reason
        // stands under the text.
        if (hasReason) {
            printLine_(QStringLiteral("              ") + *reason);
        }
        // Watching returns before the exit check, so it goes on when the service ends and shows
        // the next one's messages too.
        return;
    }
    printLine_(description.text);
    if (hasReason) {
        printLine_(QStringLiteral("  ") + *reason);
    }
    // A stop still waiting for its answer ends with 0. A start, a status request, a reload, and a
    // stop that has already fallen back to asking for the status end with 1.
    if (description.kind == Kind::Exit) {
        // Nobody answers any more; a stop has what it asked for.
        finish(command_ == Command::Stop && !askingForStatus_ ? 0 : 1);
        return;
    }
    // Only the listener's words answer a start or a stop: a link message (the keepalive
    // tick's "BCV_Disconnected") may come at any moment.
    sawListenerAnswer_ = sawListenerAnswer_ || description.kind == Kind::Listener;
    // One word of each kind is enough, in either order, and repeats add nothing. What the words
    // say does not matter: a stopped listener with a disconnected link still gives 0. A start or
    // stop that fell back to the status ends here as well.
    if (askingForStatus_) {
        sawListener_ = sawListener_ || description.kind == Kind::Listener;
        sawLink_ = sawLink_ || description.kind == Kind::Link;
        if (sawListener_ && sawLink_) {
            finish(0);
        }
        return;
    }
    // The verdict waits for kSettleTime so that messages close behind are still printed, and a
    // later word can overturn it: a start that reports "starting" with a reason is heading for 1,
    // but a "started" within that time replaces the timer and gives 0.
    if (command_ == Command::Start && word == words::kListenerDidStart) {
        startDeadline(kSettleTime, [this] { finish(0); });
    } else if (command_ == Command::Start && word == words::kListenerIsStarting && hasReason) {
        // The port is held by another program: the service keeps trying, but not now.
        printError_(
            QStringLiteral("pellora-ctl: the listener is not listening yet; the service tries "
                           "again by itself."));
        startDeadline(kSettleTime, [this] { finish(1); });
    } else if (command_ == Command::Start && word == words::kListenerDidStop) {
        printError_(hasReason ? QStringLiteral("pellora-ctl: the listener could not be started.")
                              : QStringLiteral("pellora-ctl: the listener could not be started; "
                                               "the service's log tells why."));
        startDeadline(kSettleTime, [this] { finish(1); });
    } else if (command_ == Command::Stop && word == words::kListenerDidStop) {
        startDeadline(kSettleTime, [this] { finish(0); });
    }
}

// Keeps at most one deadline pending: the old timer is cancelled first, as it could otherwise end
// the command with an outdated exit code.
void ControlClient::startDeadline(platform::Duration length, std::function<void()> onExpiry) {
    if (deadline_) {
        deadline_->invalidate();
    }
    deadline_ = runLoop_.scheduleTimer(
        length, [onExpiry = std::move(onExpiry)](platform::Timer&) { onExpiry(); }, QVariant(),
        false);
}

// Cancelling the deadline keeps a pending expiry from calling this again with another code.
void ControlClient::finish(int exitCode) {
    finished_ = true;
    if (deadline_) {
        deadline_->invalidate();
    }
    runLoop_.quit(exitCode);
}

}  // namespace pellora::ctl
