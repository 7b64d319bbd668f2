#pragma once

// The system log on Linux: standard error, syslog and the journal.

#include "platform/Log.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaObject>
#include <QString>

#include <limits.h>

#include <atomic>
#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <thread>

namespace pellora::platform {

// Writes "YYYY-MM-DD HH:MM:SS.mmm NAME[PID:TID] text" to standard error, and the text to
// syslog with the program name and PID, unless standard error already goes to the journal or
// no syslog daemon was listening when the log was made. When standard error goes to the
// journal, each line is sent to the journal's socket instead, as one entry with its priority
// and fields (the line on standard error only when the journal does not take the entry).
//
// Made on a thread with a Qt event loop, the log holds back the lines that thread writes to
// standard error and writes them together, in writes of whole lines of up to PIPE_BUF bytes
// (which no other writer of the same pipe can split), before the loop waits for events, at
// flush(), when the log goes, and when the process dies of a crash signal or an abort. Lines
// of other threads go out at once, after the lines held before them.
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
    void flush() override;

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

    // Lines held back; the length grows only after the bytes are in place, so that a crash
    // signal's handler always finds whole lines.
    struct HeldLines {
        char bytes[PIPE_BUF];
        std::atomic<size_t> length{0};
    };
    static_assert(std::atomic<size_t>::is_always_lock_free);

private:
    bool sendToJournal(const QByteArray& entry);
    void writeLine(QByteArrayView text, LogPriority priority);
    void writeToStderr(QByteArrayView line);
    void writeHeldLocked();
    void stopHolding();

    std::mutex heldMutex_;
    HeldLines held_;
    std::thread::id holdingThread_;  // the thread whose lines are held; none: nobody's
    QMetaObject::Connection flushBeforeWait_;
    QMetaObject::Connection dispatcherGone_;

    QByteArray programName_;
    long long pid_;
    bool toSyslog_;
    int journal_ = -1;  // a datagram socket connected to the journal, while stderr goes there
    QByteArray journalSocket_;
};

}  // namespace pellora::platform
