/*
 * Admits up to a set number of log entries per one-second window, then writes how many were left
 * out.
 */
#include "server/commands/LogThrottle.h"

#include "platform/Log.h"
#include "platform/RunLoop.h"

namespace pellora::server {

using namespace std::chrono_literals;

LogThrottle::LogThrottle(platform::RunLoop& runLoop, platform::Log& log, int perSecond,
                         QString summary)
    : runLoop_(runLoop), log_(log), perSecond_(perSecond), summary_(std::move(summary)) {}

LogThrottle::~LogThrottle() {
    // The timer's callback captures `this`, so it must not fire afterwards.
    if (window_) {
        window_->invalidate();
    }
}

bool LogThrottle::admit() {
    // The first call after an idle spell opens the window.
    if (!window_) {
        admitted_ = 0;
        window_ = runLoop_.scheduleTimer(
            1s, [this](platform::Timer&) { endWindow(); }, QVariant(), false);
    }
    if (admitted_ < perSecond_) {
        ++admitted_;
        return true;
    }
    // With a limit of 10, 13 calls leave 3 here.
    ++leftOut_;
    return false;
}

void LogThrottle::endWindow() {
    window_.reset();
    if (leftOut_ > 0) {
        log_.write(summary_.arg(leftOut_));
        leftOut_ = 0;
    }
}

}  // namespace pellora::server
