#pragma once

// The two status rows of the window, the listener's and the link's: a symbol whose shape
// tells the state (a check, a cross, a warning sign, a busy ring, a stop square, a question
// mark) and a text. The symbols come from the desktop's icon theme where it has them, and are
// drawn otherwise, in colours fitted to the window's palette so that they stand out from it
// (3:1 at least). Each symbol's accessible name says its state.

#include "pane/StatusMessages.h"

#include <QPalette>
#include <QPixmap>
#include <QString>

class QLabel;
class QProgressBar;

namespace pellora::pane {

enum class StatusSymbol { Ok, Busy, Problem, Warning, Stopped, Unknown };

// The symbol of each state; a link that is not connected is a problem only while the
// listener is wanted, since a stopped listener takes the link down on purpose.
StatusSymbol symbolOf(ListenerShown state);
StatusSymbol symbolOf(LinkShown state, bool listenerWanted);

// The smallest contrast of a drawn symbol against the window.
inline constexpr double kSymbolContrast = 3.0;
// The colour a symbol is drawn in on `palette`'s window.
QColor symbolColour(StatusSymbol symbol, const QPalette& palette);
// The symbol drawn at `size` device-independent pixels.
QPixmap drawSymbol(StatusSymbol symbol, const QPalette& palette, int size, qreal pixelRatio);

class StatusDisplay {
public:
    StatusDisplay(QLabel* listenerIcon, QLabel* listenerText, QLabel* linkIcon, QLabel* linkText,
                  QProgressBar* busy);

    void showListener(ListenerShown state);
    void showLink(LinkShown state);
    ListenerShown listener() const { return listener_; }
    LinkShown link() const { return link_; }
    // Draws both rows again, in the current palette and language.
    void refresh();

private:
    void showSymbol(QLabel* icon, StatusSymbol symbol, const QString& rowName);

    QLabel* listenerIcon_;
    QLabel* listenerText_;
    QLabel* linkIcon_;
    QLabel* linkText_;
    QProgressBar* busy_;
    ListenerShown listener_ = ListenerShown::Unknown;
    LinkShown link_ = LinkShown::Unknown;
};

}  // namespace pellora::pane
