/*
 * Starts a child process, learns its port from a line it prints, and steers it afterwards with
 * signals. Its output gathers in lines_, which is never emptied, so counts cover the whole life of
 * the process and a wait for a line already seen returns at once.
 */
#include "tests/support/FakeCorvane.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <signal.h>

#include <algorithm>

namespace pellora::testing {

FakeCorvane::FakeCorvane(const QStringList& arguments, const QString& address,
                         const QStringList& launcher) {
    QStringList command = launcher;
    // Port 0 lets the system pick a free port, which the "listening" line then reports. With a
    // launcher, its first word becomes the program and this path one of its arguments.
    command << QStringLiteral(PELLORA_FAKE_CORVANE_PATH) << QStringLiteral("--listen")
            << address + QStringLiteral(":0") << arguments;
    const QString program = command.takeFirst();
    process_.start(program, command);
    process_.waitForStarted(5000);
    const QRegularExpression listening(
        QStringLiteral("^listening %1 (\\d+)$").arg(QRegularExpression::escape(address)));
    if (waitForLine(QStringLiteral("listening "), 5000)) {
        for (const QString& line : lines_) {
            const auto match = listening.match(line);
            if (match.hasMatch()) {
                port_ = match.captured(1).toInt();
            }
        }
    }
}

FakeCorvane::~FakeCorvane() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        // A process that outlasts the polite request by five seconds is killed, then waited for
        // again.
        process_.kill();
        process_.waitForFinished(5000);
    }
}

void FakeCorvane::closeConnections() {
    ::kill(static_cast<pid_t>(process_.processId()), SIGUSR1);
}

void FakeCorvane::forgetConnections() {
    ::kill(static_cast<pid_t>(process_.processId()), SIGUSR2);
}

int FakeCorvane::countLines(const QString& text) {
    collect();
    return static_cast<int>(lines_.filter(text).size());
}

bool FakeCorvane::waitForLines(const QString& text, int count, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (countLines(text) < count) {
        if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) {
            return false;
        }
        // Slices of at most 100 ms let the loop recheck the deadline and the process; with 30 ms
        // left it waits only 30.
        process_.waitForReadyRead(
            static_cast<int>(std::min<qint64>(deadline.remainingTime(), 100)));
    }
    return true;
}

void FakeCorvane::collect() {
    pending_ += process_.readAllStandardOutput();
    qsizetype end = 0;
    while ((end = pending_.indexOf('\n')) >= 0) {
        lines_.append(QString::fromUtf8(pending_.left(end)));
        pending_.remove(0, end + 1);
    }
}

}  // namespace pellora::testing
