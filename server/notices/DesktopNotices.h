#pragma once

// Tells the user on the desktop what keeps Pellora from working, and when it works again:
// the Corvane does not accept the gateway key; the link has been down for a while after it
// was up; the listener gave up on the Corvane and stopped; the listener could not start; and,
// when the settings ask for it (BPL_NotifyScriptFailures), a script that failed. One notice
// for each kind, replaced while its cause goes on, withdrawn once the cause has gone; the
// link's notices give way to "Signed in at the Corvane again". Every notice offers to open the
// settings window.

#include "platform/DesktopNotifier.h"
#include "platform/ProcessEnvironment.h"
#include "platform/RunLoop.h"
#include "platform/Subscription.h"
#include "server/core/RunObserver.h"
#include "server/core/ServerHandler.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace pellora::platform {
class ProcessLauncher;
}

namespace pellora::server {

class DesktopNotices final : public StatusObserver, public RunObserver {
public:
    // How long the link may be down, after it was up, before the user is told.
    static constexpr std::chrono::minutes kLinkDownNoticeAfter{5};
    // How often a notice whose cause goes on is brought up to date at most.
    static constexpr std::chrono::minutes kRefreshAfter{5};

    // Kinds of notice, each the place of one notice on the desktop.
    static inline const QString kKeyRefused = QStringLiteral("key-refused");
    static inline const QString kLinkDown = QStringLiteral("link-down");
    static inline const QString kGaveUp = QStringLiteral("gave-up");
    static inline const QString kStartFailed = QStringLiteral("start-failed");
    static inline const QString kScriptFailed = QStringLiteral("script-failed");

    // Everything given must outlive the notices, which enrol with the controller as they are
    // made. The action of a notice starts `settingsProgram` with `launcher`, in `environment`.
    DesktopNotices(ServerHandler& handler, platform::RunLoop& runLoop,
                   platform::DesktopNotifier& notifier, platform::ProcessLauncher& launcher,
                   QString settingsProgram,
                   std::shared_ptr<const platform::ProcessEnvironment> environment);
    ~DesktopNotices() override;
    DesktopNotices(const DesktopNotices&) = delete;
    DesktopNotices& operator=(const DesktopNotices&) = delete;

    void serverStatusAssigned(ServerStatus value) override;
    void linkStatusAssigned(LinkStatus value) override;
    void listenerDidNotStart(const QString& reason) override;
    void listenerGaveUp(GiveUpReason reason) override;
    void runEnded(const EndedRun& run) override;

private:
    // A notice about the link that stands on the desktop, and since when.
    struct Standing {
        bool shown = false;
        platform::TimePoint shownAt{};
    };

    void keyRefused();
    void linkDownTooLong();
    void signedInAgain();
    void linkNoLongerWatched();
    // Shows a notice about the link in the place of `kind`, where "Signed in again" may stand.
    void showLinkNotice(const QString& kind, Standing& standing,
                        const platform::DesktopNotice& notice);
    void show(const QString& kind, const platform::DesktopNotice& notice);
    void withdraw(const QString& kind);
    void openSettings();
    QString corvane() const;

    ServerHandler& handler_;
    platform::RunLoop& runLoop_;
    platform::DesktopNotifier& notifier_;
    platform::ProcessLauncher& launcher_;
    QString settingsProgram_;
    std::shared_ptr<const platform::ProcessEnvironment> environment_;

    bool listenerWanted_ = false;
    LinkStatus link_ = LinkStatus::Disconnected;
    std::optional<platform::TimePoint> downSince_;  // the link went down after it was up
    std::optional<platform::TimePoint> keyRefusedSince_;
    std::shared_ptr<platform::Timer> downTimer_;
    Standing keyNotice_;
    Standing linkNotice_;
    QString signedInAgainIn_;  // the place "Signed in again" stands in, if any
    bool startFailedShown_ = false;
    bool gaveUpShown_ = false;
    QByteArray failedScript_;  // the script the standing notice of a failed script names
    // Last: the controller and the runner stop reaching these notices before anything goes.
    platform::Subscription statusEnrolment_;
};

}  // namespace pellora::server
