#pragma once

// An in-memory IPv4 network for the link's logic tests: connections succeed or fail as the
// test says, and what the service writes is recorded.

#include "platform/Ipv4Network.h"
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

    FakeFileHandle(std::shared_ptr<Shared> shared, std::optional<platform::Ipv4Endpoint> peer)
        : shared_(std::move(shared)), peer_(std::move(peer)) {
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
    std::map<int, ReadObserver> observers_;
    int nextId_ = 1;
};

class FakeNetwork final : public platform::Ipv4Network {
public:
    explicit FakeNetwork(platform::RunLoop* loop = nullptr) : loop_(loop) {}

    struct Attempt {
        QString host;
        uint16_t port;
        std::chrono::seconds timeout;
        platform::TimePoint time;  // on the loop's clock, when the network has a loop
    };

    std::unique_ptr<platform::StreamSocket> createStreamSocket() override;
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
    // Outcomes of the next attempts, in order; Connected once they are used up.
    std::deque<platform::ConnectOutcome> outcomes;
    bool socketsFail = false;
    std::vector<Attempt> attempts;
    int lookups = 0;
    // Called while a connect waits, as the service's thread would be blocked there.
    std::function<void()> whileConnecting;
    int socketsOpen = 0;

private:
    friend class FakeStreamSocket;
    platform::RunLoop* loop_;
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
    platform::ConnectOutcome connect(const QString& host, uint16_t port,
                                     std::chrono::seconds timeLimit) override {
        network_.attempts.push_back(
            {host, port, timeLimit,
             network_.loop_ != nullptr ? network_.loop_->now() : platform::TimePoint()});
        if (network_.whileConnecting) {
            network_.whileConnecting();
        }
        platform::ConnectOutcome outcome = platform::ConnectOutcome::Connected;
        if (!network_.outcomes.empty()) {
            outcome = network_.outcomes.front();
            network_.outcomes.pop_front();
        }
        // A peer that does not answer blocks the thread for the whole time limit.
        if (outcome == platform::ConnectOutcome::TimedOut && network_.loop_ != nullptr) {
            network_.loop_->sleep(timeLimit);
        }
        peer_ = platform::Ipv4Endpoint{host, port};
        return outcome;
    }
    std::unique_ptr<platform::FileHandle> takeFileHandle() override {
        handedOver_ = true;
        --network_.socketsOpen;
        network_.latest_ = std::make_shared<FakeFileHandle::Shared>();
        return std::make_unique<FakeFileHandle>(network_.latest_, peer_);
    }

private:
    FakeNetwork& network_;
    std::optional<platform::Ipv4Endpoint> peer_;
    bool handedOver_ = false;
};

inline std::unique_ptr<platform::StreamSocket> FakeNetwork::createStreamSocket() {
    if (socketsFail) {
        return nullptr;
    }
    return std::make_unique<FakeStreamSocket>(*this);
}

}  // namespace pellora::testing
