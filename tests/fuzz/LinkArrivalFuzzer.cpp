// Drives the Corvane link through its public operations with arbitrary events: arrivals of
// any bytes, closes, failed writes, connect outcomes, clock steps, stop and start requests.
// Whatever happens, the service must not crash, the link status may only take the values the
// supervisor sets (and "authorized" only on an arrival, "connected" only on a tick), and the
// bytes written on every connection are only authentication requests and pings.

#include "server/core/ServerHandler.h"
#include "server/link/LinkSupervisor.h"
#include "tests/link/FakeNetwork.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualRunLoop.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace pellora;
using namespace std::chrono_literals;

void require(bool condition) {
    // Aborting makes the fuzzer keep the input as a failure, and unlike assert() it also works in
    // a build with NDEBUG.
    if (!condition) {
        std::abort();
    }
}

const QString kDomain = QStringLiteral("de.brisel.pellora.prefpane");

// Remembers the shared record of every connection, so that its bytes can be checked after
// the connection is gone.
class RecordingNetwork final : public platform::Ipv4Network {
public:
    explicit RecordingNetwork(platform::RunLoop& loop) : inner(loop) {}

    // Forwards every call to the socket it wraps and steps in only when the file handle is taken,
    // the point from which the connection's bytes can be recorded.
    class Socket final : public platform::StreamSocket {
    public:
        Socket(RecordingNetwork& owner, std::unique_ptr<platform::StreamSocket> inner)
            : owner_(owner), inner_(std::move(inner)) {}
        void setReuseOptions() override { inner_->setReuseOptions(); }
        void connect(const QString& host, uint16_t port, std::chrono::seconds timeLimit,
                     platform::ConnectHandler done) override {
            inner_->connect(host, port, timeLimit, std::move(done));
        }
        std::unique_ptr<platform::FileHandle> takeFileHandle() override {
            auto handle = inner_->takeFileHandle();
            // Asked for after the inner call, so that the record belongs to the handle just taken.
            // The shared pointer keeps it readable when the handle is destroyed.
            owner_.connections.push_back(owner_.inner.latest());
            return handle;
        }

    private:
        // A plain reference: the network has to outlive each socket it hands out.
        RecordingNetwork& owner_;
        std::unique_ptr<platform::StreamSocket> inner_;
    };

    std::unique_ptr<platform::StreamSocket> createStreamSocket() override {
        auto socket = inner.createStreamSocket();
        // A failed creation has to stay null; wrapped, it would look like a working socket and the
        // first call would go through a null pointer.
        if (!socket) {
            return nullptr;
        }
        return std::make_unique<Socket>(*this, std::move(socket));
    }
    std::unique_ptr<platform::HostLookup> lookUpHostName(
        const QString& name, platform::HostLookupHandler done) override {
        return inner.lookUpHostName(name, std::move(done));
    }
    std::optional<QString> resolveHostName(const QString& name) override {
        return inner.resolveHostName(name);
    }
    std::optional<QString> reverseLookup(const QString& address) override {
        return inner.reverseLookup(address);
    }

    testing::FakeNetwork inner;
    std::vector<std::shared_ptr<testing::FakeFileHandle::Shared>> connections;
};

// The written bytes must be a sequence of complete messages, each the key or "99||", each
// ended by one 0x00.
void requireOnlyRequests(const QByteArray& written, const QByteArray& key) {
    if (written.isEmpty()) {
        return;
    }
    // The last 0x00 is checked and cut off before splitting, since it would otherwise yield an
    // extra empty piece. With the key "ab", the bytes "ab", 0x00, "99||", 0x00 split into "ab" and
    // "99||", and both pass.
    require(written.endsWith('\0'));
    const QByteArray body = written.left(written.size() - 1);
    for (const QByteArray& message : body.split('\0')) {
        require(message == key || message == QByteArray("99||"));
    }
}

// Deals out the fuzz data from front to back. Running out is no error: single bytes then read as 0
// and blocks come back shorter, so an input of any length gives a complete run.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return offset_ >= size_; }
    uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    QByteArray bytes(size_t count) {
        // With 10 bytes of data, offset 8 and a count of 5, two bytes are taken; at the end the
        // result is empty. The offset therefore never passes the size.
        const size_t taken = std::min(count, size_ - std::min(offset_, size_));
        QByteArray result(reinterpret_cast<const char*>(data_ + offset_),
                          static_cast<qsizetype>(taken));
        offset_ += taken;
        return result;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

}  // namespace

