/*
 * Gives two of the host's widget classes their own accessibility roles through a factory that Qt
 * asks for an interface by class name.
 */
#include "panehost/Accessibility.h"

#include "panehost/MessageFrame.h"

#include <QAccessibleWidget>

namespace pellora::panehost {

namespace {

class WindowAccessible final : public QAccessibleWidget {
public:
    explicit WindowAccessible(QWidget* window) : QAccessibleWidget(window, QAccessible::Window) {}
};

// An alert whose name is its message, so that it is what a screen reader says.
class MessageAccessible final : public QAccessibleWidget {
public:
    explicit MessageAccessible(MessageFrame* frame)
        : QAccessibleWidget(frame, QAccessible::AlertMessage) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            // Read at each query, so the name follows the frame's current text. The cast holds
            // because the constructor takes only a MessageFrame.
            return static_cast<MessageFrame*>(widget())->text();
        }
        return QAccessibleWidget::text(t);
    }
};

// A null result leaves the object to Qt's other factories. The names compared are full meta-object
// names, so renaming a class or namespace must be repeated here, or the role is silently lost.
QAccessibleInterface* roleFor(const QString& className, QObject* object) {
    if (!object->isWidgetType()) {
        return nullptr;
    }
    auto* widget = static_cast<QWidget*>(object);
    if (className == QLatin1String("pellora::panehost::PreferencesWindow")) {
        return new WindowAccessible(widget);
    }
    if (className == QLatin1String("pellora::panehost::MessageFrame")) {
        if (auto* frame = qobject_cast<MessageFrame*>(object)) {
            return new MessageAccessible(frame);
        }
    }
    return nullptr;
}

}  // namespace

void installAccessibleRoles() {
    // The static's initializer runs once, even with several threads calling.
    static const bool installed = [] {
        QAccessible::installFactory(&roleFor);
        return true;
    }();
    (void)installed;
}

}  // namespace pellora::panehost
