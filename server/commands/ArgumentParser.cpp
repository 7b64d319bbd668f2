#include "server/commands/ArgumentParser.h"

namespace pellora::server {

namespace {

constexpr QChar kQuote = u'"';
constexpr QChar kSeparator = u' ';

bool isLineBreak(QChar c) {
    return c.unicode() >= 10 && c.unicode() <= 13;
}

}  // namespace

std::optional<QStringList> parseArgumentRow(QStringView text) {
    const qsizetype size = text.size();
    if (size == 0 || isLineBreak(text[0])) {
        return std::nullopt;
    }
    QStringList fields;
    qsizetype i = 0;
    while (true) {
        if (i < size && text[i] == kQuote) {
            QString field;
            bool closed = false;
            for (++i; i < size; ++i) {
                if (text[i] != kQuote) {
                    field += text[i];
                } else if (i + 1 < size && text[i + 1] == kQuote) {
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
                fields.append(QString());
                return fields;
            }
            fields.append(field);
        } else {
            const qsizetype start = i;
            while (i < size && text[i] != kSeparator && text[i] != kQuote &&
                   !isLineBreak(text[i])) {
                ++i;
            }
            fields.append(text.sliced(start, i - start).toString());
        }
        // Only a single space leads to another field; anything else ends the row.
        if (i < size && text[i] == kSeparator) {
            ++i;
            continue;
        }
        return fields;
    }
}

QStringList splitArguments(QStringView text) {
    return parseArgumentRow(text).value_or(QStringList());
}

}  // namespace pellora::server
