#pragma once

// The Pellora settings pane: edits the settings domain behind the administrator lock, checks
// the entries as they are typed (and as they are stored), shows the service's listener and
// Corvane link status, and starts and stops the listener over the control channel. It keeps
// the view and puts the pieces together: the service's presence (ServicePresence), the
// meaning of its messages (StatusMessages), the status rows (StatusDisplay) and the stored
// settings (PaneSettings) are each a part of their own.

#include "pane/PaneSettings.h"
#include "pane/ServicePresence.h"
#include "pane/StatusMessages.h"
#include "panehost/AuthorizationView.h"
#include "panehost/PreferencePane.h"
#include "platform/Lifetime.h"
#include "platform/NotificationCenter.h"

#include <QStringList>
#include <QTranslator>
#include <QVariant>

#include <cstdint>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace Ui {
class Brisel_PelloraPref;
}

namespace pellora::pane {

class RunsPage;
class StatusDisplay;

// The pane's own record of the listener, as its button drives it.
enum class ServerStatus : int32_t {
    Stopped = 0,
    StartRequested = 1,
    Started = 2,
    StopRequested = 4,
};

class Brisel_PelloraPref final : public panehost::PreferencePane,
                                 public panehost::AuthorizationViewDelegate,
                                 private ServicePresence::Delegate {
    Q_OBJECT
    Q_PROPERTY(QVariant enteredBplPort READ enteredBplPort WRITE setEnteredBplPort NOTIFY
                   enteredBplPortChanged)
    Q_PROPERTY(QVariant enteredBcvHost READ enteredBcvHost WRITE setEnteredBcvHost NOTIFY
                   enteredBcvHostChanged)
    Q_PROPERTY(QVariant enteredBcvPort READ enteredBcvPort WRITE setEnteredBcvPort NOTIFY
                   enteredBcvPortChanged)
    // True or false when known; an invalid QVariant while it is absent.
    Q_PROPERTY(QVariant serverMayStart READ serverMayStart WRITE setServerMayStart NOTIFY
                   serverMayStartChanged)
    Q_PROPERTY(int currentServerStatus READ currentServerStatus)
    Q_PROPERTY(bool serviceIsRunning READ serviceIsRunning)

public:
    // How long a request to start or stop the listener may go unanswered by a running
    // service before the window says so and can be edited again.
    static constexpr std::chrono::seconds kRequestAnswerTime{10};

    explicit Brisel_PelloraPref(const panehost::PaneFacilities& facilities);
    ~Brisel_PelloraPref() override;

    // Hooks of the host.
    void mainViewDidLoad() override;
    // Invalid entries, or settings that cannot be saved, are not left behind without asking:
    // the person goes back to them or discards them.
    UnselectReply shouldUnselect() override;
    void willUnselect() override;
    void didUnselect() override;

    // The administrator lock.
    void authorizationViewDidAuthorize(panehost::AuthorizationView& view) override;
    void authorizationViewDidDeauthorize(panehost::AuthorizationView& view) override;
    Q_INVOKABLE bool paneIsUnlocked() const;
    // Makes the settings controls editable or read-only (a locked value stays as readable as
    // an editable one).
    Q_INVOKABLE void setEnabled(bool enabled);

    // The entries and their checks.
    QVariant enteredBplPort() const { return enteredBplPort_; }
    QVariant enteredBcvHost() const { return enteredBcvHost_; }
    QVariant enteredBcvPort() const { return enteredBcvPort_; }
    QVariant serverMayStart() const { return serverMayStart_; }
    void setEnteredBplPort(const QVariant& value);
    void setEnteredBcvHost(const QVariant& value);
    void setEnteredBcvPort(const QVariant& value);
    void setServerMayStart(const QVariant& value);
    void observeValueForKeyPath(const QString& keyPath, const QVariant& newValue);
    Q_INVOKABLE bool isCanonical(const QVariant& value) const;
    Q_INVOKABLE bool isNumeric(const QString& text) const;
    Q_INVOKABLE QString trimString(const QString& text) const;
    Q_INVOKABLE bool ipAddressIsProper(const QString& text) const;
    Q_INVOKABLE bool portIsProper(int port) const;
    Q_INVOKABLE bool checkIfStartAllowed();

    // Saving and the service start. True when the settings domain was written; a `status`
    // number other than 0 (ServerStatus::Stopped) stores run-at-start. Entries that are not
    // valid are never written.
    Q_INVOKABLE bool savePreferences(int status);
    Q_INVOKABLE void checkIfServiceIsRunning();

    // Status display and control.
    void receivedNotification(const platform::Notification& notification);
    Q_INVOKABLE void sendNotification(const QString& message);
    Q_INVOKABLE void toggleStatus();
    Q_INVOKABLE void setServerStatus(ServerStatus status);
    Q_INVOKABLE QString localizedString(const QString& key) const;
    int currentServerStatus() const { return static_cast<int32_t>(currentServerStatus_); }
    bool serviceIsRunning() const { return presence_.isRunning(); }

    // The scripts folder chooser.
    Q_INVOKABLE void selectScriptsDir();

signals:
    void enteredBplPortChanged(const QVariant& value);
    void enteredBcvHostChanged(const QVariant& value);
    void enteredBcvPortChanged(const QVariant& value);
    void serverMayStartChanged(const QVariant& value);

protected:
    QWidget* createMainView(QWidget* parent) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Entry { BplPort, BcvHost, BcvPort };
    // What the window says about the service, in the message under the status.
    enum class ServiceProblem {
        None,
        ServiceNotStarted,   // the service manager refused
        ServiceSilent,       // started, but it does not show up
        ServiceFailed,       // it ended and the service manager gave it up
        RequestUnanswered,   // a running service did not answer a start or stop
        ListenerNotStarted,  // the service could not start its listener
    };

    // ServicePresence::Delegate
    void serviceAppeared() override;
    void serviceGone() override;
    void serviceStartBegan() override;
    void serviceStartFailed(const QString& reason) override;
    void serviceStartSilent() override;
    void serviceFailed(const platform::UnitState& state) override;

    void fitFieldsToFont();
    bool allIndicatorsHidden() const;
    QLineEdit* fieldOf(Entry entry) const;
    // Why `text` is not valid for `entry`, or nothing when it is; without a text, the field's.
    std::optional<QString> problemOf(Entry entry, const QString& text) const;
    std::optional<QString> problemOf(Entry entry) const;
    bool entriesValid() const;
    // Shows the check of `entry`: its indicator, its reason under it and in its accessible
    // description, and for an address of this computer where the key goes.
    void showCheck(Entry entry, const std::optional<QString>& problem);
    void showAllChecks();
    void paintProblemTexts();
    PaneValues shownValues() const;
    void showValues(const PaneValues& values);
    void showSaveProblems();
    void showServiceProblem(ServiceProblem problem, const QString& text);
    void clearServiceProblem(ServiceProblem problem);
    // The service has ended in order, or its name was freed: nobody answers until it is
    // started again.
    void serviceHasEnded();
    void awaitAnswer(ServerStatus request);
    void askBeforeLeaving(const QString& text, const QStringList& details);
    void leaveWithoutSaving();

    panehost::PaneFacilities facilities_;
    QTranslator translator_;
    std::unique_ptr<Ui::Brisel_PelloraPref> ui_;
    // The administrator lock, made with its authority and this pane as its delegate once the
    // main view is; the view owns it.
    panehost::AuthorizationView* authView_ = nullptr;
    QPushButton* retryButton_ = nullptr;  // in the service's message; the view owns it
    RunsPage* runsPage_ = nullptr;        // the Runs tab; the view owns it
    std::unique_ptr<StatusDisplay> status_;

    QVariant enteredBplPort_;
    QVariant enteredBcvHost_;
    QVariant enteredBcvPort_;
    QVariant serverMayStart_;
    ServerStatus currentServerStatus_ = ServerStatus::Stopped;
    // What the stores hold, as last read or written: locking goes back to it.
    PaneValues savedValues_;
    QStringList saveProblems_;
    ServiceProblem serviceProblem_ = ServiceProblem::None;
    // The request awaiting the listener's answer; each request gets a new number.
    int request_ = 0;
    bool awaitingAnswer_ = false;
    // This departure was decided in shouldUnselect: saved, or its changes discarded.
    bool departureSettled_ = false;
    ServicePresence presence_;
    // Last, so that they end before anything their callbacks reach goes: the run loop, the
    // center and the service manager may outlive the pane.
    platform::Subscription serverMessages_;
    platform::LifetimeGuard lifetime_;
};

}  // namespace pellora::pane
