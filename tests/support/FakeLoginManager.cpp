#include "tests/support/FakeLoginManager.h"

#include <QDeadlineTimer>

#include <ctime>

namespace pellora::testing {

FakeLoginManager::FakeLoginManager(const QString& address)
    : service_(QStringLiteral("fake-login-manager.py"), address,
               QStringLiteral("org.freedesktop.login1")) {}

void FakeLoginManager::sleep() {
    service_.send("sleep");
}

void FakeLoginManager::wake() {
    service_.send("wake");
}

void FakeLoginManager::collect() {
    for (const QByteArray& line : service_.takeLines()) {
        lines_.append(QString::fromUtf8(line));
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
        if (deadline.hasExpired() || service_.ended()) {
            return false;
        }
        // The short wait bounds how far the loop can overrun its deadline.
        service_.waitForOutput(50);
    }
    return true;
}

double FakeLoginManager::timeOf(const QString& text, int index) {
    collect();
    for (const QString& line : lines_) {
        // The index drops only on lines that contain the text, so index 1 passes over the first
        // match and stops at the second.
        if (line.contains(text) && index-- == 0) {
            // The time is the first word of the line: "12.5 x" gives 12.5.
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
