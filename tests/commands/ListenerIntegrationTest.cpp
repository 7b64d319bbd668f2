// The built service over real loopback TCP, with the real launcher and the osascript stand-in.

#include "platform/ProcessLauncher.h"
#include "platform/posix/PosixAsyncSocket.h"
#include "platform/posix/QtRunLoop.h"
#include "server/commands/CommandListener.h"
#include "server/commands/ScriptRunner.h"
#include "tests/commands/TestClient.h"
#include "tests/support/Fakes.h"
#include "tests/support/NetworkNamespaces.h"
#include "tests/support/Ports.h"
#include "tests/support/Processes.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TestHome.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <functional>
#include <memory>
#include <vector>

namespace pellora::testing {
namespace {

using namespace std::chrono_literals;

const QString kReleased = QStringLiteral("Release applescript task...");

// Entries of /proc/PID/fd.
int descriptorCount(qint64 pid) {
    return static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                                .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                                .size());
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
        QVariantMap domain{{"BPL_Port", 0},
                           {"BPL_RunAtStart", true},
                           {"BPL_ScriptsLocation", scripts_},
                           {"BCV_Host", "127.0.0.2"},
                           {"BCV_Port", 9}};
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            domain.insert(it.key(), it.value());
        }
        home_.writeSettings(domain);
        settings_ = domain;
        const QString server = QStringLiteral(PELLORA_SERVER_PATH);
        if (wrapper.isEmpty()) {
            run_ = std::make_unique<ProgramRun>(server, QStringList(), home_.environment());
        } else {
            run_ = std::make_unique<ProgramRun>(
                wrapper.first(), wrapper.mid(1) + QStringList{server}, home_.environment());
        }
    }

    // Waits for the listener, on the port the system chose for it.
    bool waitUntilListening() {
        if (!run_->waitForLine(QStringLiteral("Setting new server status: started."), 10000)) {
            return false;
        }
        port_ = listeningPort(static_cast<pid_t>(run_->pid()));
        return port_ != 0;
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
    QString commandSocket() const {
        return home_.runtimeDir() + QStringLiteral("/pellora/commands");
    }
    const QString& scripts() const { return scripts_; }
    const TestHome& home() const { return home_; }
    ProgramRun& run() { return *run_; }

private:
    TestHome home_;
    QString scripts_;
    QVariantMap settings_;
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

// Every launched script ends in one line: its exit status, the signal that ended it, or, at
// the service's stop, that it was still running; a script still running is not stopped.
TEST(ListenerIntegration, EveryRunEndsInOneRecordLine) {
    Service service;
    service.writeScript(QStringLiteral("zero.scpt"), "#!/bin/sh\nexit 0\n");
    service.writeScript(QStringLiteral("three.scpt"), "#!/bin/sh\nexit 3\n");
    service.writeScript(QStringLiteral("killed.scpt"), "#!/bin/sh\nkill -KILL $$\n");
    service.writeScript(QStringLiteral("long.scpt"),
                        "#!/bin/sh\ni=0\nwhile [ ! -e \"$HOME/go\" ] && [ $i -lt 300 ]; do\n"
                        "  sleep 0.1; i=$((i+1))\ndone\n: >\"$HOME/gone\"\n");
    ASSERT_TRUE(service.waitUntilListening());
    TestClient client(QStringLiteral("127.0.0.1"), service.port());
    ASSERT_TRUE(client.send("zero.scpt\nthree.scpt a b\nkilled.scpt\nlong.scpt\n"));
    const QString folder = service.scripts();
    ASSERT_TRUE(service.run().waitForLine(
        QStringLiteral("Script %1/zero.scpt ended with status 0 after ").arg(folder), 10000));
    ASSERT_TRUE(service.run().waitForLine(
        QStringLiteral("Script %1/three.scpt ended with status 3 after ").arg(folder), 10000));
    ASSERT_TRUE(service.run().waitForLine(
        QStringLiteral("Script %1/killed.scpt was ended by signal 9 (SIGKILL) after ").arg(folder),
        10000));
    ASSERT_TRUE(service.run().waitForLines(kReleased, 4, 10000));
    EXPECT_EQ(countContaining(service.run().messages(), QStringLiteral("long.scpt was")), 0);

    EXPECT_EQ(service.run().stop(), 0);
    const QStringList messages = service.run().messages();
    const QRegularExpression stillRunning(
        QStringLiteral("^Script %1/long\\.scpt was still running after \\d+ ms when the "
                       "service stopped\\.$")
            .arg(QRegularExpression::escape(folder)));
    EXPECT_EQ(messages.filter(stillRunning).size(), 1) << messages.join(u'\n').toStdString();
    const qsizetype shutdown =
        messages.indexOf(QStringLiteral("Received signal 15, shutting down."));
    ASSERT_GE(shutdown, 0);
    EXPECT_GT(messages.indexOf(stillRunning), shutdown);
    EXPECT_EQ(countContaining(messages, QStringLiteral(".scpt ended with status")), 2);
    EXPECT_EQ(countContaining(messages, QStringLiteral("was ended by signal")), 1);

    QFile go(QDir::cleanPath(folder + QStringLiteral("/../go")));
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
    go.close();
    EXPECT_TRUE(waitUntil(
        [&] { return QFile::exists(QDir::cleanPath(folder + QStringLiteral("/../gone"))); },
        10000));
}

// The Corvane's lines end with CR LF: a line feed alone ends none of them, and what it sent is
// dropped when it closes with a line unfinished. (Its time limits are on the manual clock, in
// the listener's own tests.)
TEST(ListenerIntegration, CorvanePeerKeepsToItsFraming) {
    Service service;
    ASSERT_TRUE(service.waitUntilListening());
    TestClient corvane(QStringLiteral("127.0.0.1"), service.port(), QStringLiteral("127.0.0.2"));
    TestClient lineFeedOnly(QStringLiteral("127.0.0.1"), service.port(),
                            QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(corvane.connected() && lineFeedOnly.connected());
    ASSERT_TRUE(corvane.send("rec.scpt corvane\r\n"));
    ASSERT_TRUE(lineFeedOnly.send("rec.scpt lf\n"));
    ASSERT_TRUE(service.run().waitForLine(kReleased, 5000));
    EXPECT_TRUE(lineFeedOnly.finish(5000));
    EXPECT_TRUE(corvane.finish(5000));
    EXPECT_TRUE(service.run().waitForLines("Socket will disconnect without error.", 2, 5000));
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

// The port held on every IPv4 address: the service listens over IPv6 and on the command
// socket, says who holds the rest, and stays starting.
TEST(ListenerIntegration, APortHeldByAnotherProgramKeepsTheListenerStartingAndIsSaid) {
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
    ASSERT_TRUE(service.run().waitForLine(QStringLiteral("Port %1 is held by").arg(port), 10000));
    QStringList messages = service.run().messages();
    const qsizetype cannot = messages.indexOf(
        QStringLiteral("Cannot accept connections on port %1 over IPv4. Error code 98 (Address "
                       "already in use).")
            .arg(port));
    ASSERT_GE(cannot, 0) << messages.join(u'\n').toStdString();
    // Each line is written as it is logged: the one after the holder's may still be on its way.
    ASSERT_TRUE(testing::waitUntil([&] {
        messages = service.run().messages();
        return messages.size() > cannot + 2;
    })) << messages.join(u'\n').toStdString();
    EXPECT_TRUE(
        messages.value(cannot + 1)
            .startsWith(QStringLiteral("Port %1 is held by another program of user ").arg(port)));
    EXPECT_EQ(messages.value(cannot + 2), QStringLiteral("Setting new server status: starting."));
    EXPECT_FALSE(messages.contains(QStringLiteral("Could not start listener...")));
    // Programs of this user are served meanwhile, over IPv6 and the command socket.
    TestClient v6(QStringLiteral("::1"), port);
    ASSERT_TRUE(v6.send("rec.scpt while-held\n"));
    EXPECT_TRUE(service.run().waitForLine("sent command: rec.scpt while-held", 5000));
    ::close(holder);
}

// A hand-edited port outside 0 to 65535 is refused: no port is bound, not even the one its
// low 16 bits would name.
TEST(ListenerIntegration, APortOutsideTheRangeIsRefusedAndNothingListens) {
    for (const int port : {65536, 99999, -1}) {
        Service service({{"BPL_Port", port}});
        ASSERT_TRUE(service.run().waitForLine("Setting new server status: stopped.", 10000))
            << port;
        EXPECT_TRUE(service.run().messages().contains(
            QStringLiteral("Cannot listen on port %1: ports go from 0 to 65535. The listener "
                           "stays stopped.")
                .arg(port)))
            << service.run().messages().join(u'\n').toStdString();
        EXPECT_EQ(listeningPort(static_cast<pid_t>(service.run().pid())), 0) << port;
        EXPECT_EQ(countContaining(service.run().messages(), "Listening for connections"), 0);
        EXPECT_EQ(service.run().stop(), 0);
    }
}

// 0.0.0.0 reaches whatever listens on this computer: the gateway key must not go there.
TEST(ListenerIntegration, AWildcardBcvHostSendsNothingToAListenerOfThisComputer) {
    const int trap = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(trap, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(trap, 4), 0);
    getsockname(trap, reinterpret_cast<sockaddr*>(&address), &length);

    Service service({{"BCV_Host", "0.0.0.0"}, {"BCV_Port", ntohs(address.sin_port)}});
    ASSERT_TRUE(service.waitUntilListening());
    EXPECT_TRUE(
        service.run().waitForLine("BCV_Host 0.0.0.0 is not the address of one computer", 1000));
    // The first keepalive tick comes 2 s after the start and finds no address to go to.
    ASSERT_TRUE(service.run().waitForLine("Allocate Corvane connection...", 5000));
    service.run().waitForLine(QStringLiteral("\x01 never written"), 500);
    EXPECT_EQ(::accept(trap, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(countContaining(service.run().messages(), "Try to connect to Corvane"), 0);
    ::close(trap);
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

// Senders that wait for the service to close, and connections that close at once (refused
// when the service takes them after the close): none leaves a descriptor behind.
TEST(ListenerIntegration, ThousandConnectionsLeaveNoDescriptor) {
    Service service;
    ASSERT_TRUE(service.waitUntilListening());
    const qint64 pid = service.run().pid();
    const int descriptorsBefore = descriptorCount(pid);
    for (int i = 0; i < 1000; ++i) {
        TestClient client(QStringLiteral("127.0.0.1"), service.port());
        ASSERT_TRUE(client.connected());
        if (i % 10 == 0) {
            ASSERT_TRUE(client.send("noop.scpt\n"));
            // Reading the service's log meanwhile keeps its pipe from filling up.
            ASSERT_TRUE(service.run().waitForLines(kReleased, i / 10 + 1, 10000)) << i;
            ASSERT_TRUE(client.finish(5000)) << i;
        }
    }
    EXPECT_TRUE(service.run().waitForLines(kReleased, 100, 30000));
    EXPECT_TRUE(waitUntil([&] { return childCount(pid) == 0; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return descriptorCount(pid) == descriptorsBefore; }, 10000))
        << descriptorCount(pid) << " descriptors, " << descriptorsBefore << " before";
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
    RecordingLauncher launcher;
    platform::QtRunLoop loop;
    RecordingLog log;
    MemoryDomainStore domains;
    domains.domains[QStringLiteral("de.brisel.pellora.prefpane")] = {
        {"BPL_Port", 0}, {"BPL_ScriptsLocation", "/s"}, {"BCV_Host", "127.0.0.2"}};
    server::ServerHandler handler({loop, log, domains, nullptr, nullptr});
    platform::PosixAsyncSocketFactory sockets(loop);
    SettableSessionEnvironment environment;
    RecordingRunOutput output;
    server::ScriptRunner runner(handler, loop, log, launcher, QStringLiteral("/bin/true"),
                                environment, output);
    class OwnSockets final : public platform::SocketOwners {
    public:
        platform::PeerSocket lookup(const platform::SocketEndpoint&,
                                    const platform::SocketEndpoint&) override {
            return platform::PeerSocket{platform::PeerSocket::Kind::Owned, getuid()};
        }
        std::optional<platform::PortHolder> holderOfPort(uint16_t, bool) override {
            return std::nullopt;
        }
    } owners;
    server::CommandListener listener(handler, loop, log, sockets, runner, owners, getuid(),
                                     std::nullopt);
    const auto inLoop = [&loop](std::function<void()> operation) {
        loop.callLater(0s, [&loop, operation] {
            operation();
            loop.quit();
        });
        loop.run();
    };
    inLoop([&] { handler.setServerStatus(server::ServerStatus::Starting); });
    ASSERT_EQ(handler.currentServerStatus(), server::ServerStatus::Started);
    const uint16_t port = listener.boundPort();
    TestClient local(QStringLiteral("127.0.0.1"), port);
    TestClient corvane(QStringLiteral("127.0.0.1"), port, QStringLiteral("127.0.0.2"));
    QDeadlineTimer deadline(5000);
    while (listener.openConnectionCount() < 2 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_EQ(listener.openConnectionCount(), 2u);
    inLoop([&] { handler.setServerStatus(server::ServerStatus::Stopping); });
    EXPECT_EQ(handler.currentServerStatus(), server::ServerStatus::Stopped);
    EXPECT_TRUE(local.waitForClose(2000));
    EXPECT_TRUE(corvane.waitForClose(2000));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(countContaining(log.lines, "Socket will disconnect"), 0);
    EXPECT_FALSE(listener.listenerExists());
}

// Who may run a script. Every row's client connects to the built service (BCV_Host
// 127.0.0.2) as the service's own user or as user nobody, sends its command line and either
// waits for the service to close (half-close) or closes at once; the row says whether the
// script ran. Two rows send otherwise: with `pellora-ctl send` during a flood, and from a
// Corvane in another network namespace. Clients of another user need root, and a service
// run as root is where a wrong owner turns into running a command as root.

constexpr uid_t kNobody = 65534;

// A client in Python, so that it can run as another user: HOST PORT BIND LINE MODE COUNT
// (a negative COUNT: until killed).
// "#" in LINE becomes the try's number; MODE "finish" half-closes and waits for the
// service's close, "close" closes at once, "reset" closes at once with a reset (which leaves
// no socket behind, so that a long flood takes no ports).
const char* const kClientScript = R"(
import itertools, socket, struct, sys
host, port, bind, line, mode, count = sys.argv[1:7]
data = line.encode().decode("unicode_escape")
family = socket.AF_INET6 if ":" in host else socket.AF_INET
def at(address, port):
    # Through the resolver, which reads a scope ("fe80::1%eth0") too.
    return socket.getaddrinfo(address, port, family, socket.SOCK_STREAM)[0][4]
for i in (itertools.count() if int(count) < 0 else range(int(count))):
    s = socket.socket(family)
    try:
        if bind != "-":
            s.bind(at(bind, 0))
        s.connect(at(host, int(port)))
        s.sendall(data.replace("#", str(i)).encode())
        if mode == "finish":
            s.shutdown(socket.SHUT_WR)
            s.settimeout(5)
            while s.recv(4096):
                pass
        elif mode == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()
)";

// A client that holds its source port before it connects, as user nobody does to pass for
// another socket there: BIND_HOST DEVICE LINE. It binds BIND_HOST at a port of the system's
// choosing with address reuse (to DEVICE too, unless "-"), prints the port, and waits for
// "HOST PORT" on its standard input; then it connects there, sends LINE, half-closes and waits
// for the service's close.
const char* const kPreBoundScript = R"(
import socket, sys
bind_host, device, line = sys.argv[1:4]
s = socket.socket(socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if device != "-":
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
s.bind((bind_host, 0))
print(s.getsockname()[1], flush=True)
host, port = sys.stdin.readline().split()
try:
    s.connect((host, int(port)))
    s.sendall(line.encode().decode("unicode_escape").encode())
    s.shutdown(socket.SHUT_WR)
    s.settimeout(5)
    while s.recv(4096):
        pass
except OSError:
    pass
)";

// A client of the command socket: PATH LINE MODE COUNT, as the TCP client; a connection the
// system refuses is told on standard output ("refused: " and its errno name).
const char* const kLocalClientScript = R"(
import errno, socket, sys
path, line, mode, count = sys.argv[1:5]
data = line.encode().decode("unicode_escape")
for i in range(int(count)):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(path)
    except OSError as e:
        print("refused:", errno.errorcode[e.errno], flush=True)
        continue
    try:
        s.sendall(data.replace("#", str(i)).encode())
        if mode == "finish":
            s.shutdown(socket.SHUT_WR)
            s.settimeout(5)
            while s.recv(4096):
                pass
    except OSError:
        pass
    s.close()
)";

bool isRoot() {
    return getuid() == 0;
}

// Starts a client script, the connecting one unless told; as user nobody when `otherUser`.
std::unique_ptr<QProcess> startClient(bool otherUser, const QStringList& arguments,
                                      const char* script = kClientScript) {
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList python =
        QStringList{QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), script} + arguments;
    if (otherUser) {
        process->start(QStringLiteral("setpriv"),
                       QStringList{QStringLiteral("--reuid=%1").arg(kNobody),
                                   QStringLiteral("--regid=%1").arg(kNobody),
                                   QStringLiteral("--clear-groups")} +
                           python);
    } else {
        process->start(python.first(), python.mid(1));
    }
    process->waitForStarted(10000);
    return process;
}

// Reads the service's log for a moment, so that its pipe never fills up and stalls it.
void drainLog(Service& service) {
    service.run().waitForLine(QStringLiteral("\x01 never written"), 20);
}

// Waits for `process` to end while reading the service's log.
bool waitForProcess(QProcess& process, Service& service, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!process.waitForFinished(20)) {
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning) {
            return process.state() == QProcess::NotRunning;
        }
        drainLog(service);
    }
    return true;
}

int recordedWith(const Service& service, const QString& token) {
    return countContaining(service.recorded(), token);
}

// Once an own-user command sent after everything else has run, nothing before it is still
// on its way.
bool settled(Service& service, const QString& marker) {
    TestClient client(QStringLiteral("127.0.0.1"), service.port());
    if (!client.send(("rec.scpt " + marker + "\n").toUtf8())) {
        return false;
    }
    QDeadlineTimer deadline(20000);
    while (!client.finish(0)) {
        if (deadline.hasExpired()) {
            return false;
        }
        drainLog(service);
    }
    return waitUntil([&] { return recordedWith(service, marker) == 1; }, 10000);
}

// Runs `command` with its arguments; true when it exits with 0.
// How a row's commands are sent.
enum class Sender {
    // The Python client, as `otherUser` or this user.
    Python,
    // `pellora-ctl send`, once per try, while another user floods the port with connections
    // that close at once (this user, when not root).
    CtlSendUnderFlood,
    // The Python client in a second network namespace: a Corvane on another computer.
    RemoteCorvane,
    // The Python client in the service's network namespace, to and from the service's
    // link-local address.
    LinkLocal,
    // Another user holds a source port on 127.0.0.1, bound to the loopback device too; then a
    // listener of the service's user starts on that port; then the other user connects from
    // it.
    PreBoundSourcePort,
    // Another user holds 127.0.0.1 at a port, bound to the loopback device too, before the
    // service starts there (BPL_Port, with BCV_Host 127.0.0.1); then it connects from it to the
    // service on 127.0.0.2.
    PreBoundListenerPort,
    // The command socket as it is: only its folder stands in the way of another user.
    CommandSocket,
    // The command socket with its folder and file opened to everybody by hand: only the
    // kernel's record of the connecting process stands in the way.
    CommandSocketOpened,
};

struct AdmissionRow {
    const char* name;
    bool otherUser;
    QString host;
    QString bind;  // "-" for none
    QString line;  // as Python escapes it, "#" for the try's number
    QString mode;
    int tries;
    bool runs;
    // Own-user commands that keep the service busy meanwhile, so that it takes connections
    // late.
    bool busy = false;
    Sender sender = Sender::Python;
};

void PrintTo(const AdmissionRow& row, std::ostream* stream) {
    *stream << row.name;
}

// Every try's line with `pellora-ctl send`; each must report success.
void sendWithCtlWhileFlooded(Service& service, const AdmissionRow& row) {
    auto flood = startClient(isRoot(), {"127.0.0.1", QString::number(service.port()), "-",
                                        "rec.scpt flood\\n", "reset", "-1"});
    int failed = 0;
    for (int i = 0; i < row.tries; ++i) {
        QProcess ctl;
        ctl.setProcessEnvironment(service.home().environment());
        ctl.start(QStringLiteral(PELLORA_CTL_PATH),
                  {QStringLiteral("send"), QString(row.line).replace(u'#', QString::number(i))});
        ASSERT_TRUE(waitForProcess(ctl, service, 10000));
        if (ctl.exitCode() != 0) {
            ++failed;
            ADD_FAILURE() << i << ": " << ctl.readAllStandardError().toStdString();
        }
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(flood->state(), QProcess::Running) << "the flood ended before the sends";
    flood->kill();
    flood->waitForFinished(5000);
    // The flood reached the service, which refused it, and none of it ran.
    EXPECT_GT(countContaining(service.run().messages(), "refused the connection from 127.0.0.1"),
              0);
    ASSERT_TRUE(settled(service, QStringLiteral("marker-after-sends")));
    EXPECT_EQ(recordedWith(service, "flood"), 0);
}

class WhoIsAdmitted : public ::testing::TestWithParam<AdmissionRow> {};

TEST_P(WhoIsAdmitted, RunsTheScriptOnlyForTheServicesOwnUserAndTheCorvane) {
    const AdmissionRow& row = GetParam();
    if (row.otherUser && !isRoot()) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    // Declared before the service, so that the service ends before its namespace goes.
    std::unique_ptr<NamespacePair> namespaces;
    QVariantMap settings;
    QStringList wrapper;
    if (row.sender == Sender::RemoteCorvane) {
        if (!isRoot() || !runIp({"netns", "list"})) {
            GTEST_SKIP() << "needs root and `ip netns` to make two network namespaces";
        }
        namespaces = std::make_unique<NamespacePair>();
        ASSERT_TRUE(namespaces->ready());
        // Only inside the namespaces does this BCV_Host exist; the service never runs outside.
        settings.insert(QStringLiteral("BCV_Host"), NamespacePair::kCorvaneAddress);
        wrapper = namespaces->inService();
    }
    if (row.sender == Sender::LinkLocal) {
        if (!isRoot() || !runIp({"netns", "list"})) {
            GTEST_SKIP() << "needs root and `ip netns` to make a network namespace";
        }
        namespaces = std::make_unique<NamespacePair>();
        ASSERT_TRUE(namespaces->ready());
        wrapper = namespaces->inService();
    }
    std::unique_ptr<QProcess> preBound;
    uint16_t preBoundPort = 0;
    if (row.sender == Sender::PreBoundSourcePort || row.sender == Sender::PreBoundListenerPort) {
        preBound = startClient(row.otherUser, {"127.0.0.1", row.bind, row.line}, kPreBoundScript);
        ASSERT_TRUE(preBound->waitForReadyRead(10000));
        preBoundPort = static_cast<uint16_t>(preBound->readLine().trimmed().toUInt());
        ASSERT_NE(preBoundPort, 0);
    }
    if (row.sender == Sender::PreBoundListenerPort) {
        settings.insert(QStringLiteral("BPL_Port"), preBoundPort);
        settings.insert(QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1"));
    }
    Service service(settings, wrapper);
    ASSERT_TRUE(service.waitUntilListening());
    const QString token = QString(row.line).section(u' ', 1).section(u'\\', 0, 0).remove(u'#');
    const QStringList clientArguments{row.host, QString::number(service.port()), row.bind, row.line,
                                      row.mode, QString::number(row.tries)};
    switch (row.sender) {
        case Sender::Python: {
            std::unique_ptr<QProcess> load;
            if (row.busy) {
                load = startClient(false,
                                   {"127.0.0.1", QString::number(service.port()), "-",
                                    QStringLiteral("noop.scpt\\n").repeated(3000), "finish", "1"});
            }
            auto client = startClient(row.otherUser, clientArguments);
            ASSERT_TRUE(waitForProcess(*client, service, 120000));
            EXPECT_EQ(client->exitCode(), 0);
            if (load) {
                ASSERT_TRUE(waitForProcess(*load, service, 120000));
            }
            break;
        }
        case Sender::CtlSendUnderFlood:
            sendWithCtlWhileFlooded(service, row);
            ASSERT_FALSE(HasFatalFailure());
            break;
        case Sender::LinkLocal: {
            const QStringList inside = namespaces->inService();
            const QString address = namespaces->serviceLinkLocal();
            QProcess client;
            client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            client.start(inside.first(),
                         inside.mid(1) + QStringList{"/usr/bin/python3", "-c", kClientScript} +
                             QStringList{address, QString::number(service.port()), address,
                                         row.line, row.mode, QString::number(row.tries)});
            ASSERT_TRUE(waitForProcess(client, service, 30000));
            EXPECT_EQ(client.exitCode(), 0);
            break;
        }
        case Sender::PreBoundSourcePort: {
            // The service's user listens on the port the other user holds.
            const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(preBoundPort);
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(listener, 4), 0);
            preBound->write(QStringLiteral("127.0.0.1 %1\n").arg(service.port()).toLatin1());
            ASSERT_TRUE(waitForProcess(*preBound, service, 30000));
            ::close(listener);
            break;
        }
        case Sender::CommandSocket:
        case Sender::CommandSocketOpened: {
            // Everything above the folder is open to others, as a runtime folder's parents
            // are: what keeps them out is the folder itself, or nothing but the kernel.
            for (const QString& above : {service.home().path(), service.home().runtimeDir()}) {
                ::chmod(QFile::encodeName(above).constData(), 0711);
            }
            if (row.sender == Sender::CommandSocketOpened) {
                const QString folder = QFileInfo(service.commandSocket()).path();
                ::chmod(QFile::encodeName(folder).constData(), 0777);
                ::chmod(QFile::encodeName(service.commandSocket()).constData(), 0666);
            }
            auto client = startClient(
                row.otherUser,
                {service.commandSocket(), row.line, row.mode, QString::number(row.tries)},
                kLocalClientScript);
            ASSERT_TRUE(waitForProcess(*client, service, 60000));
            EXPECT_EQ(client->exitCode(), 0);
            const QString output = QString::fromUtf8(client->readAllStandardOutput());
            if (row.otherUser && row.sender == Sender::CommandSocket) {
                EXPECT_EQ(output.count(QStringLiteral("refused: EACCES")), row.tries)
                    << output.toStdString();
            } else {
                EXPECT_EQ(output, QString()) << "every connection is taken";
            }
            if (row.otherUser && row.sender == Sender::CommandSocketOpened) {
                EXPECT_TRUE(service.run().waitForLine(
                    QStringLiteral("refused the connection on the command socket: process "),
                    5000));
                EXPECT_TRUE(service.run().waitForLine(
                    QStringLiteral("belongs to user %1, not to this service's user.").arg(kNobody),
                    5000));
            }
            break;
        }
        case Sender::PreBoundListenerPort:
            // The service listens on every address at the port the other user holds on one.
            ASSERT_EQ(service.port(), preBoundPort);
            preBound->write(QStringLiteral("127.0.0.2 %1\n").arg(preBoundPort).toLatin1());
            ASSERT_TRUE(waitForProcess(*preBound, service, 30000));
            break;
        case Sender::RemoteCorvane: {
            const QStringList corvane = namespaces->inCorvane();
            QProcess client;
            client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            client.start(corvane.first(), corvane.mid(1) +
                                              QStringList{"/usr/bin/python3", "-c", kClientScript} +
                                              clientArguments);
            ASSERT_TRUE(waitForProcess(client, service, 30000));
            EXPECT_EQ(client.exitCode(), 0);
            EXPECT_TRUE(service.run().waitForLine(
                "successfully accepted connection from " + NamespacePair::kCorvaneAddress, 5000));
            // The Corvane's framing: a positive socket number.
            EXPECT_TRUE(
                service.run().waitForLine("Socket 1 sent command: rec.scpt remote-0", 5000));
            break;
        }
    }
    if (row.runs) {
        EXPECT_TRUE(waitUntil([&] { return recordedWith(service, token) == row.tries; }, 10000))
            << recordedWith(service, token) << " of " << row.tries << " ran";
    } else {
        ASSERT_TRUE(settled(service, QStringLiteral("marker")))
            << service.run()
                   .messages()
                   .mid(service.run().messages().size() - 40)
                   .join(u'\n')
                   .toStdString();
        EXPECT_EQ(recordedWith(service, token), 0);
        EXPECT_EQ(countContaining(service.run().messages(), "sent command: rec.scpt " + token), 0);
    }
    service.run().stop();
}

INSTANTIATE_TEST_SUITE_P(
    Listener, WhoIsAdmitted,
    ::testing::Values(
        AdmissionRow{"OwnUserLocalIpv4", false, "127.0.0.1", "-", "rec.scpt own-v4\\n", "finish", 1,
                     true},
        AdmissionRow{"OwnUserLocalIpv6", false, "::1", "-", "rec.scpt own-v6\\n", "finish", 1,
                     true},
        AdmissionRow{"OwnUserLocalV4Mapped", false, "::ffff:127.0.0.1", "-",
                     "rec.scpt own-mapped\\n", "finish", 1, true},
        AdmissionRow{"OtherUserLocalIpv4", true, "127.0.0.1", "-", "rec.scpt other-v4\\n", "finish",
                     1, false},
        AdmissionRow{"OtherUserLocalIpv6", true, "::1", "-", "rec.scpt other-v6\\n", "finish", 1,
                     false},
        AdmissionRow{"OtherUserLocalV4Mapped", true, "::ffff:127.0.0.1", "-",
                     "rec.scpt other-mapped\\n", "finish", 1, false},
        AdmissionRow{"OwnUserViaBcvHost", false, "127.0.0.1", "127.0.0.2",
                     "rec.scpt own-corvane\\r\\n", "finish", 1, true},
        AdmissionRow{"OwnUserViaBcvHostManyTimes", false, "127.0.0.1", "127.0.0.2",
                     "rec.scpt own-corvane-#\\r\\n", "finish", 50, true},
        AdmissionRow{"OtherUserViaBcvHost", true, "127.0.0.1", "127.0.0.2",
                     "rec.scpt other-corvane\\r\\n", "finish", 1, false},
        AdmissionRow{"OtherUserClosingBeforeTheBusyServiceTakesIt", true, "127.0.0.1", "-",
                     "rec.scpt closed-#\\n", "close", 2400, false, true},
        AdmissionRow{"OwnUserCtlSendWhileAnotherUserFloods", false, "", "", "rec.scpt sent-#", "",
                     200, true, false, Sender::CtlSendUnderFlood},
        AdmissionRow{"RemoteCorvaneInAnotherNetworkNamespace", false, "198.18.0.1", "-",
                     "rec.scpt remote-#\\r\\n", "finish", 3, true, false, Sender::RemoteCorvane},
        AdmissionRow{"OwnUserOverIpv6LinkLocal", false, "", "", "rec.scpt link-local-#\\n",
                     "finish", 3, true, false, Sender::LinkLocal},
        AdmissionRow{"OtherUserFromAPreBoundDeviceBoundPortOfAnOwnUserListener", true, "", "lo",
                     "rec.scpt pre-bound-source\\n", "", 1, false, false,
                     Sender::PreBoundSourcePort},
        AdmissionRow{"OwnUserOverTheCommandSocketClosingAtOnce", false, "", "",
                     "rec.scpt local-socket-#\\n", "close", 50, true, true, Sender::CommandSocket},
        AdmissionRow{"OtherUserKeptFromTheCommandSocketByItsFolder", true, "", "",
                     "rec.scpt local-other\\n", "finish", 1, false, false, Sender::CommandSocket},
        AdmissionRow{"OtherUserOnAnOpenedCommandSocketRefusedByItsCredentials", true, "", "",
                     "rec.scpt local-opened\\n", "finish", 1, false, false,
                     Sender::CommandSocketOpened},
        AdmissionRow{"OtherUserFromTheServicesPortPreBoundOnTheCorvanesAddress", true, "", "lo",
                     "rec.scpt pre-bound-listener\\r\\n", "", 1, false, false,
                     Sender::PreBoundListenerPort}),
    [](const ::testing::TestParamInfo<AdmissionRow>& info) {
        return std::string(info.param.name);
    });

struct CtlSendFailure {
    const char* name;
    // Puts the command socket's folder in the state of the row; gets the runtime folder.
    std::function<void(const QString&)> arrange;
    bool withRuntimeFolder;
    const char* problem;  // %1: the runtime folder
};

class CtlSendFails : public ::testing::TestWithParam<CtlSendFailure> {};

TEST_P(CtlSendFails, PlainlyWithExitStatusOne) {
    const CtlSendFailure& row = GetParam();
    TestHome home;
    home.writeSettings({{"BCV_Host", "127.0.0.2"}});
    row.arrange(home.runtimeDir());
    QProcessEnvironment environment = home.environment();
    if (!row.withRuntimeFolder) {
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    }
    QProcess ctl;
    ctl.setProcessEnvironment(environment);
    ctl.start(QStringLiteral(PELLORA_CTL_PATH), {"send", "rec.scpt x"});
    ASSERT_TRUE(ctl.waitForFinished(10000));
    EXPECT_EQ(ctl.exitCode(), 1);
    const QString errors = QString::fromUtf8(ctl.readAllStandardError());
    const QString problem = QString::fromUtf8(row.problem);
    EXPECT_TRUE(errors.contains(
        problem.contains(QStringLiteral("%1")) ? problem.arg(home.runtimeDir()) : problem))
        << errors.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Listener, CtlSendFails,
    ::testing::Values(
        CtlSendFailure{"NothingListens", [](const QString&) {}, true,
                       "cannot connect to the command socket %1/pellora/commands: No such file "
                       "or directory. Is the listener started?"},
        CtlSendFailure{
            "ASocketLeftByAServiceThatEnded",
            [](const QString& runtime) {
                QDir().mkpath(runtime + QStringLiteral("/pellora"));
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                const QByteArray path =
                    QFile::encodeName(runtime + QStringLiteral("/pellora/commands"));
                std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
                EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                ::close(fd);
            },
            true,
            "cannot connect to the command socket %1/pellora/commands: Connection "
            "refused."},
        CtlSendFailure{"NoRuntimeFolder", [](const QString&) {}, false,
                       "XDG_RUNTIME_DIR is not set, so the service's command socket cannot be "
                       "found"}),
    [](const ::testing::TestParamInfo<CtlSendFailure>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace pellora::testing
