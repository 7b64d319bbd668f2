/*
 * Keeps settings domains as JSON files, one file per domain name in a single directory. Reading
 * passes through a chain of checks (present, regular, within the size limit, valid JSON with an
 * object at the top), and failing one gives no domain; the failures other than a plainly absent
 * file are also logged. Writing goes through a temporary file that takes the target's place at
 * commit, so an error on the way leaves the earlier settings as they were. Writing and removing
 * report errors through the returned Status instead of the log.
 */
#include "platform/posix/JsonDomainStore.h"

#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace pellora::platform {

namespace {

// Only the value types a settings domain holds survive the round trip: integers stay
// integers, booleans booleans, texts texts.
QVariant fromJson(const QJsonValue& value) {
    // JSON has a single number type, so the kind is recovered from the value: 3 and 3.0 both come
    // back as the integer 3, while 2.5 stays a double.
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Whole numbers within 64 bits become integers; anything else stays a double.
        constexpr double kTwoTo63 = 9223372036854775808.0;
        // The upper bound is exclusive because 2^63 is exact as a double but one more than the
        // largest qint64, and casting it would be undefined. The lower bound, -2^63, does fit.
        if (std::trunc(d) == d && d >= -kTwoTo63 && d < kTwoTo63) {
            return QVariant::fromValue(static_cast<qint64>(d));
        }
        return d;
    }
    return value.toVariant();
}

// A settings domain is a few hundred bytes; anything far larger is not one.
constexpr qint64 kLargestSettingsFile = 1024 * 1024;

// Opens a regular file for reading without ever blocking: a FIFO or a device in the file's
// place would otherwise hold the thread until someone writes to it.
bool openRegularFile(QFile& file, QString& reason) {
    const int fd = ::open(QFile::encodeName(file.fileName()).constData(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        reason = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // The open descriptor is examined, not the path, so the file checked is the file that gets
    // read even if the path is replaced meanwhile. When fstat fails, the zeroed status falls into
    // the "not a regular file" text.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        reason = S_ISDIR(status.st_mode) ? QStringLiteral("it is a directory")
                                         : QStringLiteral("it is not a regular file");
        ::close(fd);
        return false;
    }
    if (status.st_size > kLargestSettingsFile) {
        reason = QStringLiteral("it is larger than %1 bytes").arg(kLargestSettingsFile);
        ::close(fd);
        return false;
    }
    // On success the QFile owns the descriptor and closes it. On failure it is still ours, hence
    // the explicit close below.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        reason = file.errorString();
        ::close(fd);
        return false;
    }
    return true;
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
    // For a symbolic link exists() looks at the target, so a dangling link needs the second test.
    // It goes on to the open, whose failure is logged, instead of passing for a domain that was
    // never saved.
    if (!info.exists() && !info.isSymLink()) {
        return std::nullopt;
    }
    QFile file(path);
    QString reason;
    if (!openRegularFile(file, reason)) {
        log_.write(QStringLiteral("Cannot read settings file %1: %2").arg(path, reason));
        return std::nullopt;
    }
    // Bounded, also when the file grew after it was opened.
    const QByteArray contents = file.read(kLargestSettingsFile + 1);
    // One byte beyond the limit was requested: 1048576 bytes are accepted, and getting 1048577
    // shows that the file is too large.
    if (contents.size() > kLargestSettingsFile) {
        log_.write(QStringLiteral("Cannot read settings file %1: it is larger than %2 bytes")
                       .arg(path)
                       .arg(kLargestSettingsFile));
        return std::nullopt;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(contents, &parseError);
    // An array at the top level parses without an error, so the object test is needed as well. An
    // empty file is a parse error and ends here too.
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
    // A domain without a file counts as removed, so removing twice succeeds.
    if (!file.exists() || file.remove()) {
        return Status::success();
    }
    return Status::failure(file.errorString());
}

Status JsonDomainStore::setPersistentDomain(const QString& name, const QVariantMap& domain) {
    if (!QDir().mkpath(directory_)) {
        return Status::failure(QStringLiteral("cannot create the folder %1").arg(directory_));
    }
    QSaveFile file(pathOf(name));
    if (!file.open(QIODevice::WriteOnly)) {
        return Status::failure(file.errorString());
    }
    // Set before the first byte is written, so the contents do not sit in a file with wider
    // permissions while it is being filled.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes =
        QJsonDocument(QJsonObject::fromVariantMap(domain)).toJson(QJsonDocument::Indented);
    // The error text is taken before cancelWriting, which could change it. Cancelling discards the
    // temporary file, and the earlier settings file stays in place.
    if (file.write(bytes) != bytes.size()) {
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
