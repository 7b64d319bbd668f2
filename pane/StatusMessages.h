#pragma once

// What the service's status messages mean to the window: each word of the control channel,
// and the reason a failed start carries beside it, decoded into what the two status rows
// show and what the pane's record of the listener does next. No widgets: the table of the
// status display, on its own.

#include <QString>

#include <optional>

namespace pellora::pane {

// What the listener's row says.
enum class ListenerShown {
    Unknown,
    Starting,
    Running,
    Stopping,
    Stopped,
    StartFailed,        // stopped after a start that failed, with its reason
    ServiceStarting,    // the window asked the service manager for the service
    ServiceNotRunning,  // nobody answers
};

// What the link's row says.
enum class LinkShown {
    Unknown,
    Connecting,
    Connected,  // connected, the key not answered yet
    SignedIn,
    KeyNotAccepted,
    NotConnected,
};

// What the pane's record of the listener does after a message.
enum class FollowUp {
    None,
    Started,       // the listener runs
    Stopped,       // the listener stopped: saved with run-at-start off, editable again
    ServiceEnded,  // the service has gone; nothing is saved
};

struct StatusUpdate {
    std::optional<ListenerShown> listener;  // nothing: the row stays as it is
    std::optional<LinkShown> link;
    bool linkFirst = false;  // the link's row is set before the listener's
    FollowUp followUp = FollowUp::None;
    QString startFailure;  // why the listener could not start, when it could not
    // What keeps a starting or running listener from serving everyone (a port another program
    // holds for one family), while the service tries again.
    QString listenerHindrance;
};

// The meaning of one status message: its word (nothing when the message has none) and the
// text under "Reason". Every word the table does not know shows both rows as unknown.
StatusUpdate decodeStatus(const std::optional<QString>& word, const QString& reason);

// True for the words that answer a request to start or stop the listener.
bool isListenerWord(const QString& word);

}  // namespace pellora::pane
