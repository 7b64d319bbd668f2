#pragma once

// The system log: one line per event.

#include <QString>

namespace pellora::platform {

class Log {
public:
    virtual ~Log() = default;
    // Writes `text` as one line; nothing in it is interpreted.
    virtual void write(const QString& text) = 0;
};

// Writes "YYYY-MM-DD HH:MM:SS.mmm NAME[PID:TID] text" to standard error, and the text to
// syslog with the program name and PID, unless standard error already goes to the journal.
class SystemLog final : public Log {
public:
    explicit SystemLog(const QString& programName);
    ~SystemLog() override;

    void write(const QString& text) override;

    // The line as it appears on standard error, for a given time and ids.
    static QByteArray formatLine(const QString& programName, const QString& timestamp,
                                 long long pid, long long tid, const QString& text);

private:
    QByteArray programName_;
    bool toSyslog_;
};

}  // namespace pellora::platform
