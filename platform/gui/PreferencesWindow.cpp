/*
 * Shows one pane's view as a window and tells the pane when it is left: closeEvent announces it
 * with willUnselect, and the hide that follows completes it with didUnselect.
 */
#include "platform/gui/PreferencesWindow.h"

#include "platform/gui/PreferencePane.h"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace pellora::platform::gui {

PreferencesWindow::PreferencesWindow(PreferencePane& pane, const QString& title, QWidget* parent)
    : QWidget(parent), pane_(pane) {
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pane_.loadMainView(this));
}

void PreferencesWindow::closeEvent(QCloseEvent* event) {
    // A second close event before the hide must not announce the leaving again.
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
