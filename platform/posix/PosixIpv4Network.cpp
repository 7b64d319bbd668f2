#include "platform/posix/PosixIpv4Network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

bool setBlocking(int descriptor, bool blocking) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0) {
        return false;
    }
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(descriptor, F_SETFL, wanted) == 0;
}

class PosixStreamSocket final : public StreamSocket {
public:
    explicit PosixStreamSocket(int descriptor) : descriptor_(descriptor) {}
    ~PosixStreamSocket() override { closeDescriptor(descriptor_); }
    PosixStreamSocket(const PosixStreamSocket&) = delete;
    PosixStreamSocket& operator=(const PosixStreamSocket&) = delete;

    void setReuseOptions() override {
        const int on = 1;
        ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }

    ConnectOutcome connect(const QString& host, uint16_t port,
                           std::chrono::seconds timeLimit) override {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (::inet_pton(AF_INET, host.toLatin1().constData(), &address.sin_addr) != 1) {
            return ConnectOutcome::PlatformError;
        }
        // A non-blocking attempt waited for with poll gives the time limit; the socket goes
        // back to blocking mode afterwards.
        if (!setBlocking(descriptor_, false)) {
            return ConnectOutcome::PlatformError;
        }
        const ConnectOutcome outcome = attempt(address, timeLimit);
        if (!setBlocking(descriptor_, true)) {
            return ConnectOutcome::PlatformError;
        }
        return outcome;
    }

    std::unique_ptr<FileHandle> takeFileHandle() override {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return std::make_unique<DescriptorFileHandle>(descriptor);
    }

private:
    ConnectOutcome attempt(const sockaddr_in& address, std::chrono::seconds timeLimit) {
        if (::connect(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0) {
            return ConnectOutcome::Connected;
        }
        if (errno != EINPROGRESS && errno != EINTR) {
            return ConnectOutcome::Failed;
        }
        QElapsedTimer elapsed;
        elapsed.start();
        const qint64 limitMs = std::chrono::milliseconds(timeLimit).count();
        pollfd entry{descriptor_, POLLOUT, 0};
        while (true) {
            const qint64 left = std::max<qint64>(0, limitMs - elapsed.elapsed());
            const int ready = ::poll(&entry, 1, static_cast<int>(std::min<qint64>(left, 60000)));
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return ConnectOutcome::PlatformError;
            }
            if (ready == 0) {
                if (elapsed.elapsed() >= limitMs) {
                    return ConnectOutcome::TimedOut;
                }
                continue;
            }
            break;
        }
        if ((entry.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
            return ConnectOutcome::Other;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return ConnectOutcome::PlatformError;
        }
        return error == 0 ? ConnectOutcome::Connected : ConnectOutcome::Failed;
    }

    int descriptor_;
};

}  // namespace

DescriptorFileHandle::DescriptorFileHandle(int descriptor) : descriptor_(descriptor) {
    notifier_ = std::make_unique<QSocketNotifier>(descriptor_, QSocketNotifier::Read);
    notifier_->setEnabled(false);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readReady(); });
    writeNotifier_ = std::make_unique<QSocketNotifier>(descriptor_, QSocketNotifier::Write);
    writeNotifier_->setEnabled(false);
    QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated, [this] { writable(); });
    writeDeadline_.setSingleShot(true);
    QObject::connect(&writeDeadline_, &QTimer::timeout, [this] { giveUpWriting(); });
}

DescriptorFileHandle::~DescriptorFileHandle() {
    lifetime_.end();
    observers_.clear();
    closeFile();
}

void DescriptorFileHandle::readInBackgroundAndNotify() {
    if (notifier_) {
        notifier_->setEnabled(true);
    }
}

int DescriptorFileHandle::addReadObserver(ReadObserver observer) {
    const int id = nextObserverId_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void DescriptorFileHandle::removeReadObserver(int observerId) {
    observers_.erase(observerId);
}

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
        writeNotifier_->setEnabled(true);
        writeDeadline_.start(timeLimit);
    }
    return true;
}

bool DescriptorFileHandle::sendWaiting() {
    while (!unsent_.isEmpty()) {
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
    if (unsent_.isEmpty()) {
        writeNotifier_->setEnabled(false);
        writeDeadline_.stop();
    }
}

void DescriptorFileHandle::giveUpWriting() {
    writeDeadline_.stop();
    unsent_.clear();
    if (writeNotifier_) {
        writeNotifier_->setEnabled(false);
    }
    // The reader learns of the end the usual way, through its outstanding read.
    ::shutdown(descriptor_, SHUT_RDWR);
}

void DescriptorFileHandle::closeFile() {
    // The notifiers go before the descriptor they watch.
    notifier_.reset();
    writeNotifier_.reset();
    writeDeadline_.stop();
    unsent_.clear();
    closeDescriptor(descriptor_);
    descriptor_ = -1;
}

std::optional<Ipv4Endpoint> DescriptorFileHandle::peerAddress() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (descriptor_ < 0 ||
        ::getpeername(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        return std::nullopt;
    }
    return Ipv4Endpoint{dottedQuad(address.sin_addr), ntohs(address.sin_port)};
}

void DescriptorFileHandle::readReady() {
    notifier_->setEnabled(false);
    std::vector<char> buffer(kReadSize);
    ssize_t count = ::recv(descriptor_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (count < 0 && errno == ENOTSOCK) {
        count = ::read(descriptor_, buffer.data(), buffer.size());
    }
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        notifier_->setEnabled(true);
        return;
    }
    notifyObservers(count > 0 ? QByteArray(buffer.data(), count) : QByteArray());
}

void DescriptorFileHandle::notifyObservers(const QByteArray& bytes) {
    const LifetimeToken lifetime = lifetime_.token();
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
        const ReadObserver observer = found->second;
        observer(bytes);
    }
}

std::unique_ptr<StreamSocket> PosixIpv4Network::createStreamSocket() {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (descriptor < 0) {
        return nullptr;
    }
    return std::make_unique<PosixStreamSocket>(descriptor);
}

std::optional<QString> PosixIpv4Network::resolveHostName(const QString& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (::getaddrinfo(name.toUtf8().constData(), nullptr, &hints, &answer) != 0) {
        return std::nullopt;
    }
    std::optional<QString> first;
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            first = dottedQuad(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
            break;
        }
    }
    ::freeaddrinfo(answer);
    return first;
}

std::optional<QString> PosixIpv4Network::reverseLookup(const QString& host) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.toLatin1().constData(), &address.sin_addr) != 1) {
        return std::nullopt;
    }
    char name[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, name,
                      sizeof name, nullptr, 0, NI_NAMEREQD) != 0) {
        return std::nullopt;
    }
    return QString::fromUtf8(name);
}

}  // namespace pellora::platform
