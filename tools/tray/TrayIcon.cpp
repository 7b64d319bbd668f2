/*
 * Turns the controller's state into a tray icon, its tooltip and its menu. refresh() runs once
 * during construction and again on each changed() signal, and reads everything anew from the
 * controller, so no status is kept here. Menu choices go back to the controller, except for
 * opening the scripts folder and hiding the icon; the controller's tell() texts appear as tray
 * messages. Pictures are drawn in code at several sizes, once per state, and then reused.
 */
#include "tools/tray/TrayIcon.h"

#include <QAction>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QUrl>

namespace pellora::tray {

namespace {

struct Look {
    QColor disc;
    enum Sign { Check, Cross, Exclamation, Dots, Bar, Question } sign;
};

// Stopped and ServiceNotRunning share one grey, so their signs alone tell them apart. A new state
// needs its own case, or it gets the question mark.
Look lookOf(TrayState state) {
    switch (state) {
        case TrayState::Working:
            return {QColor(0x1e, 0x84, 0x49), Look::Check};
        case TrayState::Trouble:
            return {QColor(0xc0, 0x1c, 0x28), Look::Exclamation};
        case TrayState::Busy:
            return {QColor(0xb5, 0x6d, 0x00), Look::Dots};
        case TrayState::Stopped:
            return {QColor(0x5e, 0x5c, 0x64), Look::Bar};
        case TrayState::ServiceNotRunning:
            return {QColor(0x5e, 0x5c, 0x64), Look::Cross};
        case TrayState::Unknown:
            break;
    }
    return {QColor(0x77, 0x76, 0x7b), Look::Question};
}

QPixmap draw(const Look& look, int size) {
    QPixmap pixmap(size, size);
    // A new pixmap's content is undefined, so without this the corners outside the disc could show
    // rubbish.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Positions are fractions of the size, so one drawing serves all sizes: at 32 pixels the disc
    // starts at 1.28 and is 29.44 wide.
    const qreal s = size;
    painter.setPen(Qt::NoPen);
    painter.setBrush(look.disc);
    painter.drawEllipse(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92));
    // The round cap is what makes drawPoint() below leave a round dot as wide as the pen. The
    // lower limit of 1.5 matters only under 12.5 pixels; at 16 the pen is already 1.92 wide.
    QPen pen(Qt::white, std::max<qreal>(1.5, s * 0.12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    switch (look.sign) {
        case Look::Check: {
            QPainterPath path;
            path.moveTo(s * 0.28, s * 0.52);
            path.lineTo(s * 0.44, s * 0.68);
            path.lineTo(s * 0.73, s * 0.34);
            painter.drawPath(path);
            break;
        }
        case Look::Cross:
            painter.drawLine(QPointF(s * 0.33, s * 0.33), QPointF(s * 0.67, s * 0.67));
            painter.drawLine(QPointF(s * 0.67, s * 0.33), QPointF(s * 0.33, s * 0.67));
            break;
        case Look::Exclamation:
            painter.drawLine(QPointF(s * 0.5, s * 0.26), QPointF(s * 0.5, s * 0.56));
            painter.drawPoint(QPointF(s * 0.5, s * 0.74));
            break;
        case Look::Dots:
            for (const qreal x : {0.3, 0.5, 0.7}) {
                painter.drawPoint(QPointF(s * x, s * 0.5));
            }
            break;
        case Look::Bar:
            painter.drawLine(QPointF(s * 0.32, s * 0.5), QPointF(s * 0.68, s * 0.5));
            break;
        case Look::Question: {
            QFont font = painter.font();
            // Set in pixels, not points, so that the sign follows the picture and not the screen's
            // resolution: 32 gives 19.
            font.setPixelSize(static_cast<int>(s * 0.62));
            font.setBold(true);
            painter.setFont(font);
            painter.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, QStringLiteral("?"));
            break;
        }
    }
    return pixmap;
}

}  // namespace

QIcon TrayIcon::pictureOf(TrayState state) {
    QIcon icon;
    const Look look = lookOf(state);
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        icon.addPixmap(draw(look, size));
    }
    return icon;
}

