#pragma once

// The host's window around one pane: loads the pane's main view when it is created, asks the
// pane before it closes and tells it when the user leaves it by closing the window. It grows
// to the height that wrapped texts need at its width, so that a long message never squeezes
// the fields or is cut off. Escape closes it; Enter presses the pane's default button.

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
    void keyPressEvent(QKeyEvent* event) override;

private:
    void fitHeightToWidth();
    void paneReplied(bool shouldUnselect);

    PreferencePane& pane_;
    bool leaving_ = false;
    // The pane answered Later and the person has not decided yet.
    bool awaitingReply_ = false;
    // The pane agreed to be left: the next close goes ahead without asking again.
    bool leaveApproved_ = false;
};

}  // namespace pellora::panehost
