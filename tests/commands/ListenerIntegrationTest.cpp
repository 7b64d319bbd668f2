// The built service over real loopback TCP, with the real launcher and the osascript stand-in.

#include "platform/PosixAsyncSocket.h"
#include "platform/ProcessLauncher.h"
#include "platform/QtRunLoop.h"
#include "server/commands/CommandListener.h"
#include "server/commands/ScriptRunner.h"
#include "tests/commands/TestClient.h"
#include "tests/support/Fakes.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TestHome.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace pellora::testing {
namespace {

const QString kReleased = QStringLiteral("Release applescript task...");

// Entries of /proc/PID/fd.
int descriptorCount(qint64 pid) {
    return static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                                .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                                .size());
}

// Children of PID, zombies included.
int childCount(qint64 pid) {
    int count = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks + u'/' + task + QStringLiteral("/children"));
        if (children.open(QIODevice::ReadOnly)) {
            count += static_cast<int>(
                QString::fromLatin1(children.readAll()).split(u' ', Qt::SkipEmptyParts).size());
        }
    }
    return count;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

int countContaining(const QStringList& lines, const QString& text) {
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const QString& line) { return line.contains(text); }));
}

// A service in its own home, with the listener on at start and recording scripts in place.
class Service {
public:
    explicit Service(const QVariantMap& extra = {}, const QStringList& wrapper = {}) {
        scripts_ = home_.path() + QStringLiteral("/Scripts");
        QDir().mkpath(scripts_);
        writeScript(
            QStringLiteral("rec.scpt"),
            "#!/bin/sh\nline=$(printf '%s|' \"$0\" \"$@\")\necho \"$line\" >>\"$HOME/rec.txt\"\n");
        writeScript(QStringLiteral("noop.scpt"), "#!/bin/true\n");
        port_ = freePort();
        QVariantMap domain{{"BPL_Port", port_},
                           {"BPL_RunAtStart", true},
                           {"BPL_ScriptsLocation", scripts_},
                           {"BCV_Host", "127.0.0.2"},
                           {"BCV_Port", 9}};
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            domain.insert(it.key(), it.value());
        }
        home_.writeSettings(domain);
        const QString server = QStringLiteral(PELLORA_SERVER_PATH);
        if (wrapper.isEmpty()) {
            run_ = std::make_unique<ProgramRun>(server, QStringList(), home_.environment());
        } else {
            run_ = std::make_unique<ProgramRun>(
                wrapper.first(), wrapper.mid(1) + QStringList{server}, home_.environment());
        }
    }

    bool waitUntilListening() {
        return run_->waitForLine(QStringLiteral("Setting new server status: started."), 10000);
    }

    void writeScript(const QString& name, const QByteArray& body) {
        QFile file(scripts_ + u'/' + name);
        file.open(QIODevice::WriteOnly);
        file.write(body);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QStringList recorded() const {
        QFile file(home_.path() + QStringLiteral("/rec.txt"));
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    uint16_t port() const { return port_; }
    const QString& scripts() const { return scripts_; }
    ProgramRun& run() { return *run_; }

private:
    TestHome home_;
    QString scripts_;
    uint16_t port_ = 0;
    std::unique_ptr<ProgramRun> run_;
};

TEST(ListenerIntegration, LocalLinesRunInOrderThroughTheStandIn) {
    Service service;
    ASSERT_TRUE(service.waitUntilListening());
    TestClient client(QStringLiteral("127.0.0.1"), service.port());
    ASSERT_TRUE(client.send("rec.scpt one \"two words\"\nrec.scpt three\n"));
    ASSERT_TRUE(service.run().waitForLines(kReleased, 2, 10000));
    const QStringList messages = service.run().messages();
    const qsizetype first = messages.indexOf("Socket -1 sent command: rec.scpt one \"two words\"");
    const qsizetype second = messages.indexOf("Socket -1 sent command: rec.scpt three");
    ASSERT_GE(first, 0);
    EXPECT_GT(second, first);
    ASSERT_TRUE(waitUntil([&] { return service.recorded().size() == 2; }, 5000));
    QStringList recorded = service.recorded();
    recorded.sort();
    const QString script = service.scripts() + QStringLiteral("/rec.scpt|");
    EXPECT_EQ(recorded, (QStringList{script + "one|two words|", script + "three|"}));
}

TEST(ListenerIntegration, CorvanePeerKeepsToItsFramingAndTimeLimits) {
    Service service;
    ASSERT_TRUE(service.waitUntilListening());
    TestClient corvane(QStringLiteral("127.0.0.1"), service.port(), QStringLiteral("127.0.0.2"));
    TestClient lineFeedOnly(QStringLiteral("127.0.0.1"), service.port(),
                            QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(corvane.connected() && lineFeedOnly.connected());
    ASSERT_TRUE(corvane.send("rec.scpt corvane\r\n"));
    ASSERT_TRUE(lineFeedOnly.send("rec.scpt lf\n"));
    ASSERT_TRUE(service.run().waitForLine(kReleased, 5000));
    // The next line must come within 2 s, the first one within 5 s.
    EXPECT_TRUE(corvane.waitForClose(4000));
    EXPECT_TRUE(lineFeedOnly.waitForClose(7000));
    EXPECT_TRUE(service.run().waitForLines(
        "Socket will disconnect. Error code 2 (Read operation timed out).", 2, 3000));
    const QStringList messages = service.run().messages();
    EXPECT_EQ(countContaining(messages, "sent command: rec.scpt corvane"), 1);
    EXPECT_TRUE(messages.contains("Socket 1 sent command: rec.scpt corvane") ||
                messages.contains("Socket 2 sent command: rec.scpt corvane"));
    EXPECT_EQ(countContaining(messages, "rec.scpt lf"), 0);
}

TEST(ListenerIntegration, ForeignAddressIsClosedWithoutALineRead) {
    Service service;
    ASSERT_TRUE(service.waitUntilListening());
    TestClient foreign(QStringLiteral("127.0.0.1"), service.port(), QStringLiteral("127.0.0.3"));
    ASSERT_TRUE(foreign.connected());
    foreign.send("rec.scpt foreign\n");
    EXPECT_TRUE(foreign.waitForClose(5000));
    ASSERT_TRUE(service.run().waitForLine("refused the connection from 127.0.0.3", 5000));
    EXPECT_EQ(countContaining(service.run().messages(), "sent command"), 0);
}

TEST(ListenerIntegration, LocalPeerOfAnotherUserIsRefused) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    Service service;
    ASSERT_TRUE(service.waitUntilListening());
    QProcess intruder;
    intruder.start(QStringLiteral("setpriv"),
                   {"--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c",
                    QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1; printf 'rec.scpt intruder\\n' "
                                   ">&3; timeout 5 cat <&3")
                        .arg(service.port())});
    ASSERT_TRUE(intruder.waitForFinished(10000));
    ASSERT_TRUE(service.run().waitForLine("belongs to user 65534", 5000));
    EXPECT_EQ(countContaining(service.run().messages(), "sent command"), 0);
    // The service's own user is still served.
    TestClient own(QStringLiteral("127.0.0.1"), service.port());
    own.send("rec.scpt own\n");
    EXPECT_TRUE(service.run().waitForLine("Socket -2 sent command: rec.scpt own", 5000));
}

