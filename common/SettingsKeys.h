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

// The credential entry that holds the gateway key at rest.
inline const QString kCredentialService = kDomainName;
inline const QString kCredentialAccount = kBcvGatewayKey;

inline constexpr int kDefaultBplPort = 7016;
inline constexpr int kDefaultBcvPort = 7003;
// The Corvane's factory address on the home network.
inline const QString kDefaultBcvHost = QStringLiteral("192.168.1.200");
inline const QString kSampleScriptsFolderName = QStringLiteral("Brisel Sample Scripts");

}  // namespace pellora::keys
