/*
 * Scans the text once from left to right, taking one field per turn, quoted or plain, and goes on
 * only after a single space. Whatever follows the end of the row is ignored.
 */
#include "server/commands/ArgumentParser.h"

namespace pellora::server {

namespace {

constexpr char kQuote = '"';
constexpr char kSeparator = ' ';

bool isLineBreak(char c) {
    // Bytes 10 to 13 are LF, VT, FF and CR.
    return c >= 10 && c <= 13;
}

}  // namespace

std::optional<QByteArrayList> parseArgumentRow(QByteArrayView text) {
    const qsizetype size = text.size();
    if (size == 0 || isLineBreak(text[0])) {
        return std::nullopt;
    }
    QByteArrayList fields;
    qsizetype i = 0;
    while (true) {
        // A quote opens a quoted field only as the field's first byte. Spaces and line breaks
        // inside it are kept.
        if (i < size && text[i] == kQuote) {
            QByteArray field;
            bool closed = false;
            for (++i; i < size; ++i) {
                if (text[i] != kQuote) {
                    field += text[i];
                } else if (i + 1 < size && text[i + 1] == kQuote) {
                    // A doubled quote stands for one: "a""b" gives a"b.
                    field += kQuote;
                    ++i;
                } else {
                    closed = true;
                    ++i;
                    break;
                }
            }
            if (!closed) {
                // A quote that never closes swallows the rest and leaves an empty last field.
                fields.append(QByteArray());
                return fields;
            }
            fields.append(field);
        } else {
            // The field may be empty: with two spaces between a and b the row is a, an empty field
            // and b, and a space at the end adds an empty last field. A quote inside a plain field
            // ends the row, so ab"c gives only ab.
            const qsizetype start = i;
            while (i < size && text[i] != kSeparator && text[i] != kQuote &&
                   !isLineBreak(text[i])) {
                ++i;
            }
            fields.append(text.sliced(start, i - start).toByteArray());
        }
        // Only a single space leads to another field; anything else ends the row.
        if (i < size && text[i] == kSeparator) {
            ++i;
            continue;
        }
        return fields;
    }
}

QByteArrayList splitArguments(QByteArrayView text) {
    return parseArgumentRow(text).value_or(QByteArrayList());
}

}  // namespace pellora::server
