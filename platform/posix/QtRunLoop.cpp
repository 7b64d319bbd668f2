/*
 * Runs timers, descriptor events and delayed calls on a QEventLoop that belongs to the thread the
 * object lives in. A scheduled timer sits in a set shared between the loop and its timers:
 * scheduleTimer puts it in, and the timer takes itself out when it is disarmed. Descriptor sources
 * belong to the caller and switch Qt notifiers on and off. Children are watched through one
 * ChildSignalWatch, made when first needed and kept as long as the loop.
 */
#include "platform/posix/QtRunLoop.h"

#include "platform/ScheduledTimer.h"
#include "platform/posix/ChildSignalWatch.h"

#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <set>

namespace pellora::platform {

namespace {

// QTimer takes whole milliseconds in an int; a shorter wait would fire early.
std::chrono::milliseconds toMilliseconds(Duration length) {
    // 2'000'000 s is 2,000,000,000 ms, just under the 2,147,483,647 an int can hold. Rounding goes
    // up, so 1.2 ms becomes 2 ms, and a negative length, from a due time already past, becomes 0.
    constexpr Duration kLongest = std::chrono::seconds(2'000'000);
    return std::chrono::ceil<std::chrono::milliseconds>(
        std::clamp(length, Duration::zero(), kLongest));
}

}  // namespace

// A timer on a single-shot QTimer that the shared logic re-arms, so that an overdue repeating
// timer fires once and then keeps its original phase.
class QtTimer final : public ScheduledTimer {
public:
    QtTimer(std::set<std::shared_ptr<QtTimer>>* scheduled, Duration interval, TimerHandler handler,
            QVariant userInfo, bool repeats)
        : ScheduledTimer(interval, std::move(handler), std::move(userInfo), repeats),
          scheduled_(scheduled) {
        qtTimer_.setSingleShot(true);
        qtTimer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&qtTimer_, &QTimer::timeout, [this] { fireWhenDue(due_); });
    }

    // The pointer to the set is cleared first, so that a disarm from here on leaves alone a set
    // whose loop is going away.
    void detachFromLoop() {
        scheduled_ = nullptr;
        invalidate();
    }

protected:
    TimePoint clockNow() const override { return std::chrono::steady_clock::now(); }

    // The wait is worked out from the due time at each arming, so time spent elsewhere does not
    // add up to drift. A due time in the past gives a wait of 0, which fires on the next pass of
    // the loop.
    void arm(TimePoint dueTime) override {
        due_ = dueTime;
        qtTimer_.start(toMilliseconds(due_ - clockNow()));
    }

    void disarm() override {
        qtTimer_.stop();
        // The set may hold the last lasting reference to this timer. The temporary pointer keeps
        // it alive through the erase, but it may be destroyed when the statement ends, so no
        // member may be used after it.
        if (scheduled_ != nullptr) {
            scheduled_->erase(std::static_pointer_cast<QtTimer>(shared_from_this()));
        }
    }

private:
    std::set<std::shared_ptr<QtTimer>>* scheduled_;
    TimePoint due_;
    QTimer qtTimer_;
};

// A descriptor on a socket notifier for each kind of event watched.
class QtIoSource final : public IoSource {
public:
    QtIoSource(int descriptor, uint32_t events, IoHandler handler)
        : descriptor_(descriptor), handler_(std::move(handler)) {
        setEvents(events);
    }
    ~QtIoSource() override = default;
    QtIoSource(const QtIoSource&) = delete;
    QtIoSource& operator=(const QtIoSource&) = delete;

    void setEvents(uint32_t events) override {
        events_ = events;
        enable(reading_, QSocketNotifier::Read, (events & kReadable) != 0);
        enable(writing_, QSocketNotifier::Write, (events & kWritable) != 0);
    }
    uint32_t events() const override { return events_; }

private:
    // A notifier is made when its event is first wanted, and afterwards only disabled and enabled
    // again.
    void enable(std::unique_ptr<QSocketNotifier>& notifier, QSocketNotifier::Type type, bool on) {
        if (!on) {
            if (notifier) {
                notifier->setEnabled(false);
            }
            return;
        }
        if (!notifier) {
            notifier = std::make_unique<QSocketNotifier>(descriptor_, type);
            const uint32_t event = type == QSocketNotifier::Read ? kReadable : kWritable;
            QObject::connect(notifier.get(), &QSocketNotifier::activated,
                             [this, event] { ready(event); });
        }
        notifier->setEnabled(true);
    }

    void ready(uint32_t event) {
        // The handler may end the source: it runs from a copy, and nothing is touched after.
        const IoHandler handler = handler_;
        handler(event);
    }

    int descriptor_;
    uint32_t events_ = 0;
    IoHandler handler_;
    std::unique_ptr<QSocketNotifier> reading_;
    std::unique_ptr<QSocketNotifier> writing_;
};

QtRunLoop::QtRunLoop() = default;

QtRunLoop::~QtRunLoop() {
    // The set is moved to a local one, which keeps every timer alive while it is detached. A timer
    // that a caller still holds lives on, no longer tied to the loop.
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
    // Counts any event loop running in the calling thread, not only loop_, so it also holds under
    // QApplication::exec().
    return QThread::currentThread()->loopLevel() > 0;
}

void QtRunLoop::callLater(Duration delay, std::function<void()> operation) {
    // With loop_ as the context object, an operation still waiting when the loop is destroyed is
    // dropped.
    QTimer::singleShot(toMilliseconds(delay), Qt::PreciseTimer, &loop_,
                       [op = std::move(operation)] { op(); });
}

std::shared_ptr<Timer> QtRunLoop::scheduleTimer(Duration interval, TimerHandler handler,
                                                QVariant userInfo, bool repeats) {
    auto timer = std::make_shared<QtTimer>(&scheduled_, interval, std::move(handler),
                                           std::move(userInfo), repeats);
    // The set takes the timer before it starts, so a disarm at any later moment finds it there.
    scheduled_.insert(timer);
    timer->start();
    return timer;
}

std::unique_ptr<IoSource> QtRunLoop::watchDescriptor(int descriptor, uint32_t events,
                                                     IoHandler handler) {
    return std::make_unique<QtIoSource>(descriptor, events, std::move(handler));
}

std::unique_ptr<ChildSource> QtRunLoop::watchChild(pid_t pid, ChildHandler handler) {
    startWatchingChildren();
    return children_->watch(pid, std::move(handler));
}

void QtRunLoop::startWatchingChildren() {
    if (!children_) {
        children_ = std::make_unique<ChildSignalWatch>();
    }
}

void QtRunLoop::sleep(Duration length) {
    // Blocks the thread without serving events. Fractions of a microsecond are cut off, and a
    // negative length counts as 0.
    const auto microseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(std::max(Duration::zero(), length));
    QThread::usleep(static_cast<unsigned long>(microseconds.count()));
}

TimePoint QtRunLoop::now() const {
    return std::chrono::steady_clock::now();
}

}  // namespace pellora::platform
