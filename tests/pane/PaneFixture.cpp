/*
 * Runs the real settings pane, loaded from its plugin, against fakes that stand in for what the
 * host lends it, and shows it in the host's own window. Tests drive it with clicks, keystrokes and
 * delivered notifications, then read back its widgets and Qt properties. The fake service manager
 * answers before its call returns, while the fake authority holds a question until answer() is
 * called. load() has to come first, because the other steps reach the widgets through the pane it
 * creates.
 */
#include "tests/pane/PaneFixture.h"

#include "panehost/MessageFrame.h"
#include "panehost/Translations.h"

#include <QAccessible>
#include <QCheckBox>
#include <QPluginLoader>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

namespace pellora::testing {

void FakeServiceManager::enableAndStart(const QString& unit, Completion completion) {
    started.append(unit);
    completion(failWith ? platform::Status::failure(*failWith) : platform::Status::success());
}

// A failure comes with a default state instead of `state`, so the prepared one is seen only on
// success.
void FakeServiceManager::readState(const QString& unit, StateAnswer answer) {
    stateAskedFor.append(unit);
    if (failWith) {
        answer(platform::Status::failure(*failWith), {});
        return;
    }
    answer(platform::Status::success(), state);
}

// `state` is cleared before the completion runs, so a readState() made from inside it already gets
// the default state. `failWith` is not looked at here: a reset succeeds even while the other two
// calls fail.
void FakeServiceManager::resetFailed(const QString& unit, Completion completion) {
    reset.append(unit);
    state = {};
    completion(platform::Status::success());
}

// One question is held at a time; a further one takes its place and the earlier completion is not
// called.
void FakeAuthority::checkAuthorization(const QString& action, bool allowUserInteraction,
                                       Completion completion) {
    asked.append(action);
    interactionAllowed = allowUserInteraction;
    pending = std::move(completion);
}

bool FakeAuthority::answer(platform::AuthorizationResult::Outcome outcome, const QString& problem) {
    if (!pending) {
        return false;
    }
    // `pending` is emptied before the call, because the completion may ask again at once. Clearing
    // it afterwards would wipe out that new question.
    Completion completion = std::move(pending);
    pending = nullptr;
    completion({outcome, problem});
    return true;
}

panehost::PreferencePanePlugin* panePlugin() {
    static QPluginLoader loader(QStringLiteral(PELLORA_PANE_PLUGIN));
    auto* plugin = qobject_cast<panehost::PreferencePanePlugin*>(loader.instance());
    if (plugin == nullptr) {
        // ADD_FAILURE, since the ASSERT macros return without a value and cannot be used here. The
        // test goes on, so callers must check for null.
        ADD_FAILURE() << "cannot load " << PELLORA_PANE_PLUGIN << ": "
                      << loader.errorString().toStdString();
    }
    return plugin;
}

PaneHarness::PaneHarness() {
    if (panehost::loadHostTranslations(hostTexts_)) {
        QCoreApplication::installTranslator(&hostTexts_);
    }
}

// The window goes first: the pane never touches its widgets when it is destroyed.
PaneHarness::~PaneHarness() {
    window_.reset();
    pane_.reset();
    QCoreApplication::removeTranslator(&hostTexts_);
}

void PaneHarness::load() {
    panehost::PreferencePanePlugin* plugin = panePlugin();
    ASSERT_NE(plugin, nullptr);
    pane_ = plugin->createPane(
        {runLoop, log, domains, credentials, center, services, authority, names, addresses, runs});
    window_ = std::make_unique<panehost::PreferencesWindow>(*pane_, plugin->paneTitle());
    window_->show();
}

// Real key events make the line edit emit textEdited, which setText() does not. No Return is
// pressed and the focus is not moved, so typing alone does not emit editingFinished.
void PaneHarness::type(const char* fieldName, const QString& text) {
    QLineEdit* line = edit(fieldName);
    ASSERT_NE(line, nullptr) << fieldName;
    ASSERT_TRUE(line->isEnabled() && !line->isReadOnly()) << fieldName << " is not editable";
    line->selectAll();
    QTest::keyClick(line, Qt::Key_Backspace);
    QTest::keyClicks(line, text);
}

void PaneHarness::unlock() {
    auto* lockButton = pane_->mainView()->findChild<QToolButton*>(QStringLiteral("lockButton"));
    ASSERT_NE(lockButton, nullptr);
    QTest::mouseClick(lockButton, Qt::LeftButton);
    // The click must have asked the authority by now: with no question pending, answer() returns
    // false and the helper fails.
    ASSERT_TRUE(authority.answer(platform::AuthorizationResult::Outcome::Authorized));
}

void PaneHarness::lock() {
    auto* lockButton = pane_->mainView()->findChild<QToolButton*>(QStringLiteral("lockButton"));
    ASSERT_NE(lockButton, nullptr);
    QTest::mouseClick(lockButton, Qt::LeftButton);
}

void PaneHarness::receive(const QString& message) {
    receive({words::kNotificationName, words::kServerSender, {{words::kMessageKey, message}}});
}

void PaneHarness::receive(const platform::Notification& notification) {
    center.deliver(notification);
}

// Read by property name, since the pane's own class lives in the plugin and only its base is known
// here. A missing property would read as 0.
int PaneHarness::currentServerStatus() const {
    return pane_->property("currentServerStatus").toInt();
}

QVariant PaneHarness::serverMayStart() const {
    return pane_->property("serverMayStart");
}

void PaneHarness::invoke(const char* method) {
    // A direct call, so the method's effects are there on return. It fails when the pane has no
    // invokable method of that name and signature.
    ASSERT_TRUE(QMetaObject::invokeMethod(pane_.get(), method, Qt::DirectConnection)) << method;
}

void PaneHarness::invoke(const char* method, int argument) {
    ASSERT_TRUE(
        QMetaObject::invokeMethod(pane_.get(), method, Qt::DirectConnection, Q_ARG(int, argument)))
        << method;
}

bool PaneHarness::editable(const char* name) {
    QWidget* widget = field<QWidget>(name);
    // A misspelt name also ends here and counts as not editable.
    if (widget == nullptr || !widget->isEnabled()) {
        return false;
    }
    if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        return !line->isReadOnly();
    }
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(widget)) {
        return !spin->isReadOnly();
    }
    // The read-only check box: a click changes nothing.
    if (auto* box = qobject_cast<QCheckBox*>(widget)) {
        // A check box has no read-only flag to ask, so a click is tried and taken back if it
        // worked. An editable box ends as it was, but whatever listens to it has heard two
        // changes.
        const bool before = box->isChecked();
        box->click();
        const bool changed = box->isChecked() != before;
        if (changed) {
            box->click();
        }
        return changed;
    }
    return true;
}

QString PaneHarness::messageText(const char* name) const {
    auto* frame = pane_->mainView()->findChild<panehost::MessageFrame*>(QString::fromLatin1(name));
    // A missing frame gives a text such as "(no saveFailure)", so the failed comparison names it
    // instead of crashing.
    return frame == nullptr ? QStringLiteral("(no %1)").arg(QString::fromLatin1(name))
                            : frame->text();
}

QString accessibleName(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible == nullptr ? QString() : accessible->text(QAccessible::Name);
}

QString accessibleDescription(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible == nullptr ? QString() : accessible->text(QAccessible::Description);
}

QImage imageOf(const QLabel* label) {
    // One fixed pixel format, so that comparing two images does not depend on how each pixmap is
    // stored.
    return label->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
}

}  // namespace pellora::testing
