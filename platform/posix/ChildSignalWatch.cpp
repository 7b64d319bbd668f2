#include "platform/posix/ChildSignalWatch.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace pellora::platform {

namespace {

sigset_t childSignalOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    return set;
}

constexpr int kPollIntervalMs = 200;

// Reaps `pid` if it has ended: its pid, 0 while it runs, -1 when it is not a child (any more).
pid_t reapNow(pid_t pid, int& status) {
    pid_t reaped = 0;
    while ((reaped = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return reaped;
}

}  // namespace

class ChildSignalWatch::Source final : public ChildSource {
public:
    Source(ChildSignalWatch& watch, pid_t pid, uint64_t id, ChildHandler handler)
        : watch_(watch), pid_(pid), id_(id), handler_(std::move(handler)) {}
    ~Source() override { watch_.forget(*this); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    std::optional<int> reapIfEnded() override {
        if (!watch_.isWatched(*this)) {
            return std::nullopt;
        }
        int status = 0;
        const pid_t reaped = reapNow(pid_, status);
        if (reaped == 0) {
            return std::nullopt;
        }
        watch_.forget(*this);
        // A child somebody else reaped has no end to tell.
        return reaped > 0 ? std::optional<int>(status) : std::nullopt;
    }

    pid_t pid() const { return pid_; }
    uint64_t id() const { return id_; }
    // The handler hears the end once; the source may go while it runs.
    void tellEnd(int status) {
        const ChildHandler handler = std::move(handler_);
        if (handler) {
            handler(status);
        }
    }

private:
    ChildSignalWatch& watch_;
    pid_t pid_;
    uint64_t id_;
    ChildHandler handler_;
};

ChildSignalWatch::ChildSignalWatch() {
    // A signal that is not blocked never reaches a signalfd.
    blockChildSignal();
    const sigset_t childSignal = childSignalOnly();
    signalDescriptor_ = ::signalfd(-1, &childSignal, SFD_NONBLOCK | SFD_CLOEXEC);
    QObject* context = nullptr;
    if (signalDescriptor_ >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(signalDescriptor_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { takeSignal(); });
        context = notifier_.get();
    } else {
        pollTimer_ = std::make_unique<QTimer>();
        pollTimer_->setInterval(kPollIntervalMs);
        QObject::connect(pollTimer_.get(), &QTimer::timeout, [this] { lookAtEach(); });
        context = pollTimer_.get();
    }
    // A child that ended before the signal was blocked here sent it to nobody: the first
    // children are looked at once as the loop comes round.
    QTimer::singleShot(0, context, [this] { lookAtEach(); });
}

ChildSignalWatch::~ChildSignalWatch() {
    notifier_.reset();
    if (signalDescriptor_ >= 0) {
        ::close(signalDescriptor_);
    }
}

std::unique_ptr<ChildSource> ChildSignalWatch::watch(pid_t pid, ChildHandler handler) {
    auto source = std::make_unique<Source>(*this, pid, nextId_++, std::move(handler));
    watched_[pid] = source.get();
    if (pollTimer_ && !pollTimer_->isActive()) {
        pollTimer_->start();
    }
    return source;
}

bool ChildSignalWatch::isWatched(const Source& source) const {
    const auto found = watched_.find(source.pid());
    return found != watched_.end() && found->second == &source;
}

void ChildSignalWatch::forget(const Source& source) {
    if (isWatched(source)) {
        watched_.erase(source.pid());
    }
    ended_.erase(source.id());
    if (pollTimer_ && watched_.empty()) {
        pollTimer_->stop();
    }
}

void ChildSignalWatch::takeSignal() {
    // Signals of one number do not queue: a SIGCHLD read may stand for several ends, and the
    // child it names may have been reaped already.
    signalfd_siginfo received[4];
    ssize_t size = 0;
    while ((size = ::read(signalDescriptor_, received, sizeof received)) < 0 && errno == EINTR) {
    }
    for (ssize_t i = 0; i < size / static_cast<ssize_t>(sizeof *received); ++i) {
        reap(static_cast<pid_t>(received[i].ssi_pid));
    }
    reapAllEnded();
    tellEnds();
}

void ChildSignalWatch::lookAtEach() {
    reapEach();
    tellEnds();
}

bool ChildSignalWatch::reap(pid_t pid) {
    const auto found = watched_.find(pid);
    if (found == watched_.end()) {
        return false;
    }
    int status = 0;
    const pid_t reaped = reapNow(pid, status);
    if (reaped == 0) {
        return false;
    }
    // It is no longer looked at; its handler runs once the pass is over. A child somebody
    // else reaped has no end to tell.
    Source* source = found->second;
    watched_.erase(found);
    if (reaped > 0) {
        ended_.emplace(source->id(), std::pair{source, status});
    }
    return true;
}

void ChildSignalWatch::reapAllEnded() {
    while (!watched_.empty()) {
        // Which child has ended, without reaping it: it may be another component's.
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (info.si_pid == 0) {
            return;
        }
        if (watched_.find(info.si_pid) == watched_.end()) {
            // It waits for its owner and would be named again: each watched one is asked instead.
            reapEach();
            return;
        }
        if (!reap(info.si_pid)) {
            return;
        }
    }
}

void ChildSignalWatch::reapEach() {
    std::vector<pid_t> pids;
    pids.reserve(watched_.size());
    for (const auto& entry : watched_) {
        pids.push_back(entry.first);
    }
    for (const pid_t pid : pids) {
        reap(pid);
    }
}

void ChildSignalWatch::tellEnds() {
    // In the order the sources were made. A handler may watch new children and end sources
    // whose turn is still to come: each is looked up as its turn comes.
    while (!ended_.empty()) {
        const auto first = ended_.begin();
        auto [source, status] = first->second;
        ended_.erase(first);
        source->tellEnd(status);
    }
    if (pollTimer_ && watched_.empty()) {
        pollTimer_->stop();
    }
}

void blockChildSignal() {
    const sigset_t childSignal = childSignalOnly();
    pthread_sigmask(SIG_BLOCK, &childSignal, nullptr);
}

}  // namespace pellora::platform
