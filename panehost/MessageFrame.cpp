#include "panehost/MessageFrame.h"

#include <QAccessible>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace pellora::panehost {

namespace {

// The hue of errors in KDE's Breeze colours; its lightness is fitted to each palette.
const QColor kErrorHue(0xda, 0x44, 0x53);
// How much of the accent tints the window colour behind the text, at most.
constexpr double kTint = 0.18;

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

// The hue made darker on a light ground and lighter on a dark one until it stands out.
QColor readableOn(const QColor& ground, QColor colour) {
    const bool darkGround = luminance(ground) < 0.18;
    for (int step = 0;
         step < 40 && MessageFrame::contrastRatio(colour, ground) < MessageFrame::kMinimumContrast;
         ++step) {
        colour = darkGround ? colour.lighter(108) : colour.darker(108);
    }
    return colour;
}

}  // namespace

double MessageFrame::contrastRatio(const QColor& first, const QColor& second) {
    const double a = luminance(first);
    const double b = luminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

MessageFrame::Colours MessageFrame::errorColours(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Window);
    const QColor text = palette.color(QPalette::WindowText);
    const QColor accent = readableOn(window, kErrorHue);
    // Less tint where the theme's own text contrast leaves little room.
    QColor background = window;
    for (double share = kTint; share > 0; share -= 0.02) {
        const QColor tinted = mix(window, accent, share);
        if (contrastRatio(text, tinted) >= kMinimumContrast) {
            background = tinted;
            break;
        }
    }
    return {background, accent, text};
}

MessageFrame::MessageFrame(QWidget* parent) : QLabel(parent) {
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    updateMargins();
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
    setContentsMargins(2 * pad + signSize(), pad, pad, pad);
}

void MessageFrame::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateMargins();
    }
    QLabel::changeEvent(event);
}

void MessageFrame::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    // Screen readers announce it as an alert, as they do a message box.
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

void MessageFrame::paintEvent(QPaintEvent* event) {
    const Colours colours = errorColours(palette());
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal radius = padding();
        painter.setPen(QPen(colours.accent, 1));
        painter.setBrush(colours.background);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);

        // The sign: a round mark with "!" cut out, beside the first line.
        const int size = signSize();
        const int lineHeight = fontMetrics().height();
        const QRectF sign(padding(), contentsMargins().top() + (lineHeight - size) / 2.0, size,
                          size);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colours.accent);
        painter.drawEllipse(sign);
        painter.setBrush(colours.background);
        const qreal stroke = size / 7.0;
        const qreal x = sign.center().x() - stroke / 2;
        painter.drawRoundedRect(QRectF(x, sign.top() + size * 0.2, stroke, size * 0.4), stroke / 2,
                                stroke / 2);
        painter.drawEllipse(QRectF(x, sign.top() + size * 0.68, stroke, stroke));
    }
    QLabel::paintEvent(event);
}

}  // namespace pellora::panehost
