/*
 * Keeps each settings domain as a JSON object in a file of its own, named after the domain, inside
 * one folder. Reading parses the whole file into a map and gives nothing when the file is missing,
 * unreadable or malformed; the last two are also logged. Writing replaces the whole file, so keys
 * left out of the new map are gone. No content is held between calls, so every read sees the file
 * as it is then.
 */
#include "platform/DomainStore.h"

#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cmath>

namespace pellora::platform {

namespace {

// Only the value types a settings domain holds survive the round trip: integers stay
// integers, booleans booleans, texts texts.
QVariant fromJson(const QJsonValue& value) {
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Whole numbers within 64 bits become integers; anything else stays a double.
        constexpr double kTwoTo63 = 9223372036854775808.0;
        // The lower bound is included and the upper is not, because -2^63 fits a qint64 and 2^63
        // does not; casting a value outside the range would be undefined. So 3.0 becomes the
        // integer 3, while 2.5 and 1e300 stay doubles.
        if (std::trunc(d) == d && d >= -kTwoTo63 && d < kTwoTo63) {
            return QVariant::fromValue(static_cast<qint64>(d));
        }
        return d;
    }
    return value.toVariant();
}

}  // namespace

JsonDomainStore::JsonDomainStore(QString directory, Log& log)
    : directory_(std::move(directory)), log_(log) {}

QString JsonDomainStore::userConfigDirectory() {
    const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
    // The base-directory rules ignore a relative XDG_CONFIG_HOME.
    if (!xdg.isEmpty() && xdg.startsWith('/')) {
        return QString::fromLocal8Bit(xdg);
    }
    return QDir::homePath() + QStringLiteral("/.config");
}

QString JsonDomainStore::pathOf(const QString& name) const {
    return directory_ + QLatin1Char('/') + name + QStringLiteral(".json");
}

std::optional<QVariantMap> JsonDomainStore::persistentDomain(const QString& name) {
    const QString path = pathOf(name);
    QFileInfo info(path);
    // exists() follows links, so a link whose target is gone counts as missing. The second test
    // sends such a link on to the open below, whose failure is logged.
    if (!info.exists() && !info.isSymLink()) {
        return std::nullopt;
    }
    QFile file(path);
    if (info.isDir() || !file.open(QIODevice::ReadOnly)) {
        log_.write(QStringLiteral("Cannot read settings file %1: %2")
                       .arg(path, info.isDir() ? QStringLiteral("it is a directory")
                                               : file.errorString()));
        return std::nullopt;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // An empty file is a parse error too. A file holding only [1] parses but is no object, so it
    // gets the second message.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        log_.write(QStringLiteral("Settings file %1 is malformed (%2); using the defaults.")
                       .arg(path, parseError.error != QJsonParseError::NoError
                                      ? parseError.errorString()
                                      : QStringLiteral("not a JSON object")));
        return std::nullopt;
    }
    QVariantMap domain;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        domain.insert(it.key(), fromJson(it.value()));
    }
    return domain;
}

Status JsonDomainStore::removePersistentDomain(const QString& name) {
    QFile file(pathOf(name));
    // A domain that has no file counts as removed, so removing twice succeeds.
    if (!file.exists() || file.remove()) {
        return Status::success();
    }
    return Status::failure(file.errorString());
}

Status JsonDomainStore::setPersistentDomain(const QString& name, const QVariantMap& domain) {
    if (!QDir().mkpath(directory_)) {
        return Status::failure(QStringLiteral("cannot create the folder %1").arg(directory_));
    }
    // The bytes go to a temporary file that takes the real name only at commit. Any return before
    // that leaves the former settings in place.
    QSaveFile file(pathOf(name));
    if (!file.open(QIODevice::WriteOnly)) {
        return Status::failure(file.errorString());
    }
    // Set before the content is written, so that it goes into a file meant for its owner alone.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes =
        QJsonDocument(QJsonObject::fromVariantMap(domain)).toJson(QJsonDocument::Indented);
    if (file.write(bytes) != bytes.size()) {
        // Taken first, because cancelWriting sets an error of its own.
        const QString error = file.errorString();
        file.cancelWriting();
        return Status::failure(error);
    }
    if (!file.commit()) {
        return Status::failure(file.errorString());
    }
    return Status::success();
}

}  // namespace pellora::platform
