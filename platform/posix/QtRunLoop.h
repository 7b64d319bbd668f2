#pragma once

#include "platform/RunLoop.h"

#include <QEventLoop>

#include <memory>
#include <set>

namespace pellora::platform {

class ChildSignalWatch;
class QtTimer;

// The run loop on the Qt event loop of the current thread. Needs a QCoreApplication.
class QtRunLoop final : public RunLoop {
public:
    QtRunLoop();
    ~QtRunLoop() override;

    int run() override;
    void quit(int exitCode = 0) override;
    bool hasCurrentMode() const override;
    void callLater(Duration delay, std::function<void()> operation) override;
    std::shared_ptr<Timer> scheduleTimer(Duration interval, TimerHandler handler, QVariant userInfo,
                                         bool repeats) override;
    std::unique_ptr<IoSource> watchDescriptor(int descriptor, uint32_t events,
                                              IoHandler handler) override;
    // The first child watched makes the loop the reader of SIGCHLD (see ChildSignalWatch.h).
    std::unique_ptr<ChildSource> watchChild(pid_t pid, ChildHandler handler) override;
    // Makes the loop the reader of SIGCHLD now: a program that will start children takes the
    // descriptor for it at its start, while there are descriptors to take.
    void startWatchingChildren();
    void sleep(Duration length) override;
    TimePoint now() const override;

private:
    QEventLoop loop_;
    std::unique_ptr<ChildSignalWatch> children_;
    // The loop holds its timers while they are scheduled, as the caller may not.
    std::set<std::shared_ptr<QtTimer>> scheduled_;
};

}  // namespace pellora::platform
