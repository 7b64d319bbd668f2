#pragma once

// The system log on Linux: standard error, syslog and the journal.

#include "platform/Log.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <ctime>
#include <initializer_list>

namespace pellora::platform {

// Writes "YYYY-MM-DD HH:MM:SS.mmm NAME[PID:TID] text" to standard error, and the text to
// syslog with the program name and PID, unless standard error already goes to the journal or
// no syslog daemon was listening when the log was made. When standard error goes to the
// journal, each line is sent to the journal's socket instead, as one entry with its priority
// and fields (the line on standard error only when the journal does not take the entry).
//
// Every line is written when it is logged, in one write (so that no other writer of the same
// pipe comes between its bytes, up to PIPE_BUF), and nothing is held back for later: a line
// logged is a line kept, whatever happens to the process next. A control character in a text
// (below 0x20: a line break, a carriage return, a tab...) is written as its C escape, so that
// one event is always one line.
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
    void writeUtf8(QByteArrayView text, LogPriority priority,
                   std::initializer_list<LogField> fields) override;
    bool keepsFields() const override { return journal_ >= 0; }

    // "YYYY-MM-DD HH:MM:SS.mmm" of a local time and its milliseconds.
    static QByteArray formatTimestamp(const std::tm& localTime, long milliseconds);
    // One entry in the journal's native protocol: "NAME=value\n" per field, and a value that
    // holds a line break as "NAME\n", its length in 64 bits little-endian, the value and "\n".
    // The text is taken as it is.
    static QByteArray formatJournalEntry(QByteArrayView identifier, long long tid,
                                         LogPriority priority, QByteArrayView text,
                                         std::initializer_list<LogField> fields);
    // The fields every entry of one thread starts with after its priority:
    // "SYSLOG_IDENTIFIER=NAME\nTID=N\n".
    static QByteArray journalHeader(QByteArrayView identifier, long long tid);
    // The same entry put together in `entry`, which is made larger when it has not the room and
    // is otherwise reused: "PRIORITY=N\n", the thread's header, the text and the fields. Returns
    // the entry's size.
    static qsizetype composeJournalEntry(QByteArray& entry, QByteArrayView header,
                                         LogPriority priority, QByteArrayView text,
                                         std::initializer_list<LogField> fields);

private:
    bool sendToJournal(QByteArrayView entry);
    void writeLine(QByteArrayView text, LogPriority priority);

    QByteArray programName_;
    long long pid_;
    bool toSyslog_;
    int journal_ = -1;  // a datagram socket connected to the journal, while stderr goes there
    QByteArray journalSocket_;
};

}  // namespace pellora::platform
