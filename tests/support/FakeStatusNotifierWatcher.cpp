#include "tests/support/FakeStatusNotifierWatcher.h"

#include "tests/support/SessionBus.h"

#include <QJsonDocument>
#include <QTest>

namespace pellora::testing {

namespace {

QString eventOf(const QJsonObject& report) {
    return report.value(QStringLiteral("event")).toString();
}

}  // namespace

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const QString& address) {
    process_.setProgram(QStringLiteral("/usr/bin/python3"));
    process_.setArguments(
        {QStringLiteral(PELLORA_SOURCE_DIR "/tests/support/fake-status-notifier-watcher.py"),
         address});
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    running_ = process_.waitForStarted(5000) &&
               waitForBusName(address, QStringLiteral("org.kde.StatusNotifierWatcher"), 10000);
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
    stopProcess(process_);
}

void FakeStatusNotifierWatcher::collect() {
    pending_ += process_.readAllStandardOutput();
    qsizetype end = 0;
    while ((end = pending_.indexOf('\n')) >= 0) {
        events_.push_back(QJsonDocument::fromJson(pending_.left(end)).object());
        pending_.remove(0, end + 1);
    }
}

bool FakeStatusNotifierWatcher::waitForItem(int timeoutMs) {
    const auto registered = [this] {
        collect();
        for (const QJsonObject& event : events_) {
            if (eventOf(event) == QStringLiteral("registered")) {
                return true;
            }
        }
        return false;
    };
    // The event loop runs meanwhile, as the program under test may need it.
    return QTest::qWaitFor(registered, timeoutMs);
}

QJsonObject FakeStatusNotifierWatcher::ask(const QByteArray& command) {
    collect();
    const std::size_t before = events_.size();
    process_.write(command + '\n');
    process_.waitForBytesWritten(1000);
    static const QStringList kAnswers{QStringLiteral("item"),         QStringLiteral("menu"),
                                      QStringLiteral("clicked"),      QStringLiteral("no-item"),
                                      QStringLiteral("no-such-item"), QStringLiteral("error")};
    std::optional<QJsonObject> answer;
    static_cast<void>(QTest::qWaitFor(
        [&] {
            collect();
            for (std::size_t i = before; i < events_.size(); ++i) {
                if (kAnswers.contains(eventOf(events_[i]))) {
                    answer = events_[i];
                    return true;
                }
            }
            return false;
        },
        5000));
    return answer.value_or(QJsonObject());
}

std::optional<QJsonObject> FakeStatusNotifierWatcher::item() {
    const QJsonObject report = ask("item");
    if (eventOf(report) != QStringLiteral("item")) {
        return std::nullopt;
    }
    return report.value(QStringLiteral("properties")).toObject();
}

QJsonArray FakeStatusNotifierWatcher::menu() {
    return ask("menu").value(QStringLiteral("items")).toArray();
}

bool FakeStatusNotifierWatcher::click(const QString& label) {
    return eventOf(ask("click " + label.toUtf8())) == QStringLiteral("clicked");
}

QString FakeStatusNotifierWatcher::toolTip() {
    const std::optional<QJsonObject> properties = item();
    if (!properties) {
        return {};
    }
    // (icon name, pictures, title, text)
    return properties->value(QStringLiteral("ToolTip")).toArray().at(2).toString();
}

}  // namespace pellora::testing
