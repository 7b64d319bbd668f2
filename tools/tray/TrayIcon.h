#pragma once

// The tray icon of TrayController's state: its picture and tooltip, and its menu (Start or Stop
// listener, Open settings, Open scripts folder, the last runs, Hide icon). A click on the icon
// opens the settings; a host that asks the icon for its menu (rather than showing the menu
// itself) gets it shown at the pointer.

#include "tools/tray/TrayController.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <map>
#include <vector>

class QAction;

namespace pellora::tray {

class TrayIcon final : public QObject {
    Q_OBJECT

public:
    // Shows the icon at once; `quit` ends the program (the service runs on).
    TrayIcon(TrayController& controller, std::function<void()> quit);

    // The picture of `state`, drawn in the sizes trays use: a disc whose sign tells the state
    // as its colour does (a check, a cross, an exclamation mark, three dots, a bar, a question
    // mark), so that colour is never the only difference.
    static QIcon pictureOf(TrayState state);

private:
    void refresh();
    void openScriptsFolder();

    TrayController& controller_;
    QMenu menu_;
    QAction* listenerAction_ = nullptr;
    QAction* recentRunsEnd_ = nullptr;  // the recent runs go before it
    std::vector<QAction*> recentRunActions_;
    QSystemTrayIcon icon_;
    std::map<TrayState, QIcon> pictures_;
};

}  // namespace pellora::tray
