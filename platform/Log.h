#pragma once

// The system log: one line per event.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <ctime>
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
    // Writes `text` as one line; nothing in it is interpreted.
    virtual void write(const QString& text) = 0;
    // The same line with its priority and fields; a log that keeps neither writes the text.
    virtual void writeEntry(const QString& text, LogPriority priority,
                            std::initializer_list<LogField> fields) {
        static_cast<void>(priority);
        static_cast<void>(fields);
        write(text);
    }
};

// Writes "YYYY-MM-DD HH:MM:SS.mmm NAME[PID:TID] text" to standard error, and the text to
// syslog with the program name and PID, unless standard error already goes to the journal or
// no syslog daemon was listening when the log was made. When standard error goes to the
// journal, each line is sent to the journal's socket instead, as one entry with its priority
// and fields (the line on standard error only when the journal does not take the entry).
class SystemLog final : public Log {
public:
    static constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

    explicit SystemLog(const QString& programName, const char* journalSocket = kJournalSocket);
    ~SystemLog() override;
    SystemLog(const SystemLog&) = delete;
    SystemLog& operator=(const SystemLog&) = delete;

    void write(const QString& text) override;
    void writeEntry(const QString& text, LogPriority priority,
                    std::initializer_list<LogField> fields) override;

    // "YYYY-MM-DD HH:MM:SS.mmm" of a local time and its milliseconds.
    static QByteArray formatTimestamp(const std::tm& localTime, long milliseconds);
    // The line as it appears on standard error, for a given time and ids.
    static QByteArray formatLine(QByteArrayView programName, QByteArrayView timestamp,
                                 long long pid, long long tid, QByteArrayView text);
    // One entry in the journal's native protocol: "NAME=value\n" per field, and a value that
    // holds a line break as "NAME\n", its length in 64 bits little-endian, the value and "\n".
    static QByteArray formatJournalEntry(QByteArrayView identifier, long long tid,
                                         LogPriority priority, QByteArrayView text,
                                         std::initializer_list<LogField> fields);

private:
    bool sendToJournal(const QByteArray& entry);

    QByteArray programName_;
    long long pid_;
    bool toSyslog_;
    int journal_ = -1;  // a datagram socket connected to the journal, while stderr goes there
    QByteArray journalSocket_;
};

}  // namespace pellora::platform
