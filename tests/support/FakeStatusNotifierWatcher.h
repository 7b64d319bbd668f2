#pragma once

// The stand-in desktop tray (fake-status-notifier-watcher.py) on a private bus: takes the
// registrations of tray icons and reads their properties and menus as a panel would.

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <optional>
#include <vector>

namespace pellora::testing {

class FakeStatusNotifierWatcher {
public:
    // Starts it on the bus at `address` and waits until it owns its name; see running().
    explicit FakeStatusNotifierWatcher(const QString& address);
    ~FakeStatusNotifierWatcher();
    FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
    FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

    bool running() const { return running_; }
    // Waits until an icon has registered, at most `timeoutMs`.
    bool waitForItem(int timeoutMs);
    // The latest icon's properties (ToolTip, IconPixmap, Title, Status...), or nothing.
    std::optional<QJsonObject> item();
    // The latest icon's menu: objects with "id", "label" (mnemonic marked "_"), "enabled",
    // "visible" and "type".
    QJsonArray menu();
    // Clicks the menu item whose label, without its mnemonic mark, is `label`; false when
    // there is none.
    bool click(const QString& label);
    // The tooltip's text (its title; Qt puts the whole tooltip there), or nothing.
    QString toolTip();

private:
    // Sends one command and returns the report it causes.
    QJsonObject ask(const QByteArray& command);
    void collect();

    QProcess process_;
    QByteArray pending_;
    std::vector<QJsonObject> events_;
    bool running_ = false;
};

}  // namespace pellora::testing
