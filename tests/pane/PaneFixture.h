#pragma once

// The settings pane loaded from its plugin file, with fakes for every facility the host lends
// it: the control channel, the settings store, the credential store, the service manager, the
// authority behind the lock, and a manual clock.

#include "common/ControlWords.h"
#include "panehost/PreferencePane.h"
#include "panehost/PreferencesWindow.h"
#include "platform/Authority.h"
#include "platform/ServiceManager.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualRunLoop.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTranslator>
#include <QWidget>

#include <memory>
#include <optional>

namespace pellora::testing {

// Answers at once: success, or the failure `failWith`; a state asked for is `state`.
class FakeServiceManager final : public platform::ServiceManager {
public:
    void enableAndStart(const QString& unit, Completion completion) override;
    void readState(const QString& unit, StateAnswer answer) override;
    void resetFailed(const QString& unit, Completion completion) override;

    QStringList started;
    QStringList reset;
    QStringList stateAskedFor;
    std::optional<QString> failWith;
    platform::UnitState state;
};

// Holds each question until the test answers it.
class FakeAuthority final : public platform::Authority {
public:
    void checkAuthorization(const QString& action, bool allowUserInteraction,
                            Completion completion) override;
    // Answers the pending question; false when there is none.
    bool answer(platform::AuthorizationResult::Outcome outcome, const QString& problem = QString());

    QStringList asked;
    bool interactionAllowed = false;
    Completion pending;
};

// The plugin's entry, loaded once per process from the built plugin file.
panehost::PreferencePanePlugin* panePlugin();

class PaneHarness {
public:
    PaneHarness();
    ~PaneHarness();

    // Creates the pane and shows it in the host's window, which loads its main view and so
    // runs mainViewDidLoad.
    void load();
    panehost::PreferencePane& pane() { return *pane_; }
    QWidget& view() { return *pane_->mainView(); }
    panehost::PreferencesWindow& window() { return *window_; }

    template <typename T>
    T* field(const char* name) {
        return pane_->mainView()->findChild<T*>(QString::fromLatin1(name));
    }
    QLineEdit* edit(const char* name) { return field<QLineEdit>(name); }
    // The frame of a message: the service's problems or the save's.
    QWidget* message(const char* name) { return field<QWidget>(name); }
    QString messageText(const char* name) const;
    QLabel* label(const char* name) { return field<QLabel>(name); }
    QPushButton* button(const char* name) { return field<QPushButton>(name); }

    // Whether the field's value can be changed now (a locked one is read-only).
    bool editable(const char* name);
    // Types `text` into the field in place of its content, as a person would.
    void type(const char* fieldName, const QString& text);
    // Clicks the lock and lets the authority grant it.
    void unlock();
    // Clicks the open lock.
    void lock();
    // A control-channel message from the service.
    void receive(const QString& message);
    void receive(const platform::Notification& notification);

    int currentServerStatus() const;
    QVariant serverMayStart() const;
    void invoke(const char* method);
    void invoke(const char* method, int argument);

    platform::ManualRunLoop runLoop;
    RecordingLog log;
    MemoryDomainStore domains;
    MemoryCredentialStore credentials;
    RecordingNotificationCenter center;
    FakeServiceManager services;
    FakeAuthority authority;
    FakeNameWatch names;
    FakeHostAddresses addresses;
    FakeRunsClient runs;

private:
    // The host's texts in the default language, as the host installs them.
    QTranslator hostTexts_;
    std::unique_ptr<panehost::PreferencePane> pane_;
    std::unique_ptr<panehost::PreferencesWindow> window_;
};

// What a screen reader says for `widget`: its accessible name, and its description.
QString accessibleName(QWidget* widget);
QString accessibleDescription(QWidget* widget);
QImage imageOf(const QLabel* label);

}  // namespace pellora::testing
