#include "tests/support/FakeStatusNotifierWatcher.h"

#include <QJsonDocument>
#include <QTest>

namespace pellora::testing {

namespace {

QString eventOf(const QJsonObject& report) {
    return report.value(QStringLiteral("event")).toString();
}

}  // namespace

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const QString& address)
    : service_(QStringLiteral("fake-status-notifier-watcher.py"), address,
               QStringLiteral("org.kde.StatusNotifierWatcher")) {}

void FakeStatusNotifierWatcher::collect() {
    for (const QByteArray& line : service_.takeLines()) {
        events_.push_back(QJsonDocument::fromJson(line).object());
    }
}

bool FakeStatusNotifierWatcher::waitForItem(int timeoutMs) {
    const auto registered = [this] {
        // The whole history is searched, so an icon that registered before the call is found at
        // once.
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
    // Reports that have already arrived are taken in first, so that an answer to an earlier
    // command lies below `before` and is not mistaken for this one.
    collect();
    const std::size_t before = events_.size();
    service_.send(command);
    // Only these events end the wait; others, such as "registered", may come in between and are
    // passed over.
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
    // After five seconds without an answer the result is an empty object, whose event is an empty
    // string: item() then gives nothing, menu() an empty array and click() false.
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
    // Without an icon the text is empty, and so it is when the property is missing, because
    // reading past the end of a QJsonArray gives an undefined value.
    if (!properties) {
        return {};
    }
    // (icon name, pictures, title, text)
    return properties->value(QStringLiteral("ToolTip")).toArray().at(2).toString();
}

}  // namespace pellora::testing
