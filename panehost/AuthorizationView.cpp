#include "panehost/AuthorizationView.h"

#include "panehost/MessageFrame.h"
#include "platform/Authority.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace pellora::panehost {

namespace {

// A padlock drawn in the palette's text colour, so that it fits every theme.
QIcon padlock(bool open, const QColor& colour) {
    constexpr int kSize = 32;
    QPixmap pixmap(kSize, kSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 3));
    painter.setBrush(Qt::NoBrush);
    const QRectF shackle = open ? QRectF(13, 3, 12, 16) : QRectF(9, 3, 14, 18);
    painter.drawArc(shackle, 0, 180 * 16);
    const qreal legBottom = 16;
    painter.drawLine(QPointF(shackle.right(), shackle.center().y()),
                     QPointF(shackle.right(), legBottom));
    if (!open) {
        painter.drawLine(QPointF(shackle.left(), shackle.center().y()),
                         QPointF(shackle.left(), legBottom));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(5, 15, 22, 15), 3, 3);
    return QIcon(pixmap);
}

// The lock as a toggle that is down while locked. Its focus ring is drawn in the window
// text's hue at a contrast the eye finds (3:1 against the window, the level for the parts
// of a control), where the style's own ring is a faint tint of the highlight.
class LockButton final : public QToolButton {
public:
    static constexpr double kFocusRingContrast = 3.0;

    explicit LockButton(QWidget* parent) : QToolButton(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        // Drawn as a plain button whatever its toggle says: the padlock shows the state.
        QStylePainter button(this);
        QStyleOptionToolButton option;
        initStyleOption(&option);
        option.state &= ~QStyle::State_On;
        button.drawComplexControl(QStyle::CC_ToolButton, option);
        button.end();
        if (!hasFocus()) {
            return;
        }
        const QColor window = palette().color(QPalette::Window);
        const QColor ring = MessageFrame::readableOn(window, palette().color(QPalette::Highlight),
                                                     kFocusRingContrast + 0.5);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(ring, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
};

}  // namespace

AuthorizationView::AuthorizationView(platform::Authority& authority,
                                     AuthorizationViewDelegate& delegate, QWidget* parent)
    : QWidget(parent),
      authority_(authority),
      delegate_(delegate),
      button_(new LockButton(this)),
      text_(new QLabel(this)),
      problem_(new MessageFrame(this)) {
    button_->setObjectName(QStringLiteral("lockButton"));
    button_->setIconSize(QSize(32, 32));
    button_->setAutoRaise(true);
    // Down while locked: screen readers tell the state with the name.
    button_->setCheckable(true);
    button_->setAccessibleName(tr("Administrator lock"));
    text_->setObjectName(QStringLiteral("lockText"));
    text_->setWordWrap(true);
    // The text's underlined letter clicks the lock, as a button's mnemonic does.
    text_->setBuddy(button_);
    problem_->setObjectName(QStringLiteral("lockProblem"));
    problem_->hide();

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(button_);
    row->addWidget(text_, 1);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addLayout(row);
    column->addWidget(problem_);

    // Toggled, not clicked: a screen reader's "toggle" action turns the lock without a click.
    // The view's own turns, which show the state, do not count.
    connect(button_, &QToolButton::toggled, this, [this] {
        if (!showingState_) {
            toggleLock();
        }
    });
    updateStatus();
}

void AuthorizationView::updateStatus() {
    const QColor colour = palette().color(QPalette::WindowText);
    switch (state_) {
        case State::Locked:
            button_->setIcon(padlock(false, colour));
            button_->setEnabled(true);
            text_->setText(tr("&Click the lock to make changes."));
            break;
        case State::Asking:
            button_->setIcon(padlock(false, colour));
            button_->setEnabled(false);
            text_->setText(tr("Waiting for authorization…"));
            break;
        case State::Unlocked:
            button_->setIcon(padlock(true, colour));
            button_->setEnabled(true);
            text_->setText(tr("&Click the lock to prevent further changes."));
            break;
    }
    showingState_ = true;
    button_->setChecked(state_ != State::Unlocked);
    showingState_ = false;
    const QString said = QString(text_->text()).remove(QLatin1Char('&'));
    button_->setToolTip(said);
    button_->setAccessibleDescription(said);
}

QString AuthorizationView::statusText() const {
    return QString(text_->text()).remove(QLatin1Char('&'));
}

void AuthorizationView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The padlock is drawn in the palette's colours.
    if (event->type() == QEvent::PaletteChange) {
        updateStatus();
    }
}

QString AuthorizationView::problem() const {
    return problem_->isHidden() ? QString() : problem_->text();
}

void AuthorizationView::toggleLock() {
    switch (state_) {
        case State::Asking:
            return;
        case State::Unlocked:
            state_ = State::Locked;
            updateStatus();
            delegate_.authorizationViewDidDeauthorize(*this);
            return;
        case State::Locked:
            break;
    }
    if (right_.isEmpty()) {
        showProblem(tr("This lock has no action to ask about, so it stays locked."));
        // The click may have turned the toggle; it shows the state again.
        updateStatus();
        return;
    }
    state_ = State::Asking;
    showProblem(QString());
    updateStatus();
    // The view may be gone by the time the answer comes.
    authority_.checkAuthorization(
        right_, true, lifetime_.guard([this](const platform::AuthorizationResult& r) {
            switch (r.outcome) {
                case platform::AuthorizationResult::Outcome::Authorized:
                    finishAsking(true, QString());
                    break;
                case platform::AuthorizationResult::Outcome::NotAuthorized:
                    finishAsking(false, tr("The lock stays locked: authorization was "
                                           "refused or cancelled."));
                    break;
                case platform::AuthorizationResult::Outcome::Unavailable:
                    finishAsking(false, tr("The lock stays locked. %1").arg(r.problem));
                    break;
            }
        }));
}

void AuthorizationView::finishAsking(bool authorized, const QString& problem) {
    state_ = authorized ? State::Unlocked : State::Locked;
    showProblem(problem);
    updateStatus();
    if (authorized) {
        delegate_.authorizationViewDidAuthorize(*this);
    }
}

void AuthorizationView::showProblem(const QString& problem) {
    problem_->setText(problem);
    problem_->setVisible(!problem.isEmpty());
}

}  // namespace pellora::panehost
