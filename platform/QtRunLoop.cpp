/*
 * Runs delayed calls and timers on the Qt event loop of the thread, measuring time with one
 * elapsed clock. scheduleTimer puts each timer in a set that keeps it alive until it is
 * invalidated, even if the caller drops the returned pointer. Each timer remembers its due time in
 * seconds and arms a single-shot QTimer for the rest of the wait; a repeating one arms the next
 * shot before its handler runs.
 */
#include "platform/QtRunLoop.h"

#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <set>

namespace pellora::platform {

namespace {

// Keeps the catch-up loop in fireFromLoop moving when the interval is zero or negative.
constexpr double kShortestInterval = 0.0001;

int toMilliseconds(double seconds) {
    // Rounds up so that a wait is not cut short: 0.0004 s becomes 1 ms, not 0. The upper bound
    // gives 2.0e9 ms, which still fits an int.
    return static_cast<int>(std::ceil(std::clamp(seconds, 0.0, 2.0e6) * 1000.0));
}

}  // namespace

// A timer on a single-shot QTimer that re-arms itself, so that an overdue repeating timer
// fires once and then keeps its original phase.
class QtTimer final : public Timer, public std::enable_shared_from_this<QtTimer> {
public:
    QtTimer(std::set<std::shared_ptr<QtTimer>>* scheduled, const QElapsedTimer* clock,
            double interval, TimerHandler handler, QVariant userInfo, bool repeats)
        : scheduled_(scheduled),
          clock_(clock),
          interval_(interval),
          handler_(std::move(handler)),
          userInfo_(std::move(userInfo)),
          repeats_(repeats) {
        qtTimer_.setSingleShot(true);
        qtTimer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&qtTimer_, &QTimer::timeout, [this] { fireFromLoop(); });
    }

    void start() { arm(now() + std::max(interval_, kShortestInterval)); }

    void setNextFire(double secondsFromNow) override {
        if (valid_) {
            arm(now() + std::max(0.0, secondsFromNow));
        }
    }

    void fire() override {
        if (!valid_) {
            return;
        }
        // invalidate erases the set's reference, which may be the last one besides this local.
        auto self = shared_from_this();
        callHandler();
        if (!repeats_) {
            invalidate();
        }
    }

    void invalidate() override {
        if (!valid_) {
            return;
        }
        valid_ = false;
        qtTimer_.stop();
        handler_ = nullptr;
        if (scheduled_ != nullptr) {
            // May drop the last reference; nothing of this object is touched afterwards.
            auto self = shared_from_this();
            scheduled_->erase(self);
        }
    }

    bool isValid() const override { return valid_; }
    bool repeats() const override { return repeats_; }
    double interval() const override { return interval_; }
    const QVariant& userInfo() const override { return userInfo_; }

    void detachFromLoop() {
        // Cleared first, so that invalidate does not erase from the loop's set while the loop is
        // being destroyed.
        scheduled_ = nullptr;
        invalidate();
    }

private:
    // The handler may end the timer, which lets go of the handler: call a copy.
    void callHandler() {
        const TimerHandler handler = handler_;
        handler(*this);
    }

    double now() const { return static_cast<double>(clock_->nsecsElapsed()) / 1e9; }

    void arm(double dueTime) {
        // Kept unrounded, so that millisecond rounding does not add up over many repeats. Starting
        // a running QTimer restarts it, which leaves one shot pending.
        due_ = dueTime;
        qtTimer_.start(toMilliseconds(due_ - now()));
    }

    void fireFromLoop() {
        auto self = shared_from_this();
        if (repeats_) {
            const double step = std::max(interval_, kShortestInterval);
            double next = due_ + step;
            const double current = now();
            // With interval 0.5, due time 2.0 and the clock at 3.2, next goes 2.5, 3.0, 3.5: one
            // call now, then the next at 3.5.
            while (next <= current) {
                next += step;
            }
            // Armed before the handler, so that a setNextFire or invalidate made in it is not
            // overwritten.
            arm(next);
            callHandler();
        } else {
            callHandler();
            // Also cancels a shot the handler armed through setNextFire.
            invalidate();
        }
    }

    std::set<std::shared_ptr<QtTimer>>* scheduled_;
    const QElapsedTimer* clock_;
    double interval_;
    TimerHandler handler_;
    QVariant userInfo_;
    bool repeats_;
    bool valid_ = true;
    double due_ = 0;
    QTimer qtTimer_;
};

QtRunLoop::QtRunLoop() {
    clock_.start();
}

QtRunLoop::~QtRunLoop() {
    // The set is moved out first, and each timer is then ended without calling its handler.
    auto timers = std::move(scheduled_);
    for (const auto& timer : timers) {
        timer->detachFromLoop();
    }
}

int QtRunLoop::run() {
    return loop_.exec();
}

void QtRunLoop::quit(int exitCode) {
    loop_.exit(exitCode);
}

bool QtRunLoop::hasCurrentMode() const {
    // Counts every event loop running on the calling thread, not just one entered through run().
    return QThread::currentThread()->loopLevel() > 0;
}

void QtRunLoop::callLater(double seconds, std::function<void()> operation) {
    // With loop_ as context, a call still pending when the loop is destroyed is dropped. A
    // negative delay counts as zero.
    QTimer::singleShot(toMilliseconds(seconds), Qt::PreciseTimer, &loop_,
                       [op = std::move(operation)] { op(); });
}

std::shared_ptr<Timer> QtRunLoop::scheduleTimer(double interval, TimerHandler handler,
                                                QVariant userInfo, bool repeats) {
    auto timer = std::make_shared<QtTimer>(&scheduled_, &clock_, interval, std::move(handler),
                                           std::move(userInfo), repeats);
    scheduled_.insert(timer);
    timer->start();
    return timer;
}

void QtRunLoop::sleep(double seconds) {
    // Blocks the thread, so no timer fires meanwhile; a repeating timer that fell behind then
    // fires once.
    QThread::usleep(static_cast<unsigned long>(std::max(0.0, seconds) * 1e6));
}

double QtRunLoop::now() const {
    return static_cast<double>(clock_.nsecsElapsed()) / 1e9;
}

}  // namespace pellora::platform
