#pragma once

// The system log: one line per event.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <ctime>

namespace pellora::platform {

class Log {
public:
    virtual ~Log() = default;
    // Writes `text` as one line; nothing in it is interpreted.
    virtual void write(const QString& text) = 0;
};

// Writes "YYYY-MM-DD HH:MM:SS.mmm NAME[PID:TID] text" to standard error, and the text to
// syslog with the program name and PID, unless standard error already goes to the journal or
// no syslog daemon was listening when the log was made.
class SystemLog final : public Log {
public:
    explicit SystemLog(const QString& programName);
    ~SystemLog() override;

    void write(const QString& text) override;

    // "YYYY-MM-DD HH:MM:SS.mmm" of a local time and its milliseconds.
    static QByteArray formatTimestamp(const std::tm& localTime, long milliseconds);
    // The line as it appears on standard error, for a given time and ids.
    static QByteArray formatLine(QByteArrayView programName, QByteArrayView timestamp,
                                 long long pid, long long tid, QByteArrayView text);

private:
    QByteArray programName_;
    long long pid_;
    bool toSyslog_;
};

}  // namespace pellora::platform
