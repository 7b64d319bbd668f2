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
class HostAddresses;
class Log;
class NameWatch;
class NotificationCenter;
class RunLoop;
class Authority;
class RunsClient;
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
    platform::NameWatch& names;
    platform::HostAddresses& addresses;
    platform::RunsClient& runs;  // the service's runs
};

class PELLORA_PANEHOST_EXPORT PreferencePane : public QObject {
    Q_OBJECT

public:
    ~PreferencePane() override;

    // Builds the main view from the pane's interface file with its fields connected, then
    // calls mainViewDidLoad. Only the first call builds; later ones return the same view.
    QWidget* loadMainView(QWidget* parent = nullptr);
    QWidget* mainView() const { return mainView_; }

    // How a pane answers the host's question whether it may be left now.
    enum class UnselectReply {
        Now,     // leave it
        Cancel,  // stay
        Later,   // the pane asks the person first and answers with replyToShouldUnselect
    };

    // After the main view was loaded and its fields connected.
    virtual void mainViewDidLoad() {}
    // The host asks before the pane is left (its window closes). A pane that does not
    // answer is left at once, as it always was.
    virtual UnselectReply shouldUnselect() { return UnselectReply::Now; }
    // The user is about to leave the pane (its window closes).
    virtual void willUnselect() {}
    // The pane has been left.
    virtual void didUnselect() {}

    // The answer a pane owes after shouldUnselect gave Later: true to be left, false to stay.
    void replyToShouldUnselect(bool shouldUnselect) { emit unselectReplied(shouldUnselect); }

signals:
    void unselectReplied(bool shouldUnselect);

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
