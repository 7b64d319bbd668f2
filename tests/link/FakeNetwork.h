#pragma once

// An in-memory IPv4 network for the link's logic tests: connections succeed or fail as the
// test says, after the time the test says, on the loop's clock, and what the service writes is
// recorded.

#include "platform/Ipv4Network.h"
#include "platform/Lifetime.h"
#include "platform/RunLoop.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <map>
#include <memory>
#include <optional>

namespace pellora::testing {

class FakeFileHandle final : public platform::FileHandle {
public:
    struct Shared {
        QByteArray written;
        bool readOutstanding = false;
        bool closed = false;
        bool writesFail = false;
        FakeFileHandle* handle = nullptr;  // while the handle exists
    };

    FakeFileHandle(std::shared_ptr<Shared> shared, std::optional<platform::Ipv4Endpoint> peer,
                   std::optional<platform::Ipv4Endpoint> local)
        : shared_(std::move(shared)), peer_(std::move(peer)), local_(std::move(local)) {
        shared_->handle = this;
    }
    ~FakeFileHandle() override {
        shared_->handle = nullptr;
        shared_->readOutstanding = false;
        shared_->closed = true;
    }

    void readInBackgroundAndNotify() override { shared_->readOutstanding = true; }
    int addReadObserver(ReadObserver observer) override {
        observers_.emplace(nextId_, std::move(observer));
        return nextId_++;
    }
    void removeReadObserver(int id) override { observers_.erase(id); }
    bool writeData(const QByteArray& bytes, std::chrono::milliseconds) override {
        if (shared_->writesFail || shared_->closed) {
            return false;
        }
        shared_->written += bytes;
        return true;
    }
    void closeFile() override {
        shared_->closed = true;
        shared_->readOutstanding = false;
    }
    std::optional<platform::Ipv4Endpoint> peerAddress() const override { return peer_; }
    std::optional<platform::Ipv4Endpoint> localAddress() const override { return local_; }

    // Completes the outstanding read with `bytes` (empty: end of stream). False when no read
    // was outstanding.
    bool complete(const QByteArray& bytes) {
        if (!shared_->readOutstanding) {
            return false;
        }
        shared_->readOutstanding = false;
        auto observers = observers_;
        for (auto& [id, observer] : observers) {
            observer(bytes);
        }
        return true;
    }

private:
    std::shared_ptr<Shared> shared_;
    std::optional<platform::Ipv4Endpoint> peer_;
    std::optional<platform::Ipv4Endpoint> local_;
    std::map<int, ReadObserver> observers_;
    int nextId_ = 1;
};

class FakeNetwork final : public platform::Ipv4Network {
public:
    explicit FakeNetwork(platform::RunLoop& loop) : loop_(loop) {}

    struct Attempt {
        QString host;
        uint16_t port;
        std::chrono::seconds timeout;
        platform::TimePoint time;  // on the loop's clock
    };

    std::unique_ptr<platform::StreamSocket> createStreamSocket() override;
    std::unique_ptr<platform::HostLookup> lookUpHostName(const QString& name,
                                                         platform::HostLookupHandler done) override;
    std::optional<QString> resolveHostName(const QString& name) override {
        ++lookups;
        const auto found = names.find(name);
        if (found == names.end()) {
            return std::nullopt;
        }
        return found->second;
    }
    std::optional<QString> reverseLookup(const QString& address) override {
        for (const auto& [name, value] : names) {
            if (value == address) {
                return name;
            }
        }
        return std::nullopt;
    }

    // The handle of the latest connection, while it exists.
    FakeFileHandle* current() const { return latest_ ? latest_->handle : nullptr; }
    const std::shared_ptr<FakeFileHandle::Shared>& latest() const { return latest_; }
    // Bytes written on the latest connection.
    QByteArray written() const { return latest_ ? latest_->written : QByteArray(); }
    QByteArray takeWritten() {
        if (!latest_) {
            return {};
        }
        return std::exchange(latest_->written, QByteArray());
    }

    std::map<QString, QString> names;
    // How long a lookup takes.
    platform::Duration lookupTime{0};
    // Outcomes of the next attempts, in order; Connected once they are used up. A timed-out
    // attempt takes its time limit, any other none.
    std::deque<platform::ConnectOutcome> outcomes;
    bool socketsFail = false;
    std::vector<Attempt> attempts;
    int lookups = 0;
    int socketsOpen = 0;
    // This end of every connection made from now on.
    std::optional<platform::Ipv4Endpoint> localAddress =
        platform::Ipv4Endpoint{QStringLiteral("192.168.1.20"), 40000};

private:
    friend class FakeStreamSocket;
    platform::RunLoop& loop_;
    std::shared_ptr<FakeFileHandle::Shared> latest_;
};

class FakeStreamSocket final : public platform::StreamSocket {
public:
    explicit FakeStreamSocket(FakeNetwork& network) : network_(network) { ++network_.socketsOpen; }
    ~FakeStreamSocket() override {
        if (!handedOver_) {
            --network_.socketsOpen;
        }
    }
    void setReuseOptions() override {}
    void connect(const QString& host, uint16_t port, std::chrono::seconds timeLimit,
                 platform::ConnectHandler done) override {
        network_.attempts.push_back({host, port, timeLimit, network_.loop_.now()});
        platform::ConnectOutcome outcome = platform::ConnectOutcome::Connected;
        if (!network_.outcomes.empty()) {
            outcome = network_.outcomes.front();
            network_.outcomes.pop_front();
        }
        peer_ = platform::Ipv4Endpoint{host, port};
        // A peer that does not answer takes the whole time limit.
        const platform::Duration takes = outcome == platform::ConnectOutcome::TimedOut
                                             ? platform::Duration(timeLimit)
                                             : platform::Duration::zero();
        network_.loop_.callLater(
            takes, lifetime_.guard([outcome, done = std::move(done)] { done(outcome); }));
    }
    std::unique_ptr<platform::FileHandle> takeFileHandle() override {
        handedOver_ = true;
        --network_.socketsOpen;
        network_.latest_ = std::make_shared<FakeFileHandle::Shared>();
        return std::make_unique<FakeFileHandle>(network_.latest_, peer_, network_.localAddress);
    }

private:
    FakeNetwork& network_;
    std::optional<platform::Ipv4Endpoint> peer_;
    bool handedOver_ = false;
    platform::LifetimeGuard lifetime_;
};

// A lookup that answers from the names the network knows, after its time; dropped, it answers
// nothing.
class FakeHostLookup final : public platform::HostLookup {
public:
    FakeHostLookup(platform::RunLoop& loop, platform::Duration takes, std::optional<QString> answer,
                   platform::HostLookupHandler done) {
        loop.callLater(takes, lifetime_.guard([answer = std::move(answer), done = std::move(done)] {
            done(answer);
        }));
    }

private:
    platform::LifetimeGuard lifetime_;
};

inline std::unique_ptr<platform::StreamSocket> FakeNetwork::createStreamSocket() {
    if (socketsFail) {
        return nullptr;
    }
    return std::make_unique<FakeStreamSocket>(*this);
}

inline std::unique_ptr<platform::HostLookup> FakeNetwork::lookUpHostName(
    const QString& name, platform::HostLookupHandler done) {
    ++lookups;
    const auto found = names.find(name);
    return std::make_unique<FakeHostLookup>(
        loop_, lookupTime, found == names.end() ? std::nullopt : std::optional(found->second),
        std::move(done));
}

}  // namespace pellora::testing
