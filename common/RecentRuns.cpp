/*
 * Turns the record of a script run into one line of JSON and reads such a line back. On the way
 * out, encode cuts the two long texts, then appends key by key to a single byte array through
 * small helpers for strings, numbers and times. On the way in, decode leaves the parsing to Qt and
 * checks the result field by field. The two share no table of fields: encode spells the keys
 * inside its literals, decode looks them up by the constants below, so a changed key has to change
 * in both.
 */
#include "common/RecentRuns.h"

#include "common/RunRecord.h"
#include "common/Settings.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <charconv>

namespace pellora::recentruns {

namespace {

const QString kStarted = QStringLiteral("started");
const QString kScript = QStringLiteral("script");
const QString kArguments = QStringLiteral("arguments");
const QString kArgumentCount = QStringLiteral("argumentCount");
const QString kSocket = QStringLiteral("socket");
const QString kEnd = QStringLiteral("end");
const QString kCode = QStringLiteral("code");
const QString kSignalled = QStringLiteral("signalled");
const QString kStartError = QStringLiteral("startError");
const QString kRunTimeMs = QStringLiteral("runTimeMs");

// `text` in at most `longest` bytes of UTF-8, cut at a character and marked when cut.
QByteArray cutUtf8(const QString& text, qsizetype longest) {
    // The length is counted in bytes, not characters, and a text of exactly `longest` bytes is
    // kept whole.
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= longest) {
        return bytes;
    }
    const QByteArray mark = QStringLiteral("…").toUtf8();
    qsizetype end = longest - mark.size();
    // bytes[end] is the first byte to go; if it continues a character, the cut would split that
    // character. With longest 1024 and a mark of 3 bytes, end starts at 1021; when a two-byte
    // character fills 1020 and 1021, end steps back to 1020 and the result has 1023 bytes.
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) {
        --end;
    }
    bytes.truncate(end);
    return bytes + mark;
}

// A record is written once for every run, so it is written by hand, as QJsonDocument writes
// one in its compact form: the keys in order, strings in UTF-8 with '"', '\\' and the control
// characters escaped.
void appendJsonString(QByteArray& out, QByteArrayView utf8) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    out.append('"');
    for (const char c : utf8) {
        // Where char is signed, the bytes of a multi-byte character are negative and would pass
        // for control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && c != '"' && c != '\\') {
            out.append(c);
            continue;
        }
        out.append('\\');
        switch (c) {
            case '"':
                out.append('"');
                break;
            case '\\':
                out.append('\\');
                break;
            case '\b':
                out.append('b');
                break;
            case '\f':
                out.append('f');
                break;
            case '\n':
                out.append('n');
                break;
            case '\r':
                out.append('r');
                break;
            case '\t':
                out.append('t');
                break;
            default:
                // The backslash is already written, so byte 0x1f adds "u001f".
                out.append("u00").append(kHexDigits[byte >> 4]).append(kHexDigits[byte & 15]);
        }
    }
    out.append('"');
}

void appendNumber(QByteArray& out, int64_t number) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code needs no check.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, result.ptr - digits);
}

// Fills from the right and pads with zeros: 5 in width 3 gives "005". The number must not be
// negative, the width must not pass the 8 bytes of the buffer, and digits beyond the width are
// dropped.
void appendDigits(QByteArray& out, int64_t number, int width) {
    char digits[8];
    for (int at = width - 1; at >= 0; --at) {
        digits[at] = static_cast<char>('0' + number % 10);
        number /= 10;
    }
    out.append(digits, width);
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of milliseconds since the epoch, as Qt's ISO date with
// milliseconds in UTC writes it.
void appendUtcTime(QByteArray& out, int64_t ms) {
    constexpr int64_t kMsPerDay = 86400000;
    int64_t days = ms / kMsPerDay;
    int64_t inDay = ms % kMsPerDay;
    // Division rounds towards zero, so a time before 1970 needs a step back: -1 ms gives day 0 and
    // -1, corrected to day -1 and 86399999, which is 23:59:59.999.
    if (inDay < 0) {
        inDay += kMsPerDay;
        --days;
    }
    // The civil date of a day count (Howard Hinnant's days_from_civil, inverted).
    const int64_t z = days + 719468;
    // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146097
    // days. For day 0, z is 719468, era 4, dayOfEra 135080, yearOfEra 369 and dayOfYear 306.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0: dayOfYear 306 gives shiftedMonth 10 and day 1, so month 1, and
    // the year is 369 + 1600 + 1 = 1970.
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 0 || year > 9999) {
        // Beyond four digits Qt's own form is the rule.
        out.append(
            QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1());
        return;
    }
    appendDigits(out, year, 4);
    out.append('-');
    appendDigits(out, month, 2);
    out.append('-');
    appendDigits(out, day, 2);
    out.append('T');
    appendDigits(out, inDay / 3600000, 2);
    out.append(':');
    appendDigits(out, inDay / 60000 % 60, 2);
    out.append(':');
    appendDigits(out, inDay / 1000 % 60, 2);
    out.append('.');
    appendDigits(out, inDay % 1000, 3);
    out.append('Z');
}

}  // namespace