TEST(ListenerIntegration, SocketNumbersGrowAndAreNotReused) {
    Service service;
    ASSERT_TRUE(service.waitUntilListening());
    auto first = std::make_unique<TestClient>(QStringLiteral("127.0.0.1"), service.port());
    // Connections that wait on the IPv4 and the IPv6 listener at the same moment are taken in
    // no fixed order; the numbers follow the order of acceptance.
    ASSERT_TRUE(service.run().waitForLine(
        "Socket 1 successfully accepted connection from 127.0.0.1", 5000));
    TestClient second(QStringLiteral("::1"), service.port());
    ASSERT_TRUE(
        service.run().waitForLine("Socket 2 successfully accepted connection from ::1", 5000));
    first.reset();
    ASSERT_TRUE(service.run().waitForLine("Socket will disconnect without error.", 5000));
    TestClient third(QStringLiteral("127.0.0.1"), service.port());
    third.send("rec.scpt third\n");
    EXPECT_TRUE(service.run().waitForLine("Socket 3 accepting connection.", 5000));
    EXPECT_TRUE(service.run().waitForLine("Socket -3 sent command: rec.scpt third", 5000));
}

TEST(ListenerIntegration, PortInUseEndsInStopped) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t port = ntohs(address.sin_port);

    Service service({{"BPL_Port", port}});
    ASSERT_TRUE(service.run().waitForLine("Setting new server status: stopped.", 10000));
    const QStringList messages = service.run().messages();
    const qsizetype cannot = messages.indexOf(
        QStringLiteral("Cannot accept connections on port %1. Error code 98 (Address already in "
                       "use). Stopping listening.")
            .arg(port));
    ASSERT_GE(cannot, 0);
    EXPECT_EQ(messages.mid(cannot + 1, 3),
              (QStringList{"Could not start listener...", "Setting new server status: stopping.",
                           "Setting new server status: stopped."}));
    ::close(holder);
}

