#include "panehost/PreferencesWindow.h"

#include "panehost/Accessibility.h"
#include "panehost/PreferencePane.h"

#include <QCloseEvent>
#include <QEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace pellora::panehost {

PreferencesWindow::PreferencesWindow(PreferencePane& pane, const QString& title, QWidget* parent)
    : QWidget(parent), pane_(pane) {
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window's minimum size is set here, from the height that its width needs.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->addWidget(pane_.loadMainView(this));
    connect(&pane_, &PreferencePane::unselectReplied, this, &PreferencesWindow::paneReplied);
    installAccessibleRoles();
}

bool PreferencesWindow::event(QEvent* event) {
    // The layout has already taken the new size hints when the window sees the request.
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest) {
        fitHeightToWidth();
    }
    return handled;
}

void PreferencesWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitHeightToWidth();
}

// Left to itself, a window takes its minimum height from its content's size hints, which for
// wrapped texts are guesses at another width: a message that appears makes it grow too much,
// leaving a gap above the lock. The height that its width needs is its minimum instead.
void PreferencesWindow::fitHeightToWidth() {
    QLayout* content = layout();
    const QSize minimum = content->totalMinimumSize();
    const int needed = content->hasHeightForWidth()
                           ? content->totalHeightForWidth(std::max(width(), minimum.width()))
                           : minimum.height();
    // A window smaller than its new minimum grows to it.
    if (minimumSize() != QSize(minimum.width(), needed)) {
        setMinimumSize(minimum.width(), needed);
    }
}

void PreferencesWindow::closeEvent(QCloseEvent* event) {
    if (leaving_) {
        event->accept();
        return;
    }
    if (awaitingReply_) {
        event->ignore();
        return;
    }
    if (!std::exchange(leaveApproved_, false)) {
        switch (pane_.shouldUnselect()) {
            case PreferencePane::UnselectReply::Now:
                break;
            case PreferencePane::UnselectReply::Cancel:
                event->ignore();
                return;
            case PreferencePane::UnselectReply::Later:
                awaitingReply_ = true;
                event->ignore();
                return;
        }
    }
    leaving_ = true;
    pane_.willUnselect();
    event->accept();
}

void PreferencesWindow::paneReplied(bool shouldUnselect) {
    if (!std::exchange(awaitingReply_, false)) {
        return;
    }
    if (shouldUnselect) {
        leaveApproved_ = true;
        close();
    }
}

void PreferencesWindow::keyPressEvent(QKeyEvent* event) {
    // Only keys that no field took arrive here, as in a dialog.
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (event->key() == Qt::Key_Escape) {
            close();
            return;
        }
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            for (QPushButton* button : findChildren<QPushButton*>()) {
                if (button->isDefault() && button->isVisible() && button->isEnabled()) {
                    button->animateClick();
                    return;
                }
            }
        }
    }
    QWidget::keyPressEvent(event);
}

void PreferencesWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Only a close leaves the pane; minimizing hides the window too.
    if (leaving_) {
        leaving_ = false;
        pane_.didUnselect();
    }
}

}  // namespace pellora::panehost
