#include "tests/support/FakeNotificationServer.h"

#include <QJsonDocument>
#include <QTest>

namespace pellora::testing {

FakeNotificationServer::FakeNotificationServer(const QString& address)
    : service_(QStringLiteral("fake-notification-server.py"), address,
               QStringLiteral("org.freedesktop.Notifications")) {}

void FakeNotificationServer::collect() {
    for (const QByteArray& line : service_.takeLines()) {
        events_.push_back(QJsonDocument::fromJson(line).object());
    }
}

std::vector<QJsonObject> FakeNotificationServer::calls() {
    collect();
    std::vector<QJsonObject> found;
    for (const QJsonObject& event : events_) {
        const QString call = event.value(QStringLiteral("call")).toString();
        // These two are the server's own reports, not calls made by a program.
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

// The wait also stops when the server process ends, which saves sitting out the timeout; the count
// is therefore checked again afterwards, as stopping alone does not mean the calls came.
bool FakeNotificationServer::waitForCalls(const QString& call, std::size_t count, int timeoutMs) {
    // The event loop runs meanwhile: the program under test gets its answers.
    return QTest::qWaitFor(
               [this, &call, count] { return calls(call).size() >= count || service_.ended(); },
               timeoutMs) &&
           calls(call).size() >= count;
}

void FakeNotificationServer::command(const QByteArray& line) {
    service_.send(line);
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
    // For id 7 and key "default" the line sent is "invoke 7 default".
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
