#include "tests/support/FakeLoginManager.h"

#include "tests/support/SessionBus.h"

#include <QDeadlineTimer>

#include <ctime>

namespace pellora::testing {

FakeLoginManager::FakeLoginManager(const QString& address) {
    process_.setProgram(QStringLiteral("/usr/bin/python3"));
    process_.setArguments(
        {QStringLiteral(PELLORA_SOURCE_DIR "/tests/support/fake-login-manager.py"), address});
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    running_ = process_.waitForStarted(5000) &&
               waitForBusName(address, QStringLiteral("org.freedesktop.login1"), 10000);
}

FakeLoginManager::~FakeLoginManager() {
    stopProcess(process_);
}

void FakeLoginManager::sleep() {
    process_.write("sleep\n");
    process_.waitForBytesWritten(1000);
}

void FakeLoginManager::wake() {
    process_.write("wake\n");
    process_.waitForBytesWritten(1000);
}

void FakeLoginManager::collect() {
    pending_ += process_.readAllStandardOutput();
    qsizetype end = 0;
    while ((end = pending_.indexOf('\n')) >= 0) {
        lines_.append(QString::fromUtf8(pending_.left(end)));
        pending_.remove(0, end + 1);
    }
}

int FakeLoginManager::countLines(const QString& text) {
    collect();
    int count = 0;
    for (const QString& line : lines_) {
        count += line.contains(text) ? 1 : 0;
    }
    return count;
}

bool FakeLoginManager::waitForLines(const QString& text, int count, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (countLines(text) < count) {
        if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) {
            return false;
        }
        process_.waitForReadyRead(50);
    }
    return true;
}

double FakeLoginManager::timeOf(const QString& text, int index) {
    collect();
    for (const QString& line : lines_) {
        if (line.contains(text) && index-- == 0) {
            return line.section(u' ', 0, 0).toDouble();
        }
    }
    return -1;
}

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace pellora::testing
