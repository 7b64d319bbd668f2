#pragma once

// Notices on the user's desktop: the messages the desktop's notification server shows.

#include <QList>
#include <QPair>
#include <QString>

#include <functional>

namespace pellora::platform {

struct DesktopNotice {
    enum class Urgency { Low = 0, Normal = 1, Critical = 2 };

    QString summary;
    QString body;
    QString iconName;  // a name of the desktop's icon theme, or nothing
    Urgency urgency = Urgency::Normal;
    // The buttons offered, each a key and its label; the key "default" is a click on the
    // notice itself and has no button.
    QList<QPair<QString, QString>> actions;
};

class DesktopNotifier {
public:
    // `kind` names the place a notice stands in; `actionKey` is the key of the action chosen.
    using ActionHandler = std::function<void(const QString& kind, const QString& actionKey)>;

    virtual ~DesktopNotifier() = default;

    // Shows `notice` in the place of `kind`, in place of the notice standing there, if any, so
    // that each kind has at most one notice on the desktop. Returns at once; where no
    // notification server answers, nothing is shown.
    virtual void show(const QString& kind, const DesktopNotice& notice) = 0;
    // Takes away the notice of `kind`; nothing when there is none.
    virtual void withdraw(const QString& kind) = 0;
    // `handler` gets every action the user chooses on one of the notices, on this thread's
    // event loop, in place of the handler before.
    virtual void setActionHandler(ActionHandler handler) = 0;
};

}  // namespace pellora::platform
