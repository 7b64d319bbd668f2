#include "platform/linux/bus/SessionBusAddress.h"

#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace pellora::platform {

namespace {

// D-Bus addresses carry values with every byte outside a small safe set written as %XX.
QString escapeAddressValue(const QByteArray& value) {
    QString escaped;
    for (const char byte : value) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*') {
            escaped += QLatin1Char(byte);
        } else {
            escaped += QStringLiteral("%%%1").arg(c, 2, 16, QLatin1Char('0'));
        }
    }
    return escaped;
}

// The value of an address with its %XX escapes undone.
QByteArray unescapeAddressValue(const QString& value) {
    return QByteArray::fromPercentEncoding(value.toLatin1());
}

// Whether the file system keeps every other user away from the socket at `path`.
bool socketPathIsPrivate(const QByteArray& path) {
    char* resolved = realpath(path.constData(), nullptr);
    if (resolved == nullptr) {
        return false;
    }
    QByteArray current(resolved);
    free(resolved);
    const uid_t self = geteuid();
    bool isSocket = true;
    while (true) {
        struct stat info {};
        if (stat(current.constData(), &info) != 0) {
            return false;
        }
        // A socket needs write access to connect, a folder search access to pass; the group
        // bits also stand for the widest entry of an access control list.
        const mode_t othersMayUse = isSocket ? (S_IWGRP | S_IWOTH) : (S_IXGRP | S_IXOTH);
        if (info.st_uid == self && (info.st_mode & othersMayUse) == 0) {
            return true;
        }
        if (current == "/") {
            return false;
        }
        const qsizetype slash = current.lastIndexOf('/');
        current = slash <= 0 ? QByteArray("/") : current.left(slash);
        isSocket = false;
    }
}

}  // namespace

bool onlyOwnUserCanConnect(const QString& address) {
    const QStringList entries = address.split(u';', Qt::SkipEmptyParts);
    if (entries.isEmpty()) {
        return false;
    }
    for (const QString& entry : entries) {
        if (!entry.startsWith(QStringLiteral("unix:"))) {
            return false;
        }
        QByteArray path;
        for (const QString& pair : entry.mid(5).split(u',', Qt::SkipEmptyParts)) {
            const qsizetype equals = pair.indexOf(u'=');
            const QString key = pair.left(equals);
            if (key == QStringLiteral("path")) {
                path = unescapeAddressValue(pair.mid(equals + 1));
            } else if (key != QStringLiteral("guid")) {
                return false;  // abstract=, tmpdir=, dir=, runtime=: no path to check
            }
        }
        if (path.isEmpty() || !socketPathIsPrivate(path)) {
            return false;
        }
    }
    return true;
}

std::optional<QString> sessionBusAddress() {
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty()) {
        if (address.contains(QStringLiteral("autolaunch:"))) {
            return std::nullopt;
        }
        return address;
    }
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtimeDir.isEmpty()) {
        return std::nullopt;
    }
    const QByteArray socketPath = QFile::encodeName(runtimeDir + QStringLiteral("/bus"));
    struct stat info {};
    if (stat(socketPath.constData(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return std::nullopt;
    }
    return QStringLiteral("unix:path=") + escapeAddressValue(socketPath);
}

}  // namespace pellora::platform
