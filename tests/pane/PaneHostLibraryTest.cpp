// The host and the pane it loads share one copy of the host's classes: what the pane builds
// from them is, to the host, exactly what it built itself, so the host reaches it by its class
// and not only by its name.

#include "panehost/AuthorizationView.h"
#include "panehost/MessageFrame.h"
#include "panehost/PreferencePane.h"
#include "tests/pane/PaneFixture.h"

#include <QObject>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

using panehost::AuthorizationView;
using panehost::MessageFrame;
using panehost::PreferencePane;

TEST(PaneHostLibrary, ThePanesWidgetsAreTheHostsClasses) {
    PaneHarness h;
    h.load();

    QObject* pane = &h.pane();
    EXPECT_EQ(qobject_cast<PreferencePane*>(pane), &h.pane());
    EXPECT_EQ(pane->metaObject()->superClass(), &PreferencePane::staticMetaObject);

    auto* lock = h.view().findChild<AuthorizationView*>(QStringLiteral("authView"));
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->metaObject(), &AuthorizationView::staticMetaObject);
    EXPECT_NE(h.view().findChild<MessageFrame*>(QStringLiteral("saveFailure")), nullptr);
}

}  // namespace
}  // namespace pellora::testing