// Takes the key from the front of the data, then reads the rest as steps: one byte picks the
// operation, and some operations take further bytes as their operand. The status and the posted
// messages are checked after every step, the written bytes once at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    platform::ManualRunLoop loop;
    testing::RecordingLog log;
    testing::RecordingNotificationCenter center;
    testing::MemoryDomainStore domains;
    testing::MemoryCredentialStore credentials;
    RecordingNetwork network(loop);

    // The key may hold anything but the terminator, which would make the check ambiguous.
    QByteArray key = input.bytes(input.byte() % 16);
    key.replace('\0', 'k');
    const QString keyText = QString::fromLatin1(key);
    domains.domains[kDomain] = {
        {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("BCV_Port"), 7003},
        {QStringLiteral("BPL_Port"), 0},
        {QStringLiteral("BPL_RunAtStart"), true},
    };
    credentials.entries[{kDomain, QStringLiteral("BCV_GatewayKey")}] = keyText;

    auto handler = std::make_unique<server::ServerHandler>(
        server::ServerHandler::Platform{loop, log, domains, &credentials, &center});
    auto link = std::make_unique<server::LinkSupervisor>(*handler, loop, network);
    // The link is built before this change of status, so it is already in place when the service
    // starts.
    loop.runInLoop([&] { handler->setServerStatus(server::ServerStatus::Starting); });

    // The key is stored as text, so the bytes expected on the wire are its UTF-8 form, not the
    // fuzz bytes: 0xE9 becomes U+00E9 and is compared as C3 A9.
    const QByteArray wireKey = keyText.toUtf8();
    int steps = 0;
    while (!input.empty() && steps++ < 256) {
        // Leaves only this step's messages for the checks below, which depend on the operation
        // that caused them.
        center.posted.clear();
        const uint8_t operation = input.byte() % 10;
        testing::FakeFileHandle* current = network.inner.current();
        switch (operation) {
            case 0:
            case 1:
                // From 0 to 63.75 seconds in one step.
                loop.advance(input.byte() * 250ms);
                break;
            case 2: {
                // Asks for 1 to 32 bytes. When the data has run out the arrival is empty, which is
                // the same event as the close in case 4.
                const QByteArray arrival = input.bytes(1 + input.byte() % 32);
                if (current != nullptr) {
                    loop.runInLoop([&] { current->complete(arrival); });
                }
                break;
            }
            case 3: {
                // The explicit lengths keep the closing 0x00 in the first two answers; the last
                // two come without it and so are unfinished messages.
                static const QByteArray answers[] = {QByteArray("2|\0", 3), QByteArray("99||\0", 5),
                                                     QByteArray("2|x"), QByteArray("99||")};
                const QByteArray& answer = answers[input.byte() % 4];
                if (current != nullptr) {
                    loop.runInLoop([&] { current->complete(answer); });
                }
                break;
            }
            case 4:
                if (current != nullptr) {
                    loop.runInLoop([&] { current->complete(QByteArray()); });
                }
                break;
            case 5:
                // Flips the setting, so a later step can let writes succeed again.
                if (network.inner.latest()) {
                    network.inner.latest()->writesFail = !network.inner.latest()->writesFail;
                }
                break;
            case 6:
                network.inner.outcomes.push_back(
                    static_cast<platform::ConnectOutcome>(input.byte() % 5));
                break;
            case 7:
                network.inner.socketsFail = (input.byte() & 1) != 0;
                break;
            case 8:
                loop.runInLoop([&] { handler->setServerStatus(server::ServerStatus::Stopping); });
                break;
            case 9:
                loop.runInLoop([&] {
                    // A start request counts only while the listener is stopped; otherwise the
                    // step changes nothing.
                    if (!handler->listenerWanted()) {
                        handler->setServerStatus(server::ServerStatus::Starting);
                    }
                });
                break;
        }
        const server::LinkStatus linkStatus = handler->currentCVStatus();
        require(linkStatus == server::LinkStatus::Disconnected ||
                linkStatus == server::LinkStatus::Connected ||
                linkStatus == server::LinkStatus::Authorized ||
                linkStatus == server::LinkStatus::Lost);
        const bool arrival = operation >= 2 && operation <= 3;
        // Step 9 counts as a tick along with the clock steps, because a start may bring the
        // connection up within the same step.
        const bool tick = operation <= 1 || operation == 9;
        for (const QString& word : center.postedMessages()) {
            require(word != QStringLiteral("BCV_Unauthorized") &&
                    word != QStringLiteral("BCV_Unknown"));
            if (word == QStringLiteral("BCV_Authorized")) {
                require(arrival);
            }
            if (word == QStringLiteral("BCV_Connected")) {
                require(tick);
            }
        }
        // While the listener is stopped, no link is left behind.
        if (!handler->listenerWanted()) {
            // Checked after any step, not just after a stop: a clock step or a late arrival must
            // not bring a link back either.
            require(!link->cvIsConnected());
        }
    }
    // The whole record of each connection is checked at once, and before the teardown, so bytes
    // written while the link is destroyed are not covered.
    for (const auto& connection : network.connections) {
        requireOnlyRequests(connection->written, wireKey);
    }
    // The link was built on a reference to the handler and goes first, and both go before the
    // loop, log and network they were given.
    link.reset();
    handler.reset();
    return 0;
}
