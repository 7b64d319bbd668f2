/*
 * Builds a fixed dark palette, so pictures do not depend on the desktop's own colours. A few named
 * colours are shared between roles, and the disabled state is then set apart.
 */
#pragma once

// The dark palette the README's pictures are taken in, beside the light one of the Fusion style.

#include <QColor>
#include <QPalette>

namespace pellora::testing {

// A dark theme as Breeze Dark has it.
inline QPalette darkPalette() {
    // Roles not set below, such as Link, keep the colours of the default palette.
    QPalette palette;
    const QColor window(0x20, 0x23, 0x26);
    const QColor base(0x14, 0x16, 0x18);
    const QColor text(0xfc, 0xfc, 0xfc);
    const QColor button(0x29, 0x2c, 0x30);
    // Without a group, setColor applies to the active, inactive and disabled states together.
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, button);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, button);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, QColor(0xa1, 0xa9, 0xb1));
    palette.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    palette.setColor(QPalette::HighlightedText, text);
    palette.setColor(QPalette::Light, QColor(0x40, 0x44, 0x4a));
    palette.setColor(QPalette::Midlight, QColor(0x33, 0x37, 0x3b));
    palette.setColor(QPalette::Mid, QColor(0x1b, 0x1e, 0x20));
    palette.setColor(QPalette::Dark, QColor(0x10, 0x12, 0x14));
    palette.setColor(QPalette::Shadow, Qt::black);
    // These must follow the calls without a group, which would overwrite them. Disabled text is
    // greyer than the near-white used elsewhere, so it can be told apart.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xa1, 0xa9, 0xb1));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x8a, 0x91, 0x98));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x8a, 0x91, 0x98));
    return palette;
}

}  // namespace pellora::testing
