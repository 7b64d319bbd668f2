#pragma once

// What the tray icon shows and does: the listener's and the link's status, heard on the control
// channel as the settings window hears it, folded into one state for the icon and said in two
// lines in its tooltip; starting and stopping the listener, under the settings window's lock
// rule; the last runs of scripts, from the service's runs interface; opening the settings
// window and the scripts folder.
//
// The lock rule: the window changes the listener only while its administrator lock is open,
// which takes polkit's authorization for the lock's action. The tray asks polkit for the same
// action, with the person's authentication allowed, before every start or stop, and changes
// nothing unless polkit authorizes it; like the window, it then remembers the choice in the
// settings (BPL_RunAtStart), so that the next session's service does the same.

#include "platform/Authority.h"
#include "platform/DomainStore.h"
#include "platform/Lifetime.h"
#include "platform/Log.h"
#include "platform/NameWatch.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/RunsClient.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace pellora::tray {

// The listener and the link together, as the icon shows them.
enum class TrayState {
    Unknown,            // the service has not answered yet
    ServiceNotRunning,  // nothing holds the service's name on the session
    Stopped,            // the listener is stopped: commands are not accepted
    Busy,               // starting or stopping, or connected but not signed in yet
    Working,            // the listener runs and the link is signed in at the Corvane
    Trouble,            // the listener runs, but the link is down or the key is refused
};

class TrayController final : public QObject {
    Q_OBJECT

public:
    // The polkit action behind the settings window's lock.
    static inline const QString kUnlockAction = QStringLiteral("de.brisel.pellora.prefpane.unlock");
    // How long a start or stop may go unanswered before the tray says so.
    static constexpr std::chrono::seconds kAnswerTime{10};
    // The last runs the menu shows.
    static constexpr int kShownRuns = 5;

    struct Parts {
        platform::RunLoop& runLoop;
        platform::Log& log;
        platform::DomainStore& domains;
        platform::Authority& authority;
        platform::NotificationCenter& notifications;
        platform::NameWatch& names;  // who holds the service's well-known name
        platform::RunsClient& runs;  // the service's runs
    };
    // `startProgram` starts a program without waiting for it: false when it cannot.
    TrayController(const Parts& parts, QString settingsProgram,
                   std::function<bool(const QString&)> startProgram);
    ~TrayController() override;

    // Observes the service and asks for its status.
    void begin();

    TrayState state() const;
    QString listenerText() const;
    QString linkText() const;
    // The two lines of the tooltip.
    QString toolTip() const { return listenerText() + u'\n' + linkText(); }
    QString listenerActionText() const;
    bool listenerActionEnabled() const;

    // Starts the listener when it is stopped, stops it when it runs, once polkit authorizes it.
    void toggleListener();
    void openSettings();
    // The scripts folder the service runs scripts from.
    QString scriptsFolder() const;
    // The last runs of scripts, newest first, one line each: the script, when it started and
    // how it ended ("lights.scpt at 18:30:05: failed with status 3").
    QStringList recentRuns() const;

signals:
    void changed();
    // Something the person should read: why a request did nothing.
    void tell(const QString& text);

private:
    enum class Listener { Unknown, Starting, Started, Stopping, Stopped };
    enum class Link { Unknown, Connecting, Connected, Authorized, Unauthorized, Disconnected };

    void receivedNotification(const platform::Notification& notification);
    void serviceOwnerChanged(bool running);
    void askForRecentRuns();
    void runEnded(const platform::RunReport& run);
    void authorized(bool start, const platform::AuthorizationResult& result);
    void rememberRunAtStart(bool runAtStart);
    void post(const QString& word);
    void requestAnswered();

    platform::RunLoop& runLoop_;
    platform::Log& log_;
    platform::DomainStore& domains_;
    platform::Authority& authority_;
    platform::NotificationCenter& notifications_;
    platform::NameWatch& names_;
    platform::RunsClient& runs_;
    QString settingsProgram_;
    std::function<bool(const QString&)> startProgram_;

    bool serviceRunning_ = true;  // until the watch says otherwise
    Listener listener_ = Listener::Unknown;
    Link link_ = Link::Unknown;
    bool authorizing_ = false;
    std::shared_ptr<platform::Timer> requestTimer_;  // while a start or stop is unanswered
    std::vector<platform::RunReport> recentRuns_;    // newest first, at most kShownRuns
    platform::Subscription serverMessages_;
    platform::Subscription serviceName_;
    platform::Subscription endedRuns_;
    platform::LifetimeGuard lifetime_;
};

}  // namespace pellora::tray