TEST(ListenerIntegration, TenThousandCommandsLeaveNoZombieAndNoDescriptor) {
    Service service;
    ASSERT_TRUE(service.waitUntilListening());
    const qint64 pid = service.run().pid();
    const int descriptorsBefore = descriptorCount(pid);
    {
        TestClient client(QStringLiteral("127.0.0.1"), service.port());
        QByteArray burst;
        for (int i = 0; i < 10000; ++i) {
            burst += "noop.scpt " + QByteArray::number(i) + '\n';
        }
        ASSERT_TRUE(client.send(burst));
        ASSERT_TRUE(service.run().waitForLines(kReleased, 10000, 120000));
    }
    ASSERT_TRUE(service.run().waitForLine("Socket will disconnect without error.", 5000));
    EXPECT_EQ(countContaining(service.run().messages(), "Could not run applescript"), 0);
    EXPECT_TRUE(waitUntil([&] { return childCount(pid) == 0; }, 10000))
        << childCount(pid) << " children left";
    EXPECT_EQ(descriptorCount(pid), descriptorsBefore);
}

TEST(ListenerIntegration, ThousandConnectionsLeaveNoDescriptor) {
    Service service;
    ASSERT_TRUE(service.waitUntilListening());
    const qint64 pid = service.run().pid();
    const int descriptorsBefore = descriptorCount(pid);
    for (int i = 0; i < 1000; ++i) {
        TestClient client(QStringLiteral("127.0.0.1"), service.port());
        ASSERT_TRUE(client.connected());
        if (i % 10 == 0) {
            client.send("noop.scpt\n");
        }
    }
    ASSERT_TRUE(service.run().waitForLines("Socket will disconnect without error.", 1000, 30000));
    EXPECT_TRUE(service.run().waitForLine("Socket 1000 accepting connection.", 1000));
    EXPECT_TRUE(waitUntil([&] { return childCount(pid) == 0; }, 10000));
    EXPECT_EQ(descriptorCount(pid), descriptorsBefore);
}

TEST(ListenerIntegration, OutOfDescriptorsPausesAcceptingAndServesAgainLater) {
    // Soft and hard limit alike, so that the service cannot raise it.
    Service service({}, {QStringLiteral("prlimit"), QStringLiteral("--nofile=48:48")});
    ASSERT_TRUE(service.waitUntilListening());
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 80; ++i) {
        clients.push_back(
            std::make_unique<TestClient>(QStringLiteral("127.0.0.1"), service.port()));
    }
    ASSERT_TRUE(
        service.run().waitForLine("Cannot accept a connection now. Error code 24 (Too many open "
                                  "files). Trying again in 0.1 s.",
                                  5000));
    clients.clear();
    TestClient later(QStringLiteral("127.0.0.1"), service.port());
    ASSERT_TRUE(later.send("rec.scpt later\n"));
    EXPECT_TRUE(service.run().waitForLine("sent command: rec.scpt later", 10000));
}

// The stop as the controller runs it, in this process: every connection closes at once and
// none of them logs a disconnect.
TEST(ListenerInProcess, StopClosesEveryConnectionWithoutDisconnectLines) {
    class NoLauncher final : public platform::ProcessLauncher {
    public:
        platform::Status launch(const QString&, const QStringList&) override {
            return platform::Status::success();
        }
    } launcher;
    platform::QtRunLoop loop;
    RecordingLog log;
    MemoryDomainStore domains;
    domains.domains[QStringLiteral("de.brisel.pellora.prefpane")] = {
        {"BPL_Port", 0}, {"BPL_ScriptsLocation", "/s"}, {"BCV_Host", "127.0.0.2"}};
    server::ServerHandler handler({loop, log, domains, nullptr, nullptr});
    platform::PosixAsyncSocketFactory sockets(loop);
    server::ScriptRunner runner(handler, launcher, QStringLiteral("/bin/true"));
    server::CommandListener listener(
        handler, sockets, runner,
        [](const platform::SocketEndpoint&, const platform::SocketEndpoint&) {
            return std::optional<uid_t>(getuid());
        },
        getuid());
    handler.attachListener(&listener);
    const auto inLoop = [&loop](std::function<void()> operation) {
        loop.callLater(0, [&loop, operation] {
            operation();
            loop.quit();
        });
        loop.run();
    };
    inLoop([&] { handler.setServerStatus(1); });
    ASSERT_EQ(handler.currentServerStatus(), 2);
    const uint16_t port = listener.boundPort();
    TestClient local(QStringLiteral("127.0.0.1"), port);
    TestClient corvane(QStringLiteral("127.0.0.1"), port, QStringLiteral("127.0.0.2"));
    QDeadlineTimer deadline(5000);
    while (listener.openConnectionCount() < 2 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_EQ(listener.openConnectionCount(), 2u);
    inLoop([&] { handler.setServerStatus(4); });
    EXPECT_EQ(handler.currentServerStatus(), 8);
    EXPECT_TRUE(local.waitForClose(2000));
    EXPECT_TRUE(corvane.waitForClose(2000));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(countContaining(log.lines, "Socket will disconnect"), 0);
    EXPECT_FALSE(listener.listenerExists());
}

}  // namespace
}  // namespace pellora::testing
