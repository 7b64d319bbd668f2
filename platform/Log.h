#pragma once

// The system log: one line per event.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <initializer_list>

namespace pellora::platform {

// How much a line matters, as the journal and syslog rank it.
enum class LogPriority {
    Error = 3,
    Warning = 4,
    Notice = 5,
};

// A named value that a log with structured entries (the journal) keeps beside a line's text.
// The name is a journal field name: upper-case letters, digits and underscores. A field with
// an empty value is left out.
struct LogField {
    QByteArrayView name;
    QByteArray value;
};

class Log {
public:
    virtual ~Log() = default;
    // Writes `text` as one line, at once; nothing in it is interpreted.
    virtual void write(const QString& text) = 0;
    // The same line with its priority and fields; a log that keeps neither writes the text.
    virtual void writeEntry(const QString& text, LogPriority priority,
                            std::initializer_list<LogField> fields) {
        static_cast<void>(priority);
        static_cast<void>(fields);
        write(text);
    }
    // The same for a text held as UTF-8 bytes, for callers that put their lines together as
    // bytes; a log that writes bytes itself takes them without a conversion.
    virtual void writeUtf8(QByteArrayView text, LogPriority priority,
                           std::initializer_list<LogField> fields) {
        writeEntry(QString::fromUtf8(text), priority, fields);
    }
    // Whether entries keep their fields; a caller may leave out making fields otherwise.
    virtual bool keepsFields() const { return false; }
};

}  // namespace pellora::platform
