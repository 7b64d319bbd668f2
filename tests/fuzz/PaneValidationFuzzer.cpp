// The pane's entry checks, held to properties rather than to a second copy of their code:
// integers round-trip through their decimal text and clamp at the 32-bit limits, what follows
// the digits never counts, trimming is idempotent and takes only white space, and dotted
// quads built from known numbers pass or fail exactly by those numbers.

#include "pane/Validation.h"

#include <QStringList>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

using namespace pellora::pane;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The white space of the documented rule: the tab and the Unicode space separators.
bool documentedWhiteSpace(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

bool hasAsciiDigit(const QString& text) {
    for (const QChar c : text) {
        if (c >= u'0' && c <= u'9') {
            return true;
        }
    }
    return false;
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    uint32_t word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = (value << 8) | byte();
        }
        return value;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

void checkIntegers(const QString& text, Input& input) {
    const int32_t reading = readInteger(text);
    // Only the digits count: nothing after a non-digit changes the reading, and a text
    // without digits reads as 0.
    require(readInteger(text + QStringLiteral("x") + text) == reading);
    require(readInteger(text + QStringLiteral(".5e3")) == reading);
    if (!hasAsciiDigit(text)) {
        require(reading == 0);
    }
    // Leading white space is skipped.
    require(readInteger(QStringLiteral("\t \u3000") + text) == reading);

    // Every 32-bit value round-trips through its decimal text, with a sign, leading zeros and
    // a tail of other characters.
    const auto number = static_cast<int32_t>(input.word());
    require(readInteger(QString::number(number)) == number);
    const QString magnitudeText = QString::number(number < 0 ? -int64_t{number} : number);
    require(readInteger((number < 0 ? QStringLiteral(" -000") : QStringLiteral(" 000")) +
                        magnitudeText + QStringLiteral("px")) == number);
    if (number >= 0) {
        require(readInteger(u'+' + QString::number(number)) == number);
        require(readInteger(u'-' + QString::number(number)) == -number);
    }

    // Beyond the range the reading is the nearest limit.
    QString digits;
    const int count = 1 + input.byte() % 30;
    for (int i = 0; i < count; ++i) {
        digits += QChar(u'0' + input.byte() % 10);
    }
    bool fits = false;
    const qulonglong magnitude = digits.toULongLong(&fits);
    const bool beyondPositive = !fits || magnitude > static_cast<qulonglong>(kMax);
    const bool beyondNegative = !fits || magnitude > static_cast<qulonglong>(kMax) + 1;
    require(readInteger(digits) == (beyondPositive ? kMax : static_cast<int32_t>(magnitude)));
    require(readInteger(u'-' + digits) ==
            (beyondNegative ? kMin : static_cast<int32_t>(-static_cast<int64_t>(magnitude))));
}

void checkTrim(const QString& text) {
    const QString trimmed = trimString(text);
    require(trimString(trimmed) == trimmed);
    require(text.contains(trimmed));
    require(trimmed.isEmpty() ||
            (!documentedWhiteSpace(trimmed.front()) && !documentedWhiteSpace(trimmed.back())));
    require(trimString(QStringLiteral("\t\u00a0 ") + text + QStringLiteral(" \u2003\t")) ==
            trimmed);
    // Only white space goes.
    const qsizetype at = trimmed.isEmpty() ? text.size() : text.indexOf(trimmed);
    for (const QChar c : text.left(at) + text.mid(at + trimmed.size())) {
        require(documentedWhiteSpace(c));
    }
}

// A dotted quad from four known numbers, each maybe with leading zeros, maybe with white
// space around the whole.
void checkBuiltHosts(Input& input) {
    QStringList parts;
    QStringList plain;
    bool allBelow255 = true;
    bool allUpTo255 = true;
    for (int i = 0; i < 4; ++i) {
        // Mostly bytes, sometimes just beyond a byte.
        const int value = (input.byte() & 1) != 0 ? input.byte() : 200 + input.byte() % 100;
        const int zeros = input.byte() % 3;
        parts.append(QString(zeros, u'0') + QString::number(value));
        plain.append(QString::number(value));
        allBelow255 = allBelow255 && value <= 254;
        allUpTo255 = allUpTo255 && value <= 255;
    }
    const QString quad = parts.join(u'.');
    const QString padded = QStringLiteral("  ") + quad + QStringLiteral("\t");
    const bool fitsLength = quad.size() >= 7 && quad.size() <= 15;
    // The first number decides whether the quad names one computer.
    const int first = plain.first().toInt();
    const bool unicast = first != 0 && first < 224;
    require(pellora::entry::isDottedQuad(quad) == (allBelow255 && fitsLength));
    require(isCanonical(QVariant(quad)) == (allBelow255 && fitsLength && unicast));
    require(isCanonical(QVariant(padded)) == (allBelow255 && fitsLength && unicast));
    if (pellora::entry::isDottedQuad(padded)) {
        require(pellora::entry::canonicalHost(padded) == plain.join(u'.'));
    }
    require(ipAddressIsProper(quad) == allUpTo255);
    require(ipAddressIsProper(quad + QStringLiteral(".7")) == allUpTo255);
    require(!ipAddressIsProper(parts.mid(0, 3).join(u'.')));
    require(!ipAddressIsProper(parts.mid(0, 3).join(u'.') + QStringLiteral(".256")));
    require(!isCanonical(QVariant(quad + QStringLiteral(".1"))));
}

void checkAnyHost(const QString& text) {
    const QString canonical = pellora::entry::canonicalHost(text);
    if (!pellora::entry::isDottedQuad(text)) {
        require(canonical == text);
        require(!isCanonical(QVariant(text)));
        return;
    }
    // A quad is valid exactly when its canonical text names one computer.
    require(isCanonical(QVariant(text)) == !pellora::entry::isNonUnicastAddress(canonical));
    // A dotted quad becomes a plain decimal quad of parts up to 254, which stays as it is and
    // passes the full check too.
    const QString trimmed = trimString(text);
    require(trimmed.size() >= 7 && trimmed.size() <= 15 && trimmed.count(u'.') == 3);
    require(isCanonical(QVariant(canonical)) == isCanonical(QVariant(text)));
    require(pellora::entry::canonicalHost(canonical) == canonical);
    require(ipAddressIsProper(canonical));
    const QStringList parts = canonical.split(u'.');
    require(parts.size() == 4);
    for (const QString& part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        require(ok && part == QString::number(value) && value >= 0 && value <= 254);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // UTF-8 when it decodes, so that the Unicode space separators are reached too.
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    Input input(data, size);
    checkIntegers(text, input);
    checkTrim(text);
    checkBuiltHosts(input);
    checkAnyHost(text);

    const auto port = static_cast<int32_t>(input.word());
    require(isCanonical(QVariant(port)) == (port >= 0 && port <= 65535));
    require(portIsProper(port) == (port >= 0 && port <= 65535));
    require(!isCanonical(QVariant()));
    return 0;
}
