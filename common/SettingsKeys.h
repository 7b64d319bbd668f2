#pragma once

// Names of the settings domain, its keys and the gateway key's credential entry.

#include <QString>

namespace pellora::keys {

inline const QString kDomainName = QStringLiteral("de.brisel.pellora.prefpane");

inline const QString kBplPort = QStringLiteral("BPL_Port");
inline const QString kBplRunAtStart = QStringLiteral("BPL_RunAtStart");
inline const QString kBplScriptsLocation = QStringLiteral("BPL_ScriptsLocation");
inline const QString kBplPrefPaneLocked = QStringLiteral("BPL_PrefPaneLocked");
// Whether programs of this computer may send commands over TCP (BPL_Port) too; without, they
// use the command socket only. A boolean; absent reads as true.
inline const QString kBplAcceptLocalTcp = QStringLiteral("BPL_AcceptLocalTCP");
inline const QString kBcvHost = QStringLiteral("BCV_Host");
inline const QString kBcvPort = QStringLiteral("BCV_Port");
inline const QString kBcvGatewayKey = QStringLiteral("BCV_GatewayKey");
// Whether a script that fails is told on the desktop; off unless set.
inline const QString kBplNotifyScriptFailures = QStringLiteral("BPL_NotifyScriptFailures");
// The limits a storm of commands cannot pass, each missing key reading as its default (as
// before the limits): the most runs of one script at once (0: any number), the most commands
// for a script that wait for their turn meanwhile (more are refused), and the seconds a run
// may take before it is stopped (0: no limit).
inline const QString kBplMaxRunsPerScript = QStringLiteral("BPL_MaxRunsPerScript");
inline const QString kBplMaxQueuedPerScript = QStringLiteral("BPL_MaxQueuedPerScript");
inline const QString kBplRunTimeLimit = QStringLiteral("BPL_RunTimeLimit");

// The credential entry that holds the gateway key at rest.
inline const QString kCredentialService = kDomainName;
inline const QString kCredentialAccount = kBcvGatewayKey;

inline constexpr int kDefaultBplPort = 7016;
inline constexpr int kDefaultBcvPort = 7003;
inline constexpr int kDefaultMaxRunsPerScript = 0;
inline constexpr int kDefaultMaxQueuedPerScript = 100;
inline constexpr int kDefaultRunTimeLimit = 0;
// The Corvane's factory address on the home network.
inline const QString kDefaultBcvHost = QStringLiteral("192.168.1.200");
inline const QString kSampleScriptsFolderName = QStringLiteral("Brisel Sample Scripts");

}  // namespace pellora::keys
