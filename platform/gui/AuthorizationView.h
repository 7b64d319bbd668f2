#pragma once

// The administrator lock: a lock button that opens only when the system's authority grants
// the view's right, and closes again on the next click.

#include "platform/gui/PaneHostExport.h"

#include <QString>
#include <QWidget>

class QLabel;
class QToolButton;

namespace pellora::platform::gui {

class Authority;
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

    explicit AuthorizationView(QWidget* parent = nullptr);

    void setAuthority(Authority* authority) { authority_ = authority; }
    // The action the authority is asked about when the lock is clicked.
    void setRight(const QString& action) { right_ = action; }
    const QString& right() const { return right_; }
    void setDelegate(AuthorizationViewDelegate* delegate) { delegate_ = delegate; }

    // Shows the current state on the button and in the text beside it.
    void updateStatus();
    State state() const { return state_; }
    bool isUnlocked() const { return state_ == State::Unlocked; }
    // Why the lock could not be opened the last time, in plain words; empty when it could.
    QString problem() const;
    QToolButton* lockButton() const { return button_; }

public slots:
    // What a click on the lock does: ask to unlock while locked, lock while unlocked.
    void toggleLock();

protected:
    void changeEvent(QEvent* event) override;

private:
    void finishAsking(bool authorized, const QString& problem);
    void showProblem(const QString& problem);

    Authority* authority_ = nullptr;
    AuthorizationViewDelegate* delegate_ = nullptr;
    QString right_;
    State state_ = State::Locked;
    QToolButton* button_;
    QLabel* text_;
    MessageFrame* problem_;
};

}  // namespace pellora::platform::gui
