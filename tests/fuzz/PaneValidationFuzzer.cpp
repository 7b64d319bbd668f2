// The pane's entry checks on any text: the integer reading matches a strtol-like reference
// with clamping, and the live and full host rules match a plain reading of their rules.

#include "pane/Validation.h"

#include <QStringList>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

using namespace pellora::pane;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool referenceWhiteSpace(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// Leading white space, an optional sign, decimal digits; clamped to the 32-bit range.
int32_t referenceInteger(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && referenceWhiteSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    int64_t value = 0;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
        value = value * 10 + (text[i].unicode() - u'0');
        if (value > int64_t{1} << 40) {
            value = int64_t{1} << 40;  // far beyond the range; only the clamp matters now
        }
        ++i;
    }
    if (negative) {
        value = -value;
    }
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

QString referenceTrim(const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && referenceWhiteSpace(text[first])) {
        ++first;
    }
    while (last > first && referenceWhiteSpace(text[last - 1])) {
        --last;
    }
    return text.mid(first, last - first);
}

bool referenceLiveHost(const QString& text) {
    const QString trimmed = referenceTrim(text);
    if (trimmed.size() < 7 || trimmed.size() > 15) {
        return false;
    }
    const QStringList parts = trimmed.split(u'.');
    if (parts.size() != 4) {
        return false;
    }
    for (const QString& part : parts) {
        if (referenceTrim(part).isEmpty() || !isNumeric(part) ||
            static_cast<uint32_t>(referenceInteger(part)) > 254) {
            return false;
        }
    }
    return true;
}

bool referenceFullHost(const QString& text) {
    if (referenceTrim(text).isEmpty()) {
        return false;
    }
    const QStringList parts = text.split(u'.');
    if (parts.size() < 4) {
        return false;
    }
    for (const QString& part : parts) {
        if (part.isEmpty() || !isNumeric(part) ||
            static_cast<uint32_t>(referenceInteger(part)) > 255) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // UTF-8 when it decodes, so that the Unicode space separators are reached too.
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const int32_t reading = readInteger(text);
    require(reading == referenceInteger(text));
    require(trimString(text) == referenceTrim(text));
    require(isCanonical(QVariant(text)) == referenceLiveHost(text));
    require(ipAddressIsProper(text) == referenceFullHost(text));
    require(isCanonical(QVariant(reading)) == (static_cast<uint32_t>(reading) < 65536));
    require(portIsProper(reading) == (static_cast<uint32_t>(reading) < 65536));
    require(!isCanonical(QVariant()));
    // The canonical address: valid texts become plain decimal quads that stay as they are;
    // every other text is left unchanged.
    const QString canonical = pellora::entry::canonicalHost(text);
    if (isCanonical(QVariant(text))) {
        require(isCanonical(QVariant(canonical)));
        require(pellora::entry::canonicalHost(canonical) == canonical);
        for (const QString& part : canonical.split(u'.')) {
            require(part == QString::number(part.toInt()));
        }
    } else {
        require(canonical == text);
    }
    return 0;
}
