#include "tests/support/FakeNotificationServer.h"

#include "tests/support/SessionBus.h"

#include <QJsonDocument>
#include <QTest>

namespace pellora::testing {

FakeNotificationServer::FakeNotificationServer(const QString& address) {
    process_.setProgram(QStringLiteral("/usr/bin/python3"));
    process_.setArguments(
        {QStringLiteral(PELLORA_SOURCE_DIR "/tests/support/fake-notification-server.py"), address});
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    running_ = process_.waitForStarted(5000) &&
               waitForBusName(address, QStringLiteral("org.freedesktop.Notifications"), 10000);
}

FakeNotificationServer::~FakeNotificationServer() {
    stopProcess(process_);
}

void FakeNotificationServer::collect() {
    pending_ += process_.readAllStandardOutput();
    qsizetype end = 0;
    while ((end = pending_.indexOf('\n')) >= 0) {
        events_.push_back(QJsonDocument::fromJson(pending_.left(end)).object());
        pending_.remove(0, end + 1);
    }
}

std::vector<QJsonObject> FakeNotificationServer::calls() {
    collect();
    std::vector<QJsonObject> found;
    for (const QJsonObject& event : events_) {
        const QString call = event.value(QStringLiteral("call")).toString();
        if (call != QStringLiteral("ready") && call != QStringLiteral("command")) {
            found.push_back(event);
        }
    }
    return found;
}

std::vector<QJsonObject> FakeNotificationServer::calls(const QString& call) {
    std::vector<QJsonObject> found;
    for (const QJsonObject& event : calls()) {
        if (event.value(QStringLiteral("call")).toString() == call) {
            found.push_back(event);
        }
    }
    return found;
}

bool FakeNotificationServer::waitForCalls(const QString& call, std::size_t count, int timeoutMs) {
    // The event loop runs meanwhile: the program under test gets its answers.
    return QTest::qWaitFor(
               [this, &call, count] {
                   return calls(call).size() >= count || process_.state() == QProcess::NotRunning;
               },
               timeoutMs) &&
           calls(call).size() >= count;
}

void FakeNotificationServer::command(const QByteArray& line) {
    process_.write(line + '\n');
    process_.waitForBytesWritten(1000);
    // Done once the server reports it, so that what follows comes after it.
    ++commands_;
    static_cast<void>(QTest::qWaitFor(
        [this] {
            collect();
            int reported = 0;
            for (const QJsonObject& event : events_) {
                reported +=
                    event.value(QStringLiteral("call")).toString() == QStringLiteral("command");
            }
            return reported >= commands_;
        },
        5000));
}

void FakeNotificationServer::invoke(uint id, const QString& key) {
    command("invoke " + QByteArray::number(id) + ' ' + key.toUtf8());
}

void FakeNotificationServer::dismiss(uint id) {
    command("dismiss " + QByteArray::number(id));
}

void FakeNotificationServer::hang() {
    command("hang");
}

void FakeNotificationServer::answer() {
    command("answer");
}

}  // namespace pellora::testing
