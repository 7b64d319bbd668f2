/*
 * Provides IPv4 connections and name lookups whose results arrive through callbacks from the run
 * loop. A stream socket makes one timed connection attempt and then gives its descriptor to a file
 * handle, which does one-shot reads and one pending write at a time. Asynchronous lookups run on a
 * detached thread that wakes the loop through an event descriptor, while resolveHostName and
 * reverseLookup block their caller. Callbacks may destroy the object that calls them, so handlers
 * are moved or copied to locals first and lifetime guards stop what is still queued.
 */
#include "platform/posix/PosixIpv4Network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace pellora::platform {

namespace {

// The largest arrival one read delivers.
constexpr std::size_t kReadSize = 64 * 1024;

void closeDescriptor(int descriptor) {
    if (descriptor >= 0) {
        // On Linux the descriptor is released even when close reports EINTR: never retry.
        ::close(descriptor);
    }
}

QString dottedQuad(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) {
        return QString();
    }
    return QString::fromLatin1(text);
}

// The present flags are read first so that changing O_NONBLOCK keeps the others.
bool setBlocking(int descriptor, bool blocking) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0) {
        return false;
    }
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(descriptor, F_SETFL, wanted) == 0;
}

// Where a descriptor's socket ends: its peer's or its own address.
std::optional<Ipv4Endpoint> endpoint(int descriptor, bool peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    // An unconnected socket has no peer and fails here; a descriptor of another address family is
    // turned away by the last test.
    if (descriptor < 0 ||
        (peer ? ::getpeername(descriptor, generic, &length)
              : ::getsockname(descriptor, generic, &length)) != 0 ||
        address.sin_family != AF_INET) {
        return std::nullopt;
    }
    return Ipv4Endpoint{dottedQuad(address.sin_addr), ntohs(address.sin_port)};
}

// Owns its descriptor until takeFileHandle. The outcome of connect reaches the handler from the
// loop and not from inside connect, so the caller can finish its own setup first.
class PosixStreamSocket final : public StreamSocket {
public:
    PosixStreamSocket(RunLoop& runLoop, int descriptor)
        : runLoop_(runLoop), descriptor_(descriptor) {}
    ~PosixStreamSocket() override {
        // Ending the lifetime disarms an outcome queued by finishLater. The watch and the timer,
        // which hold a bare `this`, are dropped before the descriptor closes.
        lifetime_.end();
        stopWaiting();
        closeDescriptor(descriptor_);
    }
    PosixStreamSocket(const PosixStreamSocket&) = delete;
    PosixStreamSocket& operator=(const PosixStreamSocket&) = delete;

    void setReuseOptions() override {
        const int on = 1;
        ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }

    void connect(const QString& host, uint16_t port, std::chrono::seconds timeLimit,
                 ConnectHandler done) override {
        done_ = std::move(done);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        // The host must already be a dotted quad; a name fails here as PlatformError without any
        // lookup.
        if (::inet_pton(AF_INET, host.toLatin1().constData(), &address.sin_addr) != 1 ||
            !setBlocking(descriptor_, false)) {
            finishLater(ConnectOutcome::PlatformError);
            return;
        }
        if (::connect(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0) {
            finishLater(ConnectOutcome::Connected);
            return;
        }
        // An interrupted connect carries on in the background just like one in progress, so both
        // wait for writability.
        if (errno != EINPROGRESS && errno != EINTR) {
            finishLater(ConnectOutcome::Failed);
            return;
        }
        // Writable once the attempt has ended, either way; the time limit on the loop's clock.
        writable_ = runLoop_.watchDescriptor(descriptor_, kWritable,
                                             [this](uint32_t) { finish(attemptOutcome()); });
        // Whichever comes first, writability or the deadline, calls finish, and that cancels the
        // other.
        deadline_ = runLoop_.scheduleTimer(
            timeLimit, [this](Timer&) { finish(ConnectOutcome::TimedOut); }, QVariant(), false);
    }

    // Setting descriptor_ to -1 passes ownership on, so the destructor no longer closes the socket
    // that the handle now uses.
    std::unique_ptr<FileHandle> takeFileHandle() override {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return std::make_unique<DescriptorFileHandle>(runLoop_, descriptor);
    }

private:
    // Writability alone does not tell success from refusal; SO_ERROR holds the result of the
    // attempt, with 0 for connected.
    ConnectOutcome attemptOutcome() const {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return ConnectOutcome::PlatformError;
        }
        return error == 0 ? ConnectOutcome::Connected : ConnectOutcome::Failed;
    }

