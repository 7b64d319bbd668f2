/*
 * Reads addresses and numbers as a person types them, forgiving spaces, signs and leading zeros.
 * The small character tests carry everything else: isNumeric() judges a whole text, readInteger()
 * takes the number at its start, and isDottedQuad() uses both on each of four parts.
 * canonicalHost() then rewrites an accepted address in plain decimal, and isHostAddress() checks
 * that form for ranges that name no single host. No function keeps any state.
 */
#include "common/EntryReading.h"

#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <limits>

namespace pellora::entry {

namespace {

// Line feed to carriage return, next line, and the Unicode line and paragraph separators.
bool isLineEnd(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x000A && u <= 0x000D) || u == 0x0085 || u == 0x2028 || u == 0x2029;
}

// ASCII digits only, since readInteger() subtracts '0' to get the value; QChar::isDigit would let
// in digits of other scripts.
bool isDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

constexpr uint32_t kLargestHostPart = 254;
// The first number of the first multicast address; the reserved range follows it.
constexpr uint32_t kFirstMulticast = 224;

}  // namespace

// Includes the no-break space, which is in the same Unicode category, but no line ends.
bool isWhiteSpace(QChar c) {
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimString(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isWhiteSpace(text.at(begin))) {
        ++begin;
    }
    while (end > begin && isWhiteSpace(text.at(end - 1))) {
        --end;
    }
    return text.mid(begin, end - begin);
}

// Stops at the first character that does not fit and never fails: "  -12abc" gives -12, and "abc"
// gives 0. Callers that must tell a real 0 from no number ask isNumeric() first.
int32_t readInteger(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && isWhiteSpace(text.at(i))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-'))) {
        negative = text.at(i) == QLatin1Char('-');
        ++i;
    }
    // Accumulated as a magnitude that stops growing once it is past every 32-bit value.
    constexpr int64_t kBeyond = int64_t{std::numeric_limits<int32_t>::max()} + 2;
    int64_t magnitude = 0;
    for (; i < text.size() && isDigit(text.at(i)); ++i) {
        // The cap is 2147483649, one more than the magnitude of the lowest 32-bit value, so
        // negative numbers still run past their limit and are clamped: "-99999999999" gives
        // -2147483648. Ten times the cap fits easily in 64 bits.
        magnitude = std::min(kBeyond, magnitude * 10 + (text.at(i).unicode() - u'0'));
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

// The whole text must be one integer, with an optional exponent and no decimal point. "1e5" passes
// here, though readInteger() reads it as 1.
bool isNumeric(const QString& text) {
    const auto isSpaceOrLineEnd = [](QChar c) { return isWhiteSpace(c) || isLineEnd(c); };
    const auto isSign = [](QChar c) { return c == QLatin1Char('+') || c == QLatin1Char('-'); };
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && isSpaceOrLineEnd(text.at(i))) {
        ++i;
    }
    if (i < n && isSign(text.at(i))) {
        ++i;
    }
    const qsizetype digitsBegin = i;
    while (i < n && isDigit(text.at(i))) {
        ++i;
    }
    if (i == digitsBegin) {
        return false;
    }
    // An exponent counts only when digits follow it; otherwise the "e" is left over.
    if (i < n && (text.at(i) == QLatin1Char('e') || text.at(i) == QLatin1Char('E'))) {
        qsizetype j = i + 1;
        if (j < n && isSign(text.at(j))) {
            ++j;
        }
        const qsizetype exponentBegin = j;
        while (j < n && isDigit(text.at(j))) {
            ++j;
        }
        if (j > exponentBegin) {
            i = j;
        }
    }
    while (i < n && isSpaceOrLineEnd(text.at(i))) {
        ++i;
    }
    return i == n;
}

bool isDottedQuad(const QString& text) {
    const QString trimmed = trimString(text);
    if (trimmed.size() < 7 || trimmed.size() > 15) {
        return false;
    }
    const QStringList parts = trimmed.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return false;
    }
    for (const QString& part : parts) {
        if (trimString(part).isEmpty() || !isNumeric(part) ||
            static_cast<uint32_t>(readInteger(part)) > kLargestHostPart) {
            return false;
        }
    }
    return true;
}

bool isHostAddress(const QString& text) {
    return isDottedQuad(text) && !isNonUnicastAddress(canonicalHost(text));
}

// Text that inet_aton cannot read, such as a host name, gives false.
bool isNonUnicastAddress(const QString& text) {
    in_addr address{};
    if (inet_aton(trimString(text).toLatin1().constData(), &address) == 0) {
        return false;
    }
    // In host byte order the top byte is the first number, 192 for 192.168.0.1.
    const uint32_t first = ntohl(address.s_addr) >> 24;
    return first == 0 || first >= kFirstMulticast;
}

QString canonicalHost(const QString& text) {
    if (!isDottedQuad(text)) {
        return text;
    }
    QStringList numbers;
    for (const QString& part : trimString(text).split(QLatin1Char('.'))) {
        numbers.append(QString::number(readInteger(part)));
    }
    return numbers.join(QLatin1Char('.'));
}

}  // namespace pellora::entry
