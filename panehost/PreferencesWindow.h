#pragma once

// The host's window around one pane: loads the pane's main view when it is created and tells
// the pane when the user leaves it by closing the window. It grows to the height that wrapped
// texts need at its width, so that a long message never squeezes the fields or is cut off.

#include "panehost/PaneHostExport.h"

#include <QWidget>

namespace pellora::panehost {

class PreferencePane;

class PELLORA_PANEHOST_EXPORT PreferencesWindow : public QWidget {
    Q_OBJECT

public:
    PreferencesWindow(PreferencePane& pane, const QString& title, QWidget* parent = nullptr);

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void fitHeightToWidth();

    PreferencePane& pane_;
    bool leaving_ = false;
};

}  // namespace pellora::panehost
