#pragma once

// The Pellora settings pane: edits the settings domain behind the administrator lock, checks
// the entries as they are typed, shows the service's listener and Corvane link status, and
// starts and stops the listener over the control channel.

#include "panehost/AuthorizationView.h"
#include "panehost/PreferencePane.h"
#include "platform/Lifetime.h"
#include "platform/NotificationCenter.h"
#include "platform/Status.h"

#include <QStringList>
#include <QTranslator>
#include <QVariant>

#include <cstdint>
#include <memory>

class QLabel;

namespace Ui {
class Brisel_PelloraPref;
}

namespace pellora::pane {

// The pane's own record of the listener, as its button drives it.
enum class ServerStatus : int32_t {
    Stopped = 0,
    StartRequested = 1,
    Started = 2,
    StopRequested = 4,
};

class Brisel_PelloraPref final : public panehost::PreferencePane,
                                 public panehost::AuthorizationViewDelegate {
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
    explicit Brisel_PelloraPref(const panehost::PaneFacilities& facilities);
    ~Brisel_PelloraPref() override;

    // Hooks of the host.
    void mainViewDidLoad() override;
    void willUnselect() override;
    void didUnselect() override;

    // The administrator lock.
    void authorizationViewDidAuthorize(panehost::AuthorizationView& view) override;
    void authorizationViewDidDeauthorize(panehost::AuthorizationView& view) override;
    Q_INVOKABLE bool paneIsUnlocked() const;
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
    // number other than 0 (ServerStatus::Stopped) stores run-at-start.
    Q_INVOKABLE bool savePreferences(int status);
    Q_INVOKABLE void checkIfServiceIsRunning();

    // Status display and control.
    void receivedNotification(const platform::Notification& notification);
    Q_INVOKABLE void sendNotification(const QString& message);
    Q_INVOKABLE void toggleStatus();
    Q_INVOKABLE void setServerStatus(ServerStatus status);
    Q_INVOKABLE QString localizedString(const QString& key) const;
    void setStatusColor(int code, QLabel* imageView);
    int currentServerStatus() const { return static_cast<int32_t>(currentServerStatus_); }
    bool serviceIsRunning() const { return serviceIsRunning_; }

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
    void alignFieldColumns();
    bool allIndicatorsHidden() const;
    // The pane's message line: what the last save could not do, and why the service is not
    // there.
    void showMessages();
    // Asks the service manager for the service; its answer, or the service's silence, is
    // shown.
    void startService();
    void serviceStartFinished(const platform::Status& started);
    // The service has ended in order: nobody answers until it is started again.
    void serviceHasEnded();
    void showUnsavedOnLeaving();

    panehost::PaneFacilities facilities_;
    QTranslator translator_;
    std::unique_ptr<Ui::Brisel_PelloraPref> ui_;
    // The administrator lock, made with its authority and this pane as its delegate once the
    // main view is; the view owns it.
    panehost::AuthorizationView* authView_ = nullptr;

    QVariant enteredBplPort_;
    QVariant enteredBcvHost_;
    QVariant enteredBcvPort_;
    QVariant serverMayStart_;
    ServerStatus currentServerStatus_ = ServerStatus::Stopped;
    bool serviceIsRunning_ = false;
    QStringList saveProblems_;
    QString serviceProblem_;
    // Last, so that they end before anything their callbacks reach goes: the run loop, the
    // center and the service manager may outlive the pane.
    platform::Subscription serverMessages_;
    platform::LifetimeGuard lifetime_;
};

}  // namespace pellora::pane
