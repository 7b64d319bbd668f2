/*
 * Runs a Qt event loop and schedules timers against one elapsed-time clock, started with the loop
 * object. scheduleTimer enters a timer in the loop's set, which keeps it alive until it is
 * disarmed; the shared timer logic decides the due times through arm and disarm, and Qt supplies
 * the wakeups. Timers hold raw pointers to the set and the clock, so the loop detaches those that
 * remain when it is destroyed.
 */
#include "platform/linux/QtRunLoop.h"

#include "platform/ScheduledTimer.h"

#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <set>

namespace pellora::platform {

namespace {

// Rounds up, so that a wait is not cut short: 0.0004 s becomes 1 ms, not 0. The clamp turns
// negative waits into 0 and caps long ones at 2,000,000 s, whose 2,000,000,000 ms still fit in a
// 32-bit int.
int toMilliseconds(double seconds) {
    return static_cast<int>(std::ceil(std::clamp(seconds, 0.0, 2.0e6) * 1000.0));
}

}  // namespace

// A timer on a single-shot QTimer that the shared logic re-arms, so that an overdue repeating
// timer fires once and then keeps its original phase.
class QtTimer final : public ScheduledTimer {
public:
    QtTimer(std::set<std::shared_ptr<QtTimer>>* scheduled, const QElapsedTimer* clock,
            double interval, TimerHandler handler, QVariant userInfo, bool repeats)
        : ScheduledTimer(interval, std::move(handler), std::move(userInfo), repeats),
          scheduled_(scheduled),
          clock_(clock) {
        qtTimer_.setSingleShot(true);
        qtTimer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&qtTimer_, &QTimer::timeout, [this] { fireWhenDue(due_); });
    }

    // The pointer is cleared before invalidate, so that a disarm it leads to leaves the loop's set
    // alone.
    void detachFromLoop() {
        scheduled_ = nullptr;
        invalidate();
    }

protected:
    double clockNow() const override { return static_cast<double>(clock_->nsecsElapsed()) / 1e9; }

    void arm(double dueTime) override {
        due_ = dueTime;
        qtTimer_.start(toMilliseconds(due_ - clockNow()));
    }

    void disarm() override {
        qtTimer_.stop();
        if (scheduled_ != nullptr) {
            // The temporary pointer keeps the timer alive while its entry is erased, even if the
            // set held the last other reference.
            scheduled_->erase(std::static_pointer_cast<QtTimer>(shared_from_this()));
        }
    }

private:
    std::set<std::shared_ptr<QtTimer>>* scheduled_;
    const QElapsedTimer* clock_;
    double due_ = 0;
    QTimer qtTimer_;
};

QtRunLoop::QtRunLoop() {
    clock_.start();
}

QtRunLoop::~QtRunLoop() {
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
    // Counts the event loops running on the calling thread, so a nested loop or one other than
    // loop_ also makes this true.
    return QThread::currentThread()->loopLevel() > 0;
}

void QtRunLoop::callLater(double seconds, std::function<void()> operation) {
    // With loop_ as the context object, an operation still waiting when the run loop is destroyed
    // is dropped.
    QTimer::singleShot(toMilliseconds(seconds), Qt::PreciseTimer, &loop_,
                       [op = std::move(operation)] { op(); });
}

std::shared_ptr<Timer> QtRunLoop::scheduleTimer(double interval, TimerHandler handler,
                                                QVariant userInfo, bool repeats) {
    auto timer = std::make_shared<QtTimer>(&scheduled_, &clock_, interval, std::move(handler),
                                           std::move(userInfo), repeats);
    // Entered before start, so that a disarm during start finds the entry to erase.
    scheduled_.insert(timer);
    timer->start();
    return timer;
}

// Blocks the calling thread, whose events and timers wait meanwhile; a negative time counts as 0.
void QtRunLoop::sleep(double seconds) {
    QThread::usleep(static_cast<unsigned long>(std::max(0.0, seconds) * 1e6));
}

double QtRunLoop::now() const {
    return static_cast<double>(clock_.nsecsElapsed()) / 1e9;
}

}  // namespace pellora::platform
