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
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    // Puts the listener's port into the settings, where pellora-ctl looks for it. A running
    // listener keeps its port whatever the settings say, so the service goes on as before.
    void writeListeningPortToSettings() {
        settings_.insert(QStringLiteral("BPL_Port"), port_);
        home_.writeSettings(settings_);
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
    server::ScriptRunner runner(handler, launcher, QStringLiteral("/bin/true"),
                                platform::ProcessEnvironment::fromEntries({}));
    server::CommandListener listener(
        handler, sockets, runner,
        [](const platform::SocketEndpoint&, const platform::SocketEndpoint&) {
            return platform::PeerSocket{platform::PeerSocket::Kind::Owned, getuid()};
        },
        getuid());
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
for i in (itertools.count() if int(count) < 0 else range(int(count))):
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    try:
        if bind != "-":
            s.bind((bind, 0))
        s.connect((host, int(port)))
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

bool isRoot() {
    return getuid() == 0;
}

// Starts the client; as user nobody when `otherUser`.
std::unique_ptr<QProcess> startClient(bool otherUser, const QStringList& arguments) {
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList python =
        QStringList{QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), kClientScript} +
        arguments;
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
    service.writeListeningPortToSettings();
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
    ::testing::Values(AdmissionRow{"OwnUserLocalIpv4", false, "127.0.0.1", "-",
                                   "rec.scpt own-v4\\n", "finish", 1, true},
                      AdmissionRow{"OwnUserLocalIpv6", false, "::1", "-", "rec.scpt own-v6\\n",
                                   "finish", 1, true},
                      AdmissionRow{"OwnUserLocalV4Mapped", false, "::ffff:127.0.0.1", "-",
                                   "rec.scpt own-mapped\\n", "finish", 1, true},
                      AdmissionRow{"OtherUserLocalIpv4", true, "127.0.0.1", "-",
                                   "rec.scpt other-v4\\n", "finish", 1, false},
                      AdmissionRow{"OtherUserLocalIpv6", true, "::1", "-", "rec.scpt other-v6\\n",
                                   "finish", 1, false},
                      AdmissionRow{"OtherUserLocalV4Mapped", true, "::ffff:127.0.0.1", "-",
                                   "rec.scpt other-mapped\\n", "finish", 1, false},
                      AdmissionRow{"OwnUserViaBcvHost", false, "127.0.0.1", "127.0.0.2",
                                   "rec.scpt own-corvane\\r\\n", "finish", 1, true},
                      AdmissionRow{"OwnUserViaBcvHostManyTimes", false, "127.0.0.1", "127.0.0.2",
                                   "rec.scpt own-corvane-#\\r\\n", "finish", 50, true},
                      AdmissionRow{"OtherUserViaBcvHost", true, "127.0.0.1", "127.0.0.2",
                                   "rec.scpt other-corvane\\r\\n", "finish", 1, false},
                      AdmissionRow{"OtherUserClosingBeforeTheBusyServiceTakesIt", true, "127.0.0.1",
                                   "-", "rec.scpt closed-#\\n", "close", 2400, false, true},
                      AdmissionRow{"OwnUserCtlSendWhileAnotherUserFloods", false, "", "",
                                   "rec.scpt sent-#", "", 200, true, false,
                                   Sender::CtlSendUnderFlood},
                      AdmissionRow{"RemoteCorvaneInAnotherNetworkNamespace", false, "198.18.0.1",
                                   "-", "rec.scpt remote-#\\r\\n", "finish", 3, true, false,
                                   Sender::RemoteCorvane}),
    [](const ::testing::TestParamInfo<AdmissionRow>& info) {
        return std::string(info.param.name);
    });

TEST(ListenerIntegration, CtlSendFailsPlainlyWhenNothingListens) {
    TestHome home;
    const RefusingPort nothingListens;
    home.writeSettings({{"BPL_Port", nothingListens.port()}, {"BCV_Host", "127.0.0.2"}});
    QProcess ctl;
    ctl.setProcessEnvironment(home.environment());
    ctl.start(QStringLiteral(PELLORA_CTL_PATH), {"send", "rec.scpt x"});
    ASSERT_TRUE(ctl.waitForFinished(10000));
    EXPECT_EQ(ctl.exitCode(), 1);
    EXPECT_TRUE(ctl.readAllStandardError().contains("cannot connect to the command port"));
}

}  // namespace
}  // namespace pellora::testing
