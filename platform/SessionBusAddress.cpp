/*
 * Works out the session bus address from the environment alone and connects to nothing. A set bus
 * variable decides the result by itself; the socket in the runtime folder is tried only when that
 * variable is unset or empty.
 */
#include "platform/SessionBusAddress.h"

#include <QFileInfo>

#include <sys/stat.h>

namespace pellora::platform {

namespace {

// D-Bus addresses carry values with every byte outside a small safe set written as %XX.
QString escapeAddressValue(const QByteArray& value) {
    QString escaped;
    for (const char byte : value) {
        // Where char is signed, a byte such as 0xC3 would be negative and print wrong hex digits.
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*') {
            escaped += QLatin1Char(byte);
        } else {
            // Two digits, padded with zero: a space (32) becomes %20, a tab (9) becomes %09.
            escaped += QStringLiteral("%%%1").arg(c, 2, 16, QLatin1Char('0'));
        }
    }
    return escaped;
}

}  // namespace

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
    // Shows that a socket is there, not that a bus answers on it.
    if (stat(socketPath.constData(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return std::nullopt;
    }
    return QStringLiteral("unix:path=") + escapeAddressValue(socketPath);
}

}  // namespace pellora::platform
