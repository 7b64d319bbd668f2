#pragma once

// The administrator lock: a lock button that opens only when the system's authority grants
// the view's right, and closes again on the next click.

#include "panehost/PaneHostExport.h"
#include "platform/Lifetime.h"

#include <QString>
#include <QWidget>

class QLabel;
class QToolButton;

namespace pellora::platform {
class Authority;
}

namespace pellora::panehost {

class MessageFrame;
class AuthorizationView;

class AuthorizationViewDelegate {
public:
    virtual ~AuthorizationViewDelegate() = default;
    virtual void authorizationViewDidAuthorize(AuthorizationView& view) = 0;
    virtual void authorizationViewDidDeauthorize(AuthorizationView& view) = 0;
};

class PELLORA_PANEHOST_EXPORT AuthorizationView : public QWidget {
    Q_OBJECT

public:
    enum class State { Locked, Asking, Unlocked };

    // The authority answers the lock's question and the delegate hears of every change; both
    // outlive the view.
    AuthorizationView(platform::Authority& authority, AuthorizationViewDelegate& delegate,
                      QWidget* parent = nullptr);

    // The action the authority is asked about when the lock is clicked.
    void setRight(const QString& action) { right_ = action; }
    const QString& right() const { return right_; }

    // Shows the current state on the button and in the text beside it.
    void updateStatus();
    State state() const { return state_; }
    bool isUnlocked() const { return state_ == State::Unlocked; }
    // Why the lock could not be opened the last time, in plain words; empty when it could.
    QString problem() const;
    // What the text beside the lock says, without its mnemonic mark.
    QString statusText() const;
    QToolButton* lockButton() const { return button_; }

public slots:
    // What a click on the lock does: ask to unlock while locked, lock while unlocked.
    void toggleLock();

protected:
    void changeEvent(QEvent* event) override;

private:
    void finishAsking(bool authorized, const QString& problem);
    void showProblem(const QString& problem);

    platform::Authority& authority_;
    AuthorizationViewDelegate& delegate_;
    QString right_;
    State state_ = State::Locked;
    bool showingState_ = false;  // the view turns the toggle to show its state
    QToolButton* button_;
    QLabel* text_;
    MessageFrame* problem_;
    // Last: an answer that comes after the view has gone finds it ended.
    platform::LifetimeGuard lifetime_;
};

}  // namespace pellora::panehost
