#pragma once

// The preferences host's side of a settings pane: the base class every pane derives from,
// the platform facilities the host hands to it, and the plugin interface through which the
// host finds and creates panes.

#include "panehost/PaneHostExport.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <QtPlugin>

#include <memory>

namespace pellora::platform {
class CredentialStore;
class DomainStore;
class Log;
class NotificationCenter;
class RunLoop;
class Authority;
class ServiceManager;
}  // namespace pellora::platform

namespace pellora::panehost {

// What the host lends a pane for the pane's whole life.
struct PaneFacilities {
    platform::RunLoop& runLoop;
    platform::Log& log;
    platform::DomainStore& domains;
    platform::CredentialStore& credentials;
    platform::NotificationCenter& notifications;
    platform::ServiceManager& services;
    platform::Authority& authority;
};

class PELLORA_PANEHOST_EXPORT PreferencePane : public QObject {
    Q_OBJECT

public:
    ~PreferencePane() override;

    // Builds the main view from the pane's interface file with its fields connected, then
    // calls mainViewDidLoad. Only the first call builds; later ones return the same view.
    QWidget* loadMainView(QWidget* parent = nullptr);
    QWidget* mainView() const { return mainView_; }

    // After the main view was loaded and its fields connected.
    virtual void mainViewDidLoad() {}
    // The user is about to leave the pane (its window closes).
    virtual void willUnselect() {}
    // The pane has been left.
    virtual void didUnselect() {}

protected:
    PreferencePane() = default;
    virtual QWidget* createMainView(QWidget* parent) = 0;

private:
    QPointer<QWidget> mainView_;
};

class PreferencePanePlugin {
public:
    virtual ~PreferencePanePlugin() = default;
    // The pane's name as the host's window title shows it.
    virtual QString paneTitle() const = 0;
    virtual std::unique_ptr<PreferencePane> createPane(const PaneFacilities& facilities) = 0;
};

}  // namespace pellora::panehost

#define PelloraPreferencePanePlugin_iid "de.brisel.pellora.PreferencePanePlugin/1.0"
Q_DECLARE_INTERFACE(pellora::panehost::PreferencePanePlugin, PelloraPreferencePanePlugin_iid)
