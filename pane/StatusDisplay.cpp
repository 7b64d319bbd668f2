/*
 * Turns the states of the listener and the link into a text, a symbol and an accessible name on
 * labels handed in by the caller. A state goes through textOf to a translation id and through
 * symbolOf to a StatusSymbol, which showSymbol takes from the icon theme or, failing that, from
 * drawSymbol. The rows are coupled: the link's symbol also depends on the last listener state, so
 * showListener redraws it too. Both last states are kept, which lets refresh repeat the rows
 * without new input.
 */
#include "pane/StatusDisplay.h"

#include "panehost/MessageFrame.h"

#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>

namespace pellora::pane {

namespace {

// In device-independent pixels, for themed and drawn symbols alike, so that a row keeps its size
// whichever source is used.
constexpr int kSymbolSize = 24;

// The hues of KDE's Breeze colours, made darker or lighter to stand out from each window.
QColor hueOf(StatusSymbol symbol, const QPalette& palette) {
    switch (symbol) {
        case StatusSymbol::Ok:
            return QColor(0x27, 0xae, 0x60);
        case StatusSymbol::Busy:
            return QColor(0x3d, 0xae, 0xe9);
        case StatusSymbol::Problem:
            return QColor(0xda, 0x44, 0x53);
        case StatusSymbol::Warning:
            return QColor(0xf6, 0x74, 0x00);
        case StatusSymbol::Stopped:
        case StatusSymbol::Unknown:
            break;
    }
    // Neutral: the text's own colour, halfway to the window.
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    // The mean of each channel in whole numbers: a text red of 35 on a window red of 239 gives
    // 137. symbolColour still adjusts the result for contrast.
    return QColor((text.red() + window.red()) / 2, (text.green() + window.green()) / 2,
                  (text.blue() + window.blue()) / 2);
}

// The names of the freedesktop icon naming rules; a busy ring is always drawn, as themes give
// "process-working" as a sheet of animation frames.
QString themeNameOf(StatusSymbol symbol) {
    switch (symbol) {
        case StatusSymbol::Ok:
            return QStringLiteral("emblem-default");
        case StatusSymbol::Problem:
            return QStringLiteral("dialog-error");
        case StatusSymbol::Warning:
            return QStringLiteral("dialog-warning");
        case StatusSymbol::Stopped:
            return QStringLiteral("media-playback-stop");
        case StatusSymbol::Unknown:
            return QStringLiteral("dialog-question");
        case StatusSymbol::Busy:
            break;
    }
    // The empty name tells showSymbol to draw the symbol itself.
    return QString();
}

// Gives a translation id, which showSymbol resolves with qtTrId when it builds the accessible
// name. A value outside the enum ends as unknown as well.
const char* meaningOf(StatusSymbol symbol) {
    switch (symbol) {
        case StatusSymbol::Ok:
            return "symbol_Ok";
        case StatusSymbol::Busy:
            return "symbol_Busy";
        case StatusSymbol::Problem:
            return "symbol_Problem";
        case StatusSymbol::Warning:
            return "symbol_Warning";
        case StatusSymbol::Stopped:
            return "symbol_Stopped";
        case StatusSymbol::Unknown:
            break;
    }
    return "symbol_Unknown";
}

// Also ids, looked up at each showListener call, so that refresh picks up a changed language.
const char* textOf(ListenerShown state) {
    switch (state) {
        case ListenerShown::Starting:
            return "message_BPLstarting";
        case ListenerShown::Running:
            return "message_BPLstarted";
        case ListenerShown::Stopping:
            return "message_BPLstopping";
        case ListenerShown::Stopped:
            return "message_BPLstopped";
        case ListenerShown::StartFailed:
            return "message_BPLstartFailed";
        case ListenerShown::ServiceStarting:
            return "message_ServiceStarting";
        case ListenerShown::ServiceNotRunning:
            return "message_ServiceEnded";
        case ListenerShown::Unknown:
            break;
    }
    return "message_BPLunknown";
}

const char* textOf(LinkShown state) {
    switch (state) {
        case LinkShown::Connecting:
            return "message_BCVconnecting";
        case LinkShown::Connected:
            return "message_BCVconnected";
        case LinkShown::SignedIn:
            return "message_BCVauthed";
        case LinkShown::KeyNotAccepted:
            return "message_BCVunauthed";
        case LinkShown::NotConnected:
            return "message_BCVdisconnected";
        case LinkShown::Unknown:
            break;
    }
    return "message_BCVunknown";
}

// Stopping, ServiceStarting and Unknown count as not wanted, so a link that drops in one of these
// states shows the stop square and not an error.
bool listenerWanted(ListenerShown state) {
    return state == ListenerShown::Starting || state == ListenerShown::Running;
}

}  // namespace

// States that pass by themselves share the busy ring, and both failures share the cross, so only
// the row's text tells these apart.
StatusSymbol symbolOf(ListenerShown state) {
    switch (state) {
        case ListenerShown::Running:
            return StatusSymbol::Ok;
        case ListenerShown::Starting:
        case ListenerShown::Stopping:
        case ListenerShown::ServiceStarting:
            return StatusSymbol::Busy;
        case ListenerShown::Stopped:
            return StatusSymbol::Stopped;
        case ListenerShown::StartFailed:
        case ListenerShown::ServiceNotRunning:
            return StatusSymbol::Problem;
        case ListenerShown::Unknown:
            break;
    }
    return StatusSymbol::Unknown;
}

// Connected is still busy, because the key has not been answered; the check appears only with
// SignedIn.
StatusSymbol symbolOf(LinkShown state, bool wanted) {
    switch (state) {
        case LinkShown::SignedIn:
            return StatusSymbol::Ok;
        case LinkShown::Connecting:
        case LinkShown::Connected:
            return StatusSymbol::Busy;
        case LinkShown::KeyNotAccepted:
            return StatusSymbol::Warning;
        case LinkShown::NotConnected:
            // With the listener Running this gives Problem, with it Stopped the neutral Stopped.
            return wanted ? StatusSymbol::Problem : StatusSymbol::Stopped;
        case LinkShown::Unknown:
            break;
    }
    return StatusSymbol::Unknown;
}

QColor symbolColour(StatusSymbol symbol, const QPalette& palette) {
    // A little above the bound, so that antialiased edges do not pull a reading below it.
    return panehost::MessageFrame::readableOn(palette.color(QPalette::Window),
                                              hueOf(symbol, palette), kSymbolContrast + 0.5);
}

// All shapes are given as fractions of `size`, so they scale together; the pixmap holds size times
// pixelRatio real pixels, such as 48 by 48 for size 24 at ratio 2.
QPixmap drawSymbol(StatusSymbol symbol, const QPalette& palette, int size, qreal pixelRatio) {
    QPixmap pixmap(QSize(size, size) * pixelRatio);
    // Set before the painter opens, so that it works in coordinates from 0 to `size` at each
    // ratio; otherwise the shapes would fill only a corner at ratio 2.
    pixmap.setDevicePixelRatio(pixelRatio);
    // A new pixmap's content is undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = symbolColour(symbol, palette);
    // The marks inside the shapes are painted in the window's colour, not cut out as transparent.
    // They look like holes only on that window colour, so a palette change needs a new drawing.
    const QColor cut = palette.color(QPalette::Window);
    const qreal s = size;
    const QRectF box(s * 0.06, s * 0.06, s * 0.88, s * 0.88);
    const qreal stroke = s * 0.12;
    QPen cutPen(cut, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (symbol) {
        case StatusSymbol::Ok: {
            painter.setPen(Qt::NoPen);
            painter.setBrush(ink);
            painter.drawEllipse(box);
            painter.setPen(cutPen);
            QPainterPath check;
            check.moveTo(s * 0.28, s * 0.52);
            check.lineTo(s * 0.44, s * 0.68);
            check.lineTo(s * 0.72, s * 0.34);
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(check);
            break;
        }
        case StatusSymbol::Problem: {
            painter.setPen(Qt::NoPen);
            painter.setBrush(ink);
            painter.drawEllipse(box);
            painter.setPen(cutPen);
            painter.drawLine(QPointF(s * 0.34, s * 0.34), QPointF(s * 0.66, s * 0.66));
            painter.drawLine(QPointF(s * 0.66, s * 0.34), QPointF(s * 0.34, s * 0.66));
            break;
        }
        case StatusSymbol::Warning: {
            QPainterPath triangle;
            triangle.moveTo(s * 0.5, s * 0.06);
            triangle.lineTo(s * 0.96, s * 0.90);
            triangle.lineTo(s * 0.04, s * 0.90);
            triangle.closeSubpath();
            // The outline in the same ink rounds the corners. It adds half its width, 0.03 of the
            // size, on each side, so the right corner at 0.96 ends at 0.99 and stays inside the
            // pixmap.
            painter.setPen(QPen(ink, s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.setBrush(ink);
            painter.drawPath(triangle);
            painter.setPen(cutPen);
            painter.drawLine(QPointF(s * 0.5, s * 0.36), QPointF(s * 0.5, s * 0.60));
            // A point drawn with a round cap becomes a dot as wide as the pen, 2.88 at size 24:
            // the dot of the exclamation mark.
            painter.drawPoint(QPointF(s * 0.5, s * 0.76));
            break;
        }
        case StatusSymbol::Busy: {
            // A ring with a gap, as spinners show.
            painter.setPen(QPen(ink, s * 0.16, Qt::SolidLine, Qt::RoundCap));
            painter.setBrush(Qt::NoBrush);
            // Qt counts angles in sixteenths of a degree, counter-clockwise from three o'clock.
            // The arc starts at the top and runs 270 degrees clockwise to nine o'clock, leaving
            // the upper left quarter open. The box is inset by half the pen's width, so the ring's
            // outer edge lies on the box.
            painter.drawArc(box.adjusted(s * 0.08, s * 0.08, -s * 0.08, -s * 0.08), 90 * 16,
                            -270 * 16);
            break;
        }
        case StatusSymbol::Stopped: {
            painter.setPen(Qt::NoPen);
            painter.setBrush(ink);
            painter.drawRoundedRect(QRectF(s * 0.2, s * 0.2, s * 0.6, s * 0.6), s * 0.08, s * 0.08);
            break;
        }
        case StatusSymbol::Unknown: {
            painter.setPen(QPen(ink, s * 0.08));
            painter.setBrush(Qt::NoBrush);
            // Inset by half the pen's width, as for the busy ring.
            painter.drawEllipse(box.adjusted(s * 0.04, s * 0.04, -s * 0.04, -s * 0.04));
            QFont font = painter.font();
            font.setBold(true);
            // In pixels rather than points, so that the glyph follows the symbol and not the
            // screen's resolution: size 24 gives 14.
            font.setPixelSize(static_cast<int>(s * 0.6));
            painter.setFont(font);
            painter.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, QStringLiteral("?"));
            break;
        }
    }
    return pixmap;
}

// The widgets are neither owned nor checked: they must not be null, as refresh uses them at once,
// and must outlive this object. Both rows begin as Unknown.
StatusDisplay::StatusDisplay(QLabel* listenerIcon, QLabel* listenerText, QLabel* linkIcon,
                             QLabel* linkText, QProgressBar* busy)
    : listenerIcon_(listenerIcon),
      listenerText_(listenerText),
      linkIcon_(linkIcon),
      linkText_(linkText),
      busy_(busy) {
    refresh();
}

void StatusDisplay::showListener(ListenerShown state) {
    // Stored first, since the link's symbol below is chosen from listener_.
    listener_ = state;
    listenerText_->setText(qtTrId(textOf(state)));
    showSymbol(listenerIcon_, symbolOf(state), qtTrId("accessible_ListenerStatus"));
    // The bar shows only while the service itself is being started; a starting listener has just
    // its busy ring.
    busy_->setVisible(state == ListenerShown::ServiceStarting);
    // The link's symbol depends on whether the listener is wanted.
    showSymbol(linkIcon_, symbolOf(link_, listenerWanted(listener_)),
               qtTrId("accessible_LinkStatus"));
}

void StatusDisplay::showLink(LinkShown state) {
    // Kept so that a later showListener can choose the link's symbol again.
    link_ = state;
    linkText_->setText(qtTrId(textOf(state)));
    showSymbol(linkIcon_, symbolOf(state, listenerWanted(listener_)),
               qtTrId("accessible_LinkStatus"));
}

// Drawn symbols hold fixed colours and the labels hold finished text, so neither follows a palette
// or language change until this runs.
void StatusDisplay::refresh() {
    showListener(listener_);
    showLink(link_);
}

void StatusDisplay::showSymbol(QLabel* icon, StatusSymbol symbol, const QString& rowName) {
    const QString themeName = themeNameOf(symbol);
    // Taken from the label, so that the symbol is sharp on the screen the label is on now.
    const qreal ratio = icon->devicePixelRatioF();
    // Only a theme the desktop chose: without one, Qt's fallback has none of these.
    if (!themeName.isEmpty() && !QIcon::themeName().isEmpty() &&
        QIcon::themeName() != QLatin1String("hicolor") && QIcon::hasThemeIcon(themeName)) {
        icon->setPixmap(QIcon::fromTheme(themeName).pixmap(QSize(kSymbolSize, kSymbolSize), ratio));
    } else {
        icon->setPixmap(drawSymbol(symbol, icon->palette(), kSymbolSize, ratio));
    }
    // Both values go in with one arg call, so that a percent sign and digit inside the row's name
    // are not taken for a place to fill.
    icon->setAccessibleName(
        qtTrId("accessible_StatusSymbol").arg(rowName, qtTrId(meaningOf(symbol))));
}

}  // namespace pellora::pane