QString filePath() {
    return settings::stateFolder() + QStringLiteral("/recent-runs.jsonl");
}

QByteArray encode(const Run& run) {
    const QByteArray script = cutUtf8(run.script, kLongestScript);
    const QByteArray arguments = cutUtf8(run.arguments, kLongestArguments);
    const QByteArray end = run.end.toUtf8();
    const QByteArray startError = run.startError.toUtf8();
    QByteArray line;
    line.reserve(192 + script.size() + arguments.size() + end.size() + startError.size());
    // In the order of the keys, as QJsonObject keeps them.
    line.append("{\"argumentCount\":");
    appendNumber(line, run.argumentCount);
    line.append(",\"arguments\":");
    appendJsonString(line, arguments);
    line.append(",\"code\":");
    appendNumber(line, run.code);
    line.append(",\"end\":");
    appendJsonString(line, end);
    line.append(",\"runTimeMs\":");
    appendNumber(line, run.runTimeMs);
    line.append(",\"script\":");
    appendJsonString(line, script);
    // Left out when false, as startError is when empty; decode reads the missing keys as false and
    // as an empty text.
    if (run.signalled) {
        line.append(",\"signalled\":true");
    }
    line.append(",\"socket\":");
    appendNumber(line, run.socket);
    if (!startError.isEmpty()) {
        line.append(",\"startError\":");
        appendJsonString(line, startError);
    }
    line.append(",\"started\":\"");
    appendUtcTime(line, run.startedMs);
    // Line breaks inside the texts were escaped, so this is the one "\n" of the record.
    line.append("\"}\n");
    return line;
}

std::optional<Run> decode(QByteArrayView line) {
    if (line.endsWith('\n')) {
        line.chop(1);
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const QDateTime started =
        QDateTime::fromString(object.value(kStarted).toString(), Qt::ISODateWithMs);
    const QJsonValue script = object.value(kScript);
    const QJsonValue end = object.value(kEnd);
    const QJsonValue runTime = object.value(kRunTimeMs);
    // These four fields make a record; a missing "started" reads as an empty text and so as an
    // invalid time. The other fields have defaults.
    if (!started.isValid() || !script.isString() || script.toString().isEmpty() ||
        !end.isString() || !runTime.isDouble()) {
        return std::nullopt;
    }
    Run run;
    run.startedMs = started.toMSecsSinceEpoch();
    run.script = script.toString();
    // A missing text of arguments reads as "()", and the numbers read as 0 when absent or not
    // whole.
    run.arguments = object.value(kArguments).toString(QStringLiteral("()"));
    run.argumentCount = object.value(kArgumentCount).toInteger();
    run.socket = object.value(kSocket).toInteger();
    run.end = end.toString();
    run.code = object.value(kCode).toInteger();
    // Records written before the field was: a killed run's code is its signal.
    run.signalled =
        object.value(kSignalled).toBool() || run.end == QLatin1String(runrecord::kEndKilled);
    run.startError = object.value(kStartError).toString();
    run.runTimeMs = runTime.toInteger();
    return run;
}

}  // namespace pellora::recentruns
