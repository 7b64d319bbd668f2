/*
 * Checks host and port entries, either as a loosely typed value or as text and number, without
 * changing them.
 */
#include "pane/Validation.h"

#include <QStringList>

namespace pellora::pane {

namespace {

// A bool counts as a number, so true is judged as port 1.
bool isNumber(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool isCanonical(const QVariant& value) {
    if (isNumber(value)) {
        return static_cast<uint32_t>(value.toLongLong()) < 65536;
    }
    if (value.typeId() == QMetaType::QString) {
        return entry::isHostAddress(value.toString());
    }
    return false;
}

bool ipAddressIsProper(const QString& text) {
    if (trimString(text).isEmpty()) {
        return false;
    }
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() < 4) {
        return false;
    }
    for (const QString& part : parts) {
        // The unsigned cast turns a negative reading into a huge one, so a single comparison
        // covers both ends.
        if (part.isEmpty() || !isNumeric(part) || static_cast<uint32_t>(readInteger(part)) > 255) {
            return false;
        }
    }
    return true;
}

bool portIsProper(int32_t port) {
    // -1 becomes 4294967295 and is refused; 0 passes.
    return static_cast<uint32_t>(port) < 65536;
}

}  // namespace pellora::pane
