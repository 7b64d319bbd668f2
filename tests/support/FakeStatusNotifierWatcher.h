#pragma once

// The stand-in desktop tray (fake-status-notifier-watcher.py) on a private bus: takes the
// registrations of tray icons and reads their properties and menus as a panel would.

#include "tests/support/FakeBusService.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

namespace pellora::testing {

class FakeStatusNotifierWatcher {
public:
    // Starts it on the bus at `address` and waits until it owns its name; see running().
    explicit FakeStatusNotifierWatcher(const QString& address);

    bool running() const { return service_.running(); }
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

    FakeBusService service_;
    std::vector<QJsonObject> events_;
};

}  // namespace pellora::testing
