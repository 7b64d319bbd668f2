#pragma once

// Runs a built program and collects the log lines it writes on standard error.

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace pellora::testing {

// How a program that was run to its end ended, and what it wrote.
struct ProgramResult {
    int exitCode = -1;  // -1 when it did not end by itself
    QString output;
    QString errors;
};

// Runs `program` to its end, at most `timeoutMs` (then it is killed).
ProgramResult runProgram(const QString& program, const QStringList& arguments,
                         const QProcessEnvironment& environment, int timeoutMs = 15000);

class ProgramRun {
public:
    ProgramRun(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment);
    ~ProgramRun();

    bool started() const { return started_; }
    qint64 pid() const { return process_.processId(); }
    // Waits until a line containing `text` has been written, at most `timeoutMs`.
    bool waitForLine(const QString& text, int timeoutMs);
    // Waits until `count` lines containing `text` have been written.
    bool waitForLines(const QString& text, int count, int timeoutMs);
    // The message texts written so far (the part after "NAME[PID:TID] ").
    QStringList messages();
    // The lines written so far, as they were written.
    QStringList lines();
    // Ends the program (SIGTERM, then SIGKILL) and returns its exit code, or -1.
    int stop();
    // Waits for the program to end by itself.
    bool waitForExit(int timeoutMs);
    int exitCode() const { return process_.exitCode(); }
    QByteArray standardOutput();

private:
    void collect();

    QProcess process_;
    QByteArray pending_;
    QStringList messages_;
    QStringList lines_;
    QByteArray stdout_;
    bool started_ = false;
};

// The message text of a log line "YYYY-MM-DD HH:MM:SS.mmm NAME[PID:TID] text", or the
// whole line when it has no such prefix.
QString messageOfLogLine(const QString& line);
// When such a line was written, in milliseconds since the epoch, or -1 without a time.
qint64 timeOfLogLine(const QString& line);

}  // namespace pellora::testing