TrayIcon::TrayIcon(TrayController& controller, std::function<void()> quit)
    : controller_(controller) {
    // Created without a text; refresh() fills it in before the icon is shown.
    listenerAction_ = menu_.addAction(QString(), &controller_, &TrayController::toggleListener);
    menu_.addAction(tr("Open &settings"), &controller_, &TrayController::openSettings);
    menu_.addAction(tr("Open scripts &folder"), this, &TrayIcon::openScriptsFolder);
    menu_.addSection(tr("Recent runs"));
    // Stays in the menu as the fixed point before which refresh() inserts the run lines, keeping
    // them under their heading.
    recentRunsEnd_ = menu_.addSeparator();
    menu_.addAction(tr("&Hide icon"), this, std::move(quit));
    icon_.setContextMenu(&menu_);
    connect(&icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Other reasons, such as a middle click, do nothing.
                if (reason == QSystemTrayIcon::Trigger) {
                    controller_.openSettings();
                } else if (reason == QSystemTrayIcon::Context) {
                    menu_.popup(QCursor::pos());
                }
            });
    connect(&controller_, &TrayController::changed, this, &TrayIcon::refresh);
    connect(&controller_, &TrayController::tell, this, [this](const QString& text) {
        icon_.showMessage(tr("Pellora"), text, QSystemTrayIcon::Warning);
    });
    // The icon needs a picture and the menu its texts before show().
    refresh();
    icon_.show();
}

void TrayIcon::refresh() {
    const TrayState state = controller_.state();
    // Drawing six sizes on each signal would be wasted work, so a state's icon is drawn the first
    // time it is needed and kept.
    auto picture = pictures_.find(state);
    if (picture == pictures_.end()) {
        picture = pictures_.emplace(state, pictureOf(state)).first;
    }
    icon_.setIcon(picture->second);
    icon_.setToolTip(controller_.toolTip());
    listenerAction_->setText(controller_.listenerActionText());
    listenerAction_->setEnabled(controller_.listenerActionEnabled());
    // The last runs, each opening the settings window, whose Runs tab tells more.
    for (QAction* action : recentRunActions_) {
        // Removing an action does not delete it, and menu_ is its parent: without the delete, old
        // lines would pile up with each refresh until the menu is destroyed.
        menu_.removeAction(action);
        delete action;
    }
    recentRunActions_.clear();
    QStringList runs = controller_.recentRuns();
    const bool none = runs.isEmpty();
    // The placeholder goes through the same loop as real runs, but is disabled there, so it opens
    // nothing.
    if (none) {
        runs.append(tr("No runs yet"));
    }
    for (const QString& run : runs) {
        auto* action = new QAction(run, &menu_);
        // A run's line is no mnemonic.
        action->setText(QString(run).replace(u'&', QStringLiteral("&&")));
        action->setEnabled(!none);
        connect(action, &QAction::triggered, &controller_, &TrayController::openSettings);
        // Each line goes directly before the separator and so after the previous one, which keeps
        // the newest on top.
        menu_.insertAction(recentRunsEnd_, action);
        recentRunActions_.push_back(action);
    }
}

void TrayIcon::openScriptsFolder() {
    const QString folder = controller_.scriptsFolder();
    // Tested first so that a missing folder gets its own message, apart from a failure to open
    // one.
    if (!QDir(folder).exists()) {
        icon_.showMessage(tr("Pellora"), tr("The scripts folder %1 does not exist.").arg(folder),
                          QSystemTrayIcon::Warning);
        return;
    }
    // fromLocalFile() keeps characters such as "#" as part of the path, where a URL parsed from
    // plain text would take them as a fragment.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
        icon_.showMessage(tr("Pellora"),
                          tr("The scripts folder %1 could not be opened.").arg(folder),
                          QSystemTrayIcon::Warning);
    }
}

}  // namespace pellora::tray
