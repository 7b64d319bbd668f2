/*
 * Runs a child process through QProcess, either to its end in one call or as an object that can be
 * watched while it runs. In the watched kind, output is taken from the process only inside
 * collect(), which the getters, the waits and stop() call themselves. collect() cuts standard
 * error into lines and fills two parallel lists, the raw lines and their message texts, while
 * standard output stays one uncut byte array. The waits search the message list, so the log prefix
 * never matches.
 */
#include "tests/support/ProgramRun.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QRegularExpression>

namespace pellora::testing {

ProgramResult runProgram(const QString& program, const QStringList& arguments,
                         const QProcessEnvironment& environment, int timeoutMs) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) {
        // The empty result has exit code -1 and no text, the same as for a program killed at the
        // timeout below.
        return {};
    }
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(3000);
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

ProgramRun::ProgramRun(const QString& program, const QStringList& arguments,
                       const QProcessEnvironment& environment) {
    process_.setProgram(program);
    process_.setArguments(arguments);
    process_.setProcessEnvironment(environment);
    // waitForReadyRead() watches the current read channel, so this is what makes waitForLines()
    // wake for log output instead of standard output.
    process_.setReadChannel(QProcess::StandardError);
    process_.start();
    started_ = process_.waitForStarted(5000);
}

ProgramRun::~ProgramRun() {
    stop();
}

void ProgramRun::collect() {
    stdout_ += process_.readAllStandardOutput();
    pending_ += process_.readAllStandardError();
    qsizetype end = 0;
    // A piece without its newline stays in pending_ for a later read: "one\ntw" lists "one" and
    // keeps "tw". Decoding whole lines also keeps a UTF-8 character intact when it arrives in two
    // reads.
    while ((end = pending_.indexOf('\n')) >= 0) {
        lines_.append(QString::fromUtf8(pending_.left(end)));
        messages_.append(messageOfLogLine(lines_.back()));
        pending_.remove(0, end + 1);
    }
}

bool ProgramRun::waitForLines(const QString& text, int count, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        collect();
        // Counts afresh over the messages since the program started, so lines written before this
        // call count too.
        int seen = 0;
        for (const QString& message : messages_) {
            if (message.contains(text)) {
                ++seen;
            }
        }
        if (seen >= count) {
            return true;
        }
        if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) {
            collect();
            return false;
        }
        process_.waitForReadyRead(
            static_cast<int>(std::min<qint64>(deadline.remainingTime(), 100)));
    }
}

bool ProgramRun::waitForLine(const QString& text, int timeoutMs) {
    return waitForLines(text, 1, timeoutMs);
}

QStringList ProgramRun::lines() {
    collect();
    return lines_;
}

QStringList ProgramRun::messages() {
    collect();
    return messages_;
}

QByteArray ProgramRun::standardOutput() {
    collect();
    return stdout_;
}

bool ProgramRun::waitForExit(int timeoutMs) {
    const bool ended = process_.waitForFinished(timeoutMs);
    collect();
    return ended;
}

int ProgramRun::stop() {
    // Taken when the program has already ended, so the destructor can call stop() again after a
    // test did.
    if (process_.state() == QProcess::NotRunning) {
        collect();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
    collect();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

QString messageOfLogLine(const QString& line) {
    static const QRegularExpression prefix(
        QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [^\[\] ]+\[\d+:\d+\] )"));
    // With a timestamp followed by "srv[12:34] ready", the match ends after the space behind the
    // bracket and "ready" is returned.
    const auto match = prefix.match(line);
    return match.hasMatch() ? line.mid(match.capturedLength()) : line;
}

qint64 timeOfLogLine(const QString& line) {
    // The time is local, to the millisecond, as the log writes it.
    const QDateTime time =
        QDateTime::fromString(line.left(23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    return time.isValid() ? time.toMSecsSinceEpoch() : -1;
}

}  // namespace pellora::testing
