#pragma once

// The words of the control channel between the pane and the service.

#include <QString>

namespace pellora::words {

inline const QString kNotificationName = QStringLiteral("de.brisel.pellora");
inline const QString kServerSender = QStringLiteral("de.brisel.pellora.server");
inline const QString kPaneSender = QStringLiteral("de.brisel.pellora.prefpane");
inline const QString kMessageKey = QStringLiteral("Message");
// Beside "Message" on the service's listener status messages while the listener cannot do
// all it should (its port held by another program) or after a start failed: why, as a plain
// English sentence. A reader that knows only "Message" ignores it.
inline const QString kReasonKey = QStringLiteral("Reason");
// The service's well-known name on the session bus: held while it runs, so watchers see it
// go whatever ended the service, and a second instance finds it taken.
inline const QString kServiceBusName = QStringLiteral("de.brisel.pellora.Server");

// Commands, pane to service.
inline const QString kStartListener = QStringLiteral("BPL_StartListener");
inline const QString kStopListener = QStringLiteral("BPL_StopListener");
inline const QString kUpdatePreferences = QStringLiteral("BPL_UpdatePreferences");
inline const QString kGetListenerStatus = QStringLiteral("BPL_GetListenerStatus");

// Status messages, service to pane.
inline const QString kListenerIsStarting = QStringLiteral("BPL_ListenerIsStarting");
inline const QString kListenerDidStart = QStringLiteral("BPL_ListenerDidStart");
inline const QString kListenerIsStopping = QStringLiteral("BPL_ListenerIsStopping");
inline const QString kListenerDidStop = QStringLiteral("BPL_ListenerDidStop");
inline const QString kBothStopped = QStringLiteral("BCVBPL_Stopped");
inline const QString kCorvaneConnecting = QStringLiteral("BCV_Connecting");
inline const QString kCorvaneConnected = QStringLiteral("BCV_Connected");
inline const QString kCorvaneAuthorized = QStringLiteral("BCV_Authorized");
inline const QString kCorvaneUnauthorized = QStringLiteral("BCV_Unauthorized");
inline const QString kCorvaneDisconnected = QStringLiteral("BCV_Disconnected");
inline const QString kCorvaneUnknown = QStringLiteral("BCV_Unknown");
// The service's last message when it ends in order (a stop by the service manager, logout):
// nobody answers from now on. Not a stop of the listener, so nothing that remembers the
// listener's state (BPL_RunAtStart) follows from it.
inline const QString kServerDidExit = QStringLiteral("BCVBPL_ServerDidExit");

}  // namespace pellora::words
