/*
 * Draws a message as a tinted frame whose colours are worked out from the palette at each paint,
 * so no stored colour goes stale when the theme changes. The label, the added buttons and the
 * dismiss button share one row layout, while the sign is painted by hand into the left margin that
 * updateMargins keeps free. Layout and painting both measure with signSize and padding, so they
 * must change together.
 */
#include "panehost/MessageFrame.h"

#include "panehost/Accessibility.h"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace pellora::panehost {

namespace {

// The hue of errors in KDE's Breeze colours; its lightness is fitted to each palette.
const QColor kErrorHue(0xda, 0x44, 0x53);
// How much of the accent tints the window colour behind the text, at most.
constexpr double kTint = 0.18;

// Undoes the sRGB gamma curve for a channel from 0 to 1: 0.5 becomes about 0.214.
double linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& colour) {
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

QColor mix(const QColor& ground, const QColor& ink, double share) {
    return QColor::fromRgbF(
        static_cast<float>(ground.redF() * (1 - share) + ink.redF() * share),
        static_cast<float>(ground.greenF() * (1 - share) + ink.greenF() * share),
        static_cast<float>(ground.blueF() * (1 - share) + ink.blueF() * share));
}

}  // namespace

double MessageFrame::contrastRatio(const QColor& first, const QColor& second) {
    const double a = luminance(first);
    const double b = luminance(second);
    // Sorting the two makes the argument order irrelevant, and 0.05 keeps the divisor above zero:
    // white on black gives 1.05 / 0.05 = 21.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor MessageFrame::readableOn(const QColor& ground, QColor colour, double contrast) {
    // Near 0.18 white and black contrast about equally with the ground (1.05 / 0.23 and 0.23 /
    // 0.05, both about 4.6), so the colour moves towards the end with more room.
    const bool darkGround = luminance(ground) < 0.18;
    // The step limit ends the loop where no progress is possible: lighter() scales the HSV value,
    // so black stays black. The result can then fall short of `contrast`.
    for (int step = 0; step < 40 && contrastRatio(colour, ground) < contrast; ++step) {
        colour = darkGround ? colour.lighter(108) : colour.darker(108);
    }
    return colour;
}

MessageFrame::Colours MessageFrame::errorColours(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Window);
    const QColor text = palette.color(QPalette::WindowText);
    const QColor accent = readableOn(window, kErrorHue, kMinimumContrast);
    // Less tint where the theme's own text contrast leaves little room.
    QColor background = window;
    // Tries 0.18, 0.16 and so on, keeping the first tint on which the text is readable; if none
    // passes, the plain window colour stays.
    for (double share = kTint; share > 0; share -= 0.02) {
        const QColor tinted = mix(window, accent, share);
        if (contrastRatio(text, tinted) >= kMinimumContrast) {
            background = tinted;
            break;
        }
    }
    return {background, accent, text};
}

MessageFrame::MessageFrame(QWidget* parent)
    : QWidget(parent),
      text_(new QLabel(this)),
      row_(new QHBoxLayout(this)),
      dismiss_(new QToolButton(this)) {
    installAccessibleRoles();
    text_->setObjectName(QStringLiteral("messageText"));
    text_->setWordWrap(true);
    // Keeps a message that contains markup characters from being rendered as rich text.
    text_->setTextFormat(Qt::PlainText);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    dismiss_->setObjectName(QStringLiteral("dismissMessage"));
    dismiss_->setAutoRaise(true);
    dismiss_->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton, nullptr, this));
    dismiss_->setToolTip(tr("Dismiss"));
    dismiss_->setAccessibleName(tr("Dismiss"));
    // Hidden explicitly, so showing the frame does not bring it up; setDismissible does.
    dismiss_->hide();
    connect(dismiss_, &QToolButton::clicked, this, [this] {
        hide();
        emit dismissed();
    });
    row_->addWidget(text_, 1);
    row_->addWidget(dismiss_, 0, Qt::AlignTop);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    updateMargins();
}

QString MessageFrame::text() const {
    return text_->text();
}

void MessageFrame::setText(const QString& text) {
    if (text == text_->text()) {
        return;
    }
    text_->setText(text);
    // A new problem while the frame is already shown is announced too.
    if (isVisible()) {
        announce();
    }
}

QPushButton* MessageFrame::addButton(const QString& text) {
    auto* button = new QPushButton(text, this);
    // Inserting at the dismiss button's index keeps that button last and the others in the order
    // they were added.
    row_->insertWidget(row_->indexOf(dismiss_), button, 0, Qt::AlignTop);
    return button;
}

void MessageFrame::setDismissible(bool dismissible) {
    dismiss_->setVisible(dismissible);
}

int MessageFrame::signSize() const {
    return std::max(style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this),
                    fontMetrics().height());
}

int MessageFrame::padding() const {
    return std::max(4, fontMetrics().height() / 3);
}

void MessageFrame::updateMargins() {
    const int pad = padding();
    // With a font height of 18 and a small icon of 16, padding is 6 and the sign 18: the sign
    // spans 6 to 24 and the text starts at 30.
    row_->setContentsMargins(2 * pad + signSize(), pad, pad, pad);
    row_->setSpacing(pad);
}

void MessageFrame::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateMargins();
    }
    QWidget::changeEvent(event);
}

void MessageFrame::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    announce();
}

void MessageFrame::announce() {
    // Screen readers announce an alert as it shows, as they do a message box; the name is
    // the text, so a changed text is a changed name.
    QAccessibleEvent nameChanged(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&nameChanged);
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

void MessageFrame::paintEvent(QPaintEvent*) {
    const Colours colours = errorColours(palette());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal radius = padding();
    painter.setPen(QPen(colours.accent, 1));
    painter.setBrush(colours.background);
    // A one-pixel pen is centred on its path, so the half-pixel inset keeps the outline sharp and
    // inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);

    // The sign: a round mark with "!" cut out, beside the first line of the text.
    const int size = signSize();
    const int lineHeight = text_->fontMetrics().height();
    // Centred on the first text line; an icon taller than the line starts above the label's top.
    const QRectF sign(padding(), text_->geometry().top() + (lineHeight - size) / 2.0, size, size);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colours.accent);
    painter.drawEllipse(sign);
    painter.setBrush(colours.background);
    const qreal stroke = size / 7.0;
    const qreal x = sign.center().x() - stroke / 2;
    // For a sign of 21 the stroke is 3 wide: the bar runs from 4.2 to 12.6 and the dot from 14.28
    // to 17.28.
    painter.drawRoundedRect(QRectF(x, sign.top() + size * 0.2, stroke, size * 0.4), stroke / 2,
                            stroke / 2);
    painter.drawEllipse(QRectF(x, sign.top() + size * 0.68, stroke, stroke));
}

}  // namespace pellora::panehost
