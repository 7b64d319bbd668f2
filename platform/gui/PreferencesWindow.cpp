#include "platform/gui/PreferencesWindow.h"

#include "platform/gui/PreferencePane.h"

#include <QCloseEvent>
#include <QEvent>
#include <QVBoxLayout>

namespace pellora::platform::gui {

PreferencesWindow::PreferencesWindow(PreferencePane& pane, const QString& title, QWidget* parent)
    : QWidget(parent), pane_(pane) {
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pane_.loadMainView(this));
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

// A window's layout bounds its height only by the one-line height of a wrapped text; the
// height that its width needs becomes the window's minimum here.
void PreferencesWindow::fitHeightToWidth() {
    QLayout* content = layout();
    if (content == nullptr || !content->hasHeightForWidth()) {
        return;
    }
    const int needed = content->totalHeightForWidth(width());
    // A window lower than its new minimum grows to it.
    if (minimumHeight() != needed) {
        setMinimumHeight(needed);
    }
}

void PreferencesWindow::closeEvent(QCloseEvent* event) {
    if (!leaving_) {
        leaving_ = true;
        pane_.willUnselect();
    }
    event->accept();
}

void PreferencesWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Only a close leaves the pane; minimizing hides the window too.
    if (leaving_) {
        leaving_ = false;
        pane_.didUnselect();
    }
}

}  // namespace pellora::platform::gui
