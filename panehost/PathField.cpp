/*
 * Replaces the line edit's painting only when the path has to be shortened. shownText makes that
 * choice from focus, echo mode and the width of textArea, and paintEvent draws in the same
 * rectangle, so measured and painted widths agree.
 */
#include "panehost/PathField.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace pellora::panehost {

namespace {

// QLineEdit's own space between the frame's contents and the text.
constexpr int kHorizontalMargin = 2;

}  // namespace

PathField::PathField(QWidget* parent) : QLineEdit(parent) {
    connect(this, &QLineEdit::textChanged, this, [this](const QString& path) { setToolTip(path); });
}

QRect PathField::textArea() const {
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    const QMargins margins = textMargins();
    return contents.adjusted(margins.left() + kHorizontalMargin, margins.top(),
                             -margins.right() - kHorizontalMargin, -margins.bottom());
}

QString PathField::shownText() const {
    // A focused field needs its real text for cursor and selection, and other echo modes are left
    // to the base class.
    if (hasFocus() || echoMode() != QLineEdit::Normal) {
        return text();
    }
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, textArea().width());
}

void PathField::paintEvent(QPaintEvent* event) {
    const QString shown = shownText();
    // Also true for an empty field, so the base class still draws any placeholder.
    if (shown == text()) {
        QLineEdit::paintEvent(event);
        return;
    }
    // The frame as the style draws it, and the shortened text where the line edit puts its.
    QPainter painter(this);
    QStyleOptionFrame option;
    initStyleOption(&option);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    painter.drawText(textArea(), static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter), shown);
}

}  // namespace pellora::panehost