    // An outcome known at once still reaches the caller from the loop.
    void finishLater(ConnectOutcome outcome) {
        runLoop_.callLater(Duration::zero(), lifetime_.guard([this, outcome] { finish(outcome); }));
    }

    void finish(ConnectOutcome outcome) {
        stopWaiting();
        // The socket goes back to blocking mode, as after a blocking connect.
        if (!setBlocking(descriptor_, true) && outcome == ConnectOutcome::Connected) {
            outcome = ConnectOutcome::PlatformError;
        }
        // The caller may drop the socket as it learns the outcome.
        const ConnectHandler done = std::move(done_);
        // The handler now lives in a local, so it survives if the socket is destroyed during the
        // call. Nothing after the call may use a member.
        if (done) {
            done(outcome);
        }
    }

    void stopWaiting() {
        writable_.reset();
        if (deadline_) {
            deadline_->invalidate();
            deadline_.reset();
        }
    }

    RunLoop& runLoop_;
    int descriptor_;
    ConnectHandler done_;
    std::unique_ptr<IoSource> writable_;
    std::shared_ptr<Timer> deadline_;
    LifetimeGuard lifetime_;
};

// A lookup's answer, which its thread fills in and announces through an event descriptor
// that the loop watches; it lives as long as the thread or the lookup needs it.
struct LookupAnswer {
    int event = -1;
    std::mutex mutex;
    std::optional<QString> dottedQuad;
    ~LookupAnswer() {
        if (event >= 0) {
            ::close(event);
        }
    }
};

// Waits on the loop for the thread's answer. Destroying it drops the watch, so the handler is not
// called; the thread keeps its own share of the answer and finishes unheard.
class ThreadHostLookup final : public HostLookup {
public:
    ThreadHostLookup(RunLoop& runLoop, std::shared_ptr<LookupAnswer> answer, HostLookupHandler done)
        : answer_(std::move(answer)), done_(std::move(done)) {
        source_ = runLoop.watchDescriptor(answer_->event, kReadable, [this](uint32_t) {
            // The event descriptor is not read, so it would stay readable and call back again and
            // again if the watch were kept.
            source_.reset();
            std::optional<QString> dottedQuad;
            {
                // Pairs with the lock in the lookup thread, which stores the text before it
                // signals the event.
                const std::lock_guard lock(answer_->mutex);
                dottedQuad = answer_->dottedQuad;
            }
            // The caller may drop the lookup as it learns the answer.
            const HostLookupHandler done = std::move(done_);
            done(dottedQuad);
        });
    }

private:
    std::shared_ptr<LookupAnswer> answer_;
    HostLookupHandler done_;
    std::unique_ptr<IoSource> source_;
};

// A lookup that cannot start its thread answers at once, from the loop: nothing.
class FailedHostLookup final : public HostLookup {
public:
    // The guard ties the queued answer to this object: a lookup dropped before the loop runs gets
    // no call.
    FailedHostLookup(RunLoop& runLoop, HostLookupHandler done) {
        runLoop.callLater(Duration::zero(),
                          lifetime_.guard([done = std::move(done)] { done(std::nullopt); }));
    }

private:
    LifetimeGuard lifetime_;
};

// Blocks for as long as the resolver takes. Asking for stream sockets alone avoids getting the
// same address once per socket type.
std::optional<QString> firstIpv4Address(const QByteArray& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (::getaddrinfo(name.constData(), nullptr, &hints, &answer) != 0) {
        return std::nullopt;
    }
    std::optional<QString> first;
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            // The address is turned into text here because the list it points into is freed below.
            first = dottedQuad(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
            break;
        }
    }
    ::freeaddrinfo(answer);
    return first;
}

}  // namespace

// Takes over the descriptor. The watch starts with no events; reading and leftover writes switch
// on the ones they need.
DescriptorFileHandle::DescriptorFileHandle(RunLoop& runLoop, int descriptor)
    : runLoop_(runLoop), descriptor_(descriptor) {
    source_ = runLoop_.watchDescriptor(descriptor_, 0, [this](uint32_t events) { ready(events); });
}

