#pragma once

// A settings snapshot and the reading rules both programs apply to it.

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>

namespace pellora {

using SettingsSnapshot = QVariantMap;

namespace settings {

// Integer keys read as signed 32-bit values; a missing key reads as 0.
int32_t readInt(const SettingsSnapshot& snapshot, const QString& key);
// The same, with `fallback` for a missing key.
int32_t readInt(const SettingsSnapshot& snapshot, const QString& key, int32_t fallback);
// Boolean keys read as true when the stored value is non-zero; a missing key reads as
// `missing` (false unless told).
bool readBool(const SettingsSnapshot& snapshot, const QString& key, bool missing = false);
// Text keys read as stored; a missing key reads as absent.
std::optional<QString> readText(const SettingsSnapshot& snapshot, const QString& key);

// The default scripts folder: the home folder followed by "/Brisel Sample Scripts".
QString defaultScriptsLocation();

// Pellora's folder of this user's state: "${XDG_STATE_HOME:-~/.local/state}/pellora".
QString stateFolder();

// The file that remembers that the sample scripts folder was provided to this user:
// "${XDG_STATE_HOME:-~/.local/state}/pellora/sample-scripts-provided".
QString sampleScriptsRecord();

// Where the service takes commands from this user's programs: the local socket
// "$XDG_RUNTIME_DIR/pellora/commands", in a folder only this user may enter. Absent when
// XDG_RUNTIME_DIR is not set (or not an absolute path): there is no private place for it
// then, and no other folder stands in.
std::optional<QString> commandSocketPath();

// Whether programs of this computer may send commands over TCP: BPL_AcceptLocalTCP, true
// when absent.
bool acceptsLocalTcp(const SettingsSnapshot& snapshot);

// The service's default set, used when the domain does not exist (six keys).
SettingsSnapshot serviceDefaults();

}  // namespace settings
}  // namespace pellora
