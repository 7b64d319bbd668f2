#pragma once

// A problem told to the person at the screen: wrapped text in a tinted frame with an error
// sign, in the manner of KDE's message widget, with the buttons that act on it (Retry) and,
// where the problem can wait, a button that dismisses it. Its colours are derived from the
// palette, so that it reads as well in a dark theme as in a light one, and it asks its layout
// for the height that its width needs, so a long message is never cut off. Screen readers
// know it as an alert and announce it when it appears and when its text changes.

#include "panehost/PaneHostExport.h"

#include <QColor>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QPalette;
class QPushButton;
class QToolButton;

namespace pellora::panehost {

class PELLORA_PANEHOST_EXPORT MessageFrame : public QWidget {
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
    // `colour` made darker on a light ground, lighter on a dark one, until it stands out from
    // `ground` by `contrast`.
    static QColor readableOn(const QColor& ground, QColor colour, double contrast);

    explicit MessageFrame(QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    // A button beside the text for what can be done about the problem; the frame owns it.
    QPushButton* addButton(const QString& text);
    // With a button that hides the frame (and emits dismissed()); its owner shows it again
    // for the next problem.
    void setDismissible(bool dismissible);
    QLabel* textLabel() const { return text_; }

signals:
    void dismissed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    int signSize() const;
    int padding() const;
    void updateMargins();
    void announce();

    QLabel* text_;
    QHBoxLayout* row_;
    QToolButton* dismiss_;
};

}  // namespace pellora::panehost