DescriptorFileHandle::~DescriptorFileHandle() {
    // Ended first, so that a guarded write deadline or a notifyObservers round still running sees
    // that the handle is gone.
    lifetime_.end();
    observers_.clear();
    closeFile();
}

void DescriptorFileHandle::watchFor(uint32_t events) {
    if (source_) {
        source_->setEvents(events);
    }
}

void DescriptorFileHandle::ready(uint32_t events) {
    // Writing first: a read may end the stream, and the handle with it.
    if ((events & kWritable) != 0) {
        writable();
    }
    // Readable events without an outstanding read request are ignored, so observers hear nothing
    // they did not ask for.
    if ((events & kReadable) != 0 && reading_) {
        readReady();
    }
}

// Asks for one notification. A repeat while one is outstanding changes nothing, and after
// closeFile there is no source left to watch.
void DescriptorFileHandle::readInBackgroundAndNotify() {
    if (source_ && !reading_) {
        reading_ = true;
        watchFor(source_->events() | kReadable);
    }
}

int DescriptorFileHandle::addReadObserver(ReadObserver observer) {
    // Numbers go up and are not reused, so an old id cannot remove a newer observer.
    const int id = nextObserverId_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void DescriptorFileHandle::removeReadObserver(int observerId) {
    observers_.erase(observerId);
}

// True means accepted, not yet sent. Of 100000 bytes the kernel may take 60000 at once; the other
// 40000 stay in unsent_ and go out on writable events. Until they are gone, a further write is
// refused, not queued.
bool DescriptorFileHandle::writeData(const QByteArray& bytes, std::chrono::milliseconds timeLimit) {
    if (descriptor_ < 0 || !unsent_.isEmpty()) {
        return false;
    }
    unsent_ = bytes;
    if (!sendWaiting()) {
        unsent_.clear();
        return false;
    }
    if (!unsent_.isEmpty()) {
        watchFor(source_->events() | kWritable);
        // The limit covers the whole remainder: partial progress does not restart it.
        writeDeadline_ = runLoop_.scheduleTimer(
            std::chrono::duration_cast<Duration>(timeLimit),
            lifetime_.guard([this](Timer&) { giveUpWriting(); }), QVariant(), false);
    }
    return true;
}

// False means a real send error. True with bytes left in unsent_ means that the kernel's buffer is
// full and writability must be awaited.
bool DescriptorFileHandle::sendWaiting() {
    while (!unsent_.isEmpty()) {
        // The socket is in blocking mode, so MSG_DONTWAIT keeps a full buffer from stalling the
        // loop. MSG_NOSIGNAL turns a vanished peer into an error code instead of a SIGPIPE, which
        // by default ends the process.
        const ssize_t result =
            ::send(descriptor_, unsent_.constData(), static_cast<std::size_t>(unsent_.size()),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        unsent_.remove(0, result);
    }
    return true;
}

void DescriptorFileHandle::writable() {
    if (!sendWaiting()) {
        giveUpWriting();
        return;
    }
    // A socket with buffer space is writable nearly all the time, so leaving kWritable on would
    // wake the loop continuously.
    if (unsent_.isEmpty()) {
        watchFor(source_->events() & ~kWritable);
        if (writeDeadline_) {
            writeDeadline_->invalidate();
        }
    }
}

// Reached by a send error and by the deadline alike. The descriptor stays open, so an outstanding
// read can still report the end; closeFile releases it.
void DescriptorFileHandle::giveUpWriting() {
    if (writeDeadline_) {
        writeDeadline_->invalidate();
    }
    unsent_.clear();
    watchFor(source_ ? source_->events() & ~kWritable : 0);
    // The reader learns of the end the usual way, through its outstanding read.
    ::shutdown(descriptor_, SHUT_RDWR);
}

// May be called again, since each step copes with what is already gone. An outstanding read is
// dropped without telling the observers.
void DescriptorFileHandle::closeFile() {
    // The source goes before the descriptor it watches.
    source_.reset();
    reading_ = false;
    if (writeDeadline_) {
        writeDeadline_->invalidate();
    }
    unsent_.clear();
    closeDescriptor(descriptor_);
    descriptor_ = -1;
}

std::optional<Ipv4Endpoint> DescriptorFileHandle::peerAddress() const {
    return endpoint(descriptor_, true);
}

std::optional<Ipv4Endpoint> DescriptorFileHandle::localAddress() const {
    return endpoint(descriptor_, false);
}

void DescriptorFileHandle::readReady() {
    // Cleared before the observers run, so that one of them can ask for the next read from inside
    // its callback.
    reading_ = false;
    watchFor(source_->events() & ~kReadable);
    std::vector<char> buffer(kReadSize);
    ssize_t count = ::recv(descriptor_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // The handle also serves descriptors that are not sockets, such as pipes, where recv fails and
    // a plain read does the work.
    if (count < 0 && errno == ENOTSOCK) {
        count = ::read(descriptor_, buffer.data(), buffer.size());
    }
    // A false alarm: the request is renewed and the observers are not told.
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        readInBackgroundAndNotify();
        return;
    }
    // An empty array stands for the end of the stream and for a read error alike.
    notifyObservers(count > 0 ? QByteArray(buffer.data(), count) : QByteArray());
}

void DescriptorFileHandle::notifyObservers(const QByteArray& bytes) {
    const LifetimeToken lifetime = lifetime_.token();
    // Observers may add or remove observers while being called, which could invalidate an iterator
    // into the map. Walking a list of ids avoids that; those added during the round wait for the
    // next one.
    std::vector<int> ids;
    for (const auto& [id, observer] : observers_) {
        ids.push_back(id);
    }
    for (const int id : ids) {
        if (lifetime.ended()) {
            return;
        }
        const auto found = observers_.find(id);
        if (found == observers_.end()) {
            continue;
        }
        // A copy, because an observer that removes itself would otherwise destroy the function
        // being executed.
        const ReadObserver observer = found->second;
        observer(bytes);
    }
}

std::unique_ptr<StreamSocket> PosixIpv4Network::createStreamSocket() {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (descriptor < 0) {
        return nullptr;
    }
    return std::make_unique<PosixStreamSocket>(runLoop_, descriptor);
}

std::unique_ptr<HostLookup> PosixIpv4Network::lookUpHostName(const QString& name,
                                                             HostLookupHandler done) {
    auto answer = std::make_shared<LookupAnswer>();
    answer->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (answer->event < 0) {
        return std::make_unique<FailedHostLookup>(runLoop_, std::move(done));
    }
    // The C library's lookup waits as long as the resolver takes, so it waits on a thread of
    // its own, which ends as soon as it has the answer, wanted or not; the answer waits in the
    // event descriptor until the loop takes it.
    try {
        // The thread captures the shared answer and its own copy of the name, not `this`, so it
        // may outlive the network object. The handler stays behind and is still available if the
        // thread cannot start.
        std::thread([answer, name = name.toUtf8()] {
            std::optional<QString> found = firstIpv4Address(name);
            {
                const std::lock_guard lock(answer->mutex);
                answer->dottedQuad = std::move(found);
            }
            const uint64_t one = 1;
            // Adding 1 to the zero counter makes the descriptor readable.
            [[maybe_unused]] const ssize_t written = ::write(answer->event, &one, sizeof one);
        }).detach();
    } catch (const std::system_error&) {
        return std::make_unique<FailedHostLookup>(runLoop_, std::move(done));
    }
    // The thread may already have finished by now. Its signal is not lost, because the descriptor
    // stays readable until the watch begins.
    return std::make_unique<ThreadHostLookup>(runLoop_, std::move(answer), std::move(done));
}

// Blocks the calling thread until the resolver answers, unlike lookUpHostName.
std::optional<QString> PosixIpv4Network::resolveHostName(const QString& name) {
    return firstIpv4Address(name.toUtf8());
}

std::optional<QString> PosixIpv4Network::reverseLookup(const QString& host) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.toLatin1().constData(), &address.sin_addr) != 1) {
        return std::nullopt;
    }
    char name[NI_MAXHOST] = {};
    // NI_NAMEREQD makes an address without a name fail; otherwise the numeric text would come back
    // as if it were a name.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, name,
                      sizeof name, nullptr, 0, NI_NAMEREQD) != 0) {
        return std::nullopt;
    }
    return QString::fromUtf8(name);
}

}  // namespace pellora::platform
