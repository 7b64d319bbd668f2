/*
 * Reads typed values out of a settings snapshot and works out the paths and defaults that go with
 * them. The readers leave the snapshot as it is, and each has its own answer for a missing key.
 * Nothing is kept between calls: the paths are built anew from the environment and the home folder
 * each time.
 */
#include "common/Settings.h"

#include "common/SettingsKeys.h"

#include <QDir>

#include <limits>

namespace pellora::settings {

int32_t readInt(const SettingsSnapshot& snapshot, const QString& key) {
    const auto it = snapshot.constFind(key);
    if (it == snapshot.constEnd()) {
        return 0;
    }
    const QVariant& value = *it;
    // A double is held to the nearest 32-bit limit before the cast, which is undefined beyond it.
    // Other types go through a 64-bit integer, where 4294967297 becomes 1 and a text without a
    // number becomes 0.
    if (value.typeId() == QMetaType::Double) {
        const double d = value.toDouble();
        if (d >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
            return std::numeric_limits<int32_t>::max();
        }
        if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
            return std::numeric_limits<int32_t>::min();
        }
        return static_cast<int32_t>(d);
    }
    // Wider integers keep their low 32 bits, as a 32-bit reading of a stored number does.
    return static_cast<int32_t>(static_cast<uint32_t>(value.toLongLong()));
}

// The fallback is for an absent key; a stored value that cannot be read as a number still gives 0.
int32_t readInt(const SettingsSnapshot& snapshot, const QString& key, int32_t fallback) {
    return snapshot.contains(key) ? readInt(snapshot, key) : fallback;
}

bool readBool(const SettingsSnapshot& snapshot, const QString& key, bool missing) {
    const auto it = snapshot.constFind(key);
    if (it == snapshot.constEnd()) {
        return missing;
    }
    const QVariant& value = *it;
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    // Text counts by its number: "1" is true, while "true" has no number and is false.
    if (value.typeId() == QMetaType::QString) {
        return value.toString().toDouble() != 0.0;
    }
    return value.toDouble() != 0.0;
}

std::optional<QString> readText(const SettingsSnapshot& snapshot, const QString& key) {
    const auto it = snapshot.constFind(key);
    // A value of another type is not converted but counts as absent.
    if (it == snapshot.constEnd() || it->typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return it->toString();
}

QString defaultScriptsLocation() {
    return QDir::homePath() + QLatin1Char('/') + keys::kSampleScriptsFolderName;
}

QString stateFolder() {
    // The base-directory rules ignore a relative path.
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || QDir::isRelativePath(state)) {
        state = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return state + QStringLiteral("/pellora");
}

QString sampleScriptsRecord() {
    return stateFolder() + QStringLiteral("/sample-scripts-provided");
}

std::optional<QString> commandSocketPath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || QDir::isRelativePath(runtime)) {
        return std::nullopt;
    }
    // Cleaning drops a trailing "/", so the path has no doubled separator.
    return QDir::cleanPath(runtime) + QStringLiteral("/pellora/commands");
}

bool acceptsLocalTcp(const SettingsSnapshot& snapshot) {
    return readBool(snapshot, keys::kBplAcceptLocalTcp, true);
}

SettingsSnapshot serviceDefaults() {
    // Keys not listed here, such as BPL_AcceptLocalTCP, get their default where they are read.
    return SettingsSnapshot{
        {keys::kBplPort, keys::kDefaultBplPort},
        {keys::kBplRunAtStart, false},
        {keys::kBplScriptsLocation, defaultScriptsLocation()},
        {keys::kBcvHost, keys::kDefaultBcvHost},
        {keys::kBcvPort, keys::kDefaultBcvPort},
        {keys::kBcvGatewayKey, QString()},
    };
}

}  // namespace pellora::settings
