/*
 * Translates one word of the service into changes for the two status rows and a follow-up for the
 * caller, keeping no state between messages. decodeStatus fills only the fields a word concerns,
 * so a word about the link leaves the listener's row alone.
 */
#include "pane/StatusMessages.h"

#include "common/ControlWords.h"

namespace pellora::pane {

StatusUpdate decodeStatus(const std::optional<QString>& word, const QString& reason) {
    StatusUpdate update;
    const QString w = word.value_or(QString());
    // Each test checks `word` too, so a message without one reaches the last branch.
    if (word && w == words::kListenerIsStarting) {
        update.listener = ListenerShown::Starting;
        update.listenerHindrance = reason;
    } else if (word && w == words::kListenerDidStart) {
        update.listener = ListenerShown::Running;
        update.followUp = FollowUp::Started;
        update.listenerHindrance = reason;
    } else if (word && w == words::kListenerIsStopping) {
        update.listener = ListenerShown::Stopping;
    } else if (word && w == words::kListenerDidStop) {
        // One word reports both endings: without a reason the listener simply stopped, with one
        // its start failed. The follow-up is the same.
        update.listener = reason.isEmpty() ? ListenerShown::Stopped : ListenerShown::StartFailed;
        update.followUp = FollowUp::Stopped;
        update.startFailure = reason;
    } else if (word && w == words::kCorvaneConnecting) {
        update.link = LinkShown::Connecting;
    } else if (word && w == words::kCorvaneConnected) {
        update.link = LinkShown::Connected;
    } else if (word && w == words::kCorvaneAuthorized) {
        update.link = LinkShown::SignedIn;
    } else if (word && w == words::kCorvaneUnauthorized) {
        update.link = LinkShown::KeyNotAccepted;
    } else if (word && w == words::kCorvaneDisconnected) {
        update.link = LinkShown::NotConnected;
    } else if (word && w == words::kBothStopped) {
        update.listener = ListenerShown::Stopped;
        update.link = LinkShown::NotConnected;
        update.followUp = FollowUp::Stopped;
    } else if (word && w == words::kServerDidExit) {
        update.listener = ListenerShown::ServiceNotRunning;
        update.link = LinkShown::NotConnected;
        update.followUp = FollowUp::ServiceEnded;
    } else {
        // Set explicitly, since an unset field would leave the old state showing.
        update.listener = ListenerShown::Unknown;
        update.link = LinkShown::Unknown;
        update.linkFirst = true;
    }
    return update;
}

// Leaves out kServerDidExit, although decodeStatus changes the listener's row for it.
bool isListenerWord(const QString& word) {
    return word == words::kListenerIsStarting || word == words::kListenerDidStart ||
           word == words::kListenerIsStopping || word == words::kListenerDidStop ||
           word == words::kBothStopped;
}

}  // namespace pellora::pane
