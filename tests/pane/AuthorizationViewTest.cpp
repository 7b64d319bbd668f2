// The administrator lock on its own, with an authority that answers when the test says so.

#include "panehost/AuthorizationView.h"
#include "tests/pane/PaneFixture.h"
#include "tests/pane/RecordingLockDelegate.h"

#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace pellora::testing {
namespace {

using panehost::AuthorizationView;
using platform::AuthorizationResult;

// Drives the lock through its button and compares two records: the rights that reached the fake
// authority and the calls that reached the delegate. A click or toggle leaves a question open
// until the test itself calls answer(), so the view can be looked at while it is still asking.
// Authority and delegate are declared before the view in each test, because the view works with
// both and has to be destroyed first.
const QString kRight = QStringLiteral("de.brisel.pellora.prefpane.unlock");

TEST(AuthorizationView, AnAnswerThatComesAfterTheViewHasGoneReachesNothing) {
    FakeAuthority authority;
    RecordingLockDelegate delegate;
    auto view = std::make_unique<AuthorizationView>(authority, delegate);
    view->setRight(kRight);
    QTest::mouseClick(view->lockButton(), Qt::LeftButton);
    ASSERT_EQ(authority.asked, QStringList{kRight});

    // The view goes while its question is still open. The answer given afterwards must neither
    // reach the delegate nor touch the destroyed view.
    view.reset();
    EXPECT_TRUE(authority.answer(AuthorizationResult::Outcome::Authorized));
    EXPECT_TRUE(delegate.calls.isEmpty());
}

TEST(AuthorizationView, AsksOnceWhileTheQuestionIsOpenAndTellsTheDelegateOfEachChange) {
    FakeAuthority authority;
    RecordingLockDelegate delegate;
    AuthorizationView view(authority, delegate);
    view.setRight(kRight);

    QTest::mouseClick(view.lockButton(), Qt::LeftButton);
    // This click lands while the state is still Asking, so the list must hold one right, not two.
    QTest::mouseClick(view.lockButton(), Qt::LeftButton);
    EXPECT_EQ(authority.asked, QStringList{kRight});
    EXPECT_TRUE(authority.interactionAllowed);
    EXPECT_EQ(view.state(), AuthorizationView::State::Asking);

    ASSERT_TRUE(authority.answer(AuthorizationResult::Outcome::Authorized));
    EXPECT_TRUE(view.isUnlocked());
    // Locking needs no permission: the click on the open lock takes effect at once, and the count
    // of questions stays at 1.
    QTest::mouseClick(view.lockButton(), Qt::LeftButton);
    EXPECT_FALSE(view.isUnlocked());
    EXPECT_EQ(delegate.calls, (QStringList{"authorize", "deauthorize"}));
    EXPECT_EQ(authority.asked.size(), 1);
}

// A screen reader turns a toggle without clicking it; the lock asks all the same, and the
// toggle shows the lock's state, not the turn.
TEST(AuthorizationView, AToggleWithoutAClickAsksAndTheToggleShowsTheState) {
    FakeAuthority authority;
    RecordingLockDelegate delegate;
    AuthorizationView view(authority, delegate);
    view.setRight(kRight);
    ASSERT_TRUE(view.lockButton()->isChecked());
    // toggle() changes the checked state without emitting clicked(), so a view that listened for
    // clicks alone would miss it. Checked stands for locked, which is why the button must be back
    // to checked while the answer is awaited.
    view.lockButton()->toggle();
    EXPECT_EQ(authority.asked, QStringList{kRight});
    EXPECT_TRUE(view.lockButton()->isChecked());
    ASSERT_TRUE(authority.answer(AuthorizationResult::Outcome::NotAuthorized));
    EXPECT_TRUE(view.lockButton()->isChecked());
    EXPECT_FALSE(view.isUnlocked());

    view.lockButton()->toggle();
    ASSERT_TRUE(authority.answer(AuthorizationResult::Outcome::Authorized));
    EXPECT_FALSE(view.lockButton()->isChecked());
    view.lockButton()->toggle();
    EXPECT_FALSE(view.isUnlocked());
    EXPECT_TRUE(view.lockButton()->isChecked());
    // The refusal in the first round leaves no entry here; the delegate hears of changes, not of
    // answers.
    EXPECT_EQ(delegate.calls, (QStringList{"authorize", "deauthorize"}));
}

TEST(AuthorizationView, WithoutARightItAsksNobodyAndSaysWhyItStaysLocked) {
    FakeAuthority authority;
    RecordingLockDelegate delegate;
    AuthorizationView view(authority, delegate);

    QTest::mouseClick(view.lockButton(), Qt::LeftButton);
    EXPECT_TRUE(authority.asked.isEmpty());
    EXPECT_EQ(view.state(), AuthorizationView::State::Locked);
    EXPECT_EQ(view.problem(),
              QStringLiteral("This lock has no action to ask about, so it stays locked."));
    EXPECT_TRUE(delegate.calls.isEmpty());
}

}  // namespace
}  // namespace pellora::testing
