#pragma once

// A problem told to the person at the screen: wrapped text in a tinted frame with an error
// sign, in the manner of KDE's message widget. Its colours are derived from the palette, so
// that it reads as well in a dark theme as in a light one, and it asks its layout for the
// height that its width needs, so a long message is never cut off.

#include "panehost/PaneHostExport.h"

#include <QColor>
#include <QLabel>

class QPalette;

namespace pellora::panehost {

class PELLORA_PANEHOST_EXPORT MessageFrame : public QLabel {
    Q_OBJECT

public:
    struct Colours {
        QColor background;
        QColor accent;  // frame and sign
        QColor text;
    };
    // The smallest contrast of the text against its background, and of the sign against the
    // window: the WCAG level for normal text.
    static constexpr double kMinimumContrast = 4.5;

    static Colours errorColours(const QPalette& palette);
    // WCAG contrast ratio of two colours, from 1 (same luminance) to 21 (black on white).
    static double contrastRatio(const QColor& first, const QColor& second);

    explicit MessageFrame(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    int signSize() const;
    int padding() const;
    void updateMargins();
};

}  // namespace pellora::panehost
