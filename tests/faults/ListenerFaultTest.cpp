// Peers of the command port that misbehave, many peers at once, descriptors running out, and
// an interpreter or scripts folder that is not there. Afterwards the service still serves,
// every complete command sent ran, and no descriptor or child is left.

#include "tests/commands/TestClient.h"
#include "tests/faults/FaultService.h"
#include "tests/faults/ProcessProbe.h"
#include "tests/support/Ports.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <vector>

namespace pellora::testing {
namespace {

const QString kStarted = QStringLiteral("Setting new server status: started.");
const QString kCorvaneAddress = QStringLiteral("127.0.0.2");

// A service with the listener on at start on a port of the system's choosing, a recording
// script, and the Corvane (never reachable: its port refuses connections) at 127.0.0.2, so
// that peers from there get the Corvane's framing.
class ListenerService {
public:
    explicit ListenerService(const QStringList& wrapper = {}, const QString& program = {}) {
        scripts = service.home.path() + QStringLiteral("/Scripts");
        QDir().mkpath(scripts);
        writeScript(QStringLiteral("rec.scpt"), "#!/bin/sh\necho \"$*\" >>\"$HOME/rec.txt\"\n");
        QVariantMap settings = idleSettings();
        settings.insert(QStringLiteral("BPL_Port"), 0);
        settings.insert(QStringLiteral("BPL_RunAtStart"), true);
        settings.insert(QStringLiteral("BPL_ScriptsLocation"), scripts);
        settings.insert(QStringLiteral("BCV_Host"), kCorvaneAddress);
        settings.insert(QStringLiteral("BCV_Port"), corvanePort.port());
        service.home.writeSettings(settings);
        started = service.start(wrapper, kStarted, 1, 30000, program);
        if (started) {
            port = listeningPort(service.pid());
            started = port != 0;
            descriptors = openDescriptors(service.pid());
        }
    }

    void writeScript(const QString& name, const QByteArray& body) const {
        QFile file(scripts + u'/' + name);
        file.open(QIODevice::WriteOnly);
        file.write(body);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QStringList recorded() const {
        QFile file(service.home.path() + QStringLiteral("/rec.txt"));
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
    bool waitForRecorded(const QString& line, int timeoutMs = 10000) const {
        return service.waitUntil([&] { return recorded().contains(line); }, timeoutMs);
    }
    // A complete command from a fresh local peer runs.
    bool stillServes(const QString& word) const {
        TestClient client(QStringLiteral("127.0.0.1"), port);
        return client.send(("rec.scpt " + word + "\n").toUtf8()) && waitForRecorded(word);
    }
    // Descriptors back to what the listening service held, and no child left.
    ::testing::AssertionResult leftNothing() const {
        const bool clean = service.waitUntil(
            [&] {
                return openDescriptors(service.pid()) <= descriptors &&
                       childrenOf(service.pid()).isEmpty();
            },
            10000);
        if (clean) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << openDescriptors(service.pid()) << " descriptors (" << descriptors << " before), "
               << childrenOf(service.pid()).size() << " children";
    }
    QStringList messages() const { return service.messages(); }
    int count(const QString& text) const {
        return static_cast<int>(messages().filter(text).size());
    }

    RefusingPort corvanePort;
    FaultService service;
    QString scripts;
    uint16_t port = 0;
    bool started = false;
    int descriptors = -1;
};

// Resets the connection: the peer's kernel sends RST instead of FIN.
void resetConnection(int fd) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

int connectFrom(const QString& from, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = from == kCorvaneAddress ? htonl(0x7f000002) : htonl(INADDR_LOOPBACK);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendBytes(int fd, const QByteArray& bytes) {
    return ::send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) ==
           bytes.size();
}

TEST(ListenerFaults, APeerThatResetsMidLineOrVanishesRunsNothingAndLeavesNothing) {
    ListenerService listener;
    ASSERT_TRUE(listener.started) << listener.messages().join(u'\n').toStdString();
    for (const QString& from : {QStringLiteral("127.0.0.1"), kCorvaneAddress}) {
        const int reset = connectFrom(from, listener.port);
        ASSERT_GE(reset, 0);
        ASSERT_TRUE(sendBytes(reset, "rec.scpt reset"));
        QThread::msleep(100);
        resetConnection(reset);
        const int vanish = connectFrom(from, listener.port);
        ASSERT_GE(vanish, 0);
        ASSERT_TRUE(sendBytes(vanish, "rec.scpt half"));
        QThread::msleep(100);
        ::close(vanish);
    }
    // Each connection ends: read until the reset or the close, or, when it was gone before
    // the service took it (a busy machine), refused.
    EXPECT_TRUE(listener.service.waitUntil(
        [&] {
            return listener.count(QStringLiteral("Socket will disconnect")) +
                       listener.count(QStringLiteral("refused the connection")) >=
                   4;
        },
        5000));
    EXPECT_TRUE(listener.stillServes(QStringLiteral("after")));
    EXPECT_EQ(listener.recorded(), QStringList{QStringLiteral("after")});
    EXPECT_TRUE(listener.leftNothing());
}

TEST(ListenerFaults, ACorvaneSendingOneByteASecondIsCutAtItsTimeLimitALocalPeerIsNot) {
    ListenerService listener;
    ASSERT_TRUE(listener.started) << listener.messages().join(u'\n').toStdString();
    const int corvane = connectFrom(kCorvaneAddress, listener.port);
    const int local = connectFrom(QStringLiteral("127.0.0.1"), listener.port);
    ASSERT_GE(corvane, 0);
    ASSERT_GE(local, 0);
    const QByteArray slowCorvane = "rec.scpt slow-corvane\r\n";
    const QByteArray slowLocal = "rec.scpt slow-local\n";
    bool corvaneCut = false;
    // One byte a second from the Corvane peer: its 5 s limit for a first line cuts it long
    // before the line is complete. The local peer, just as slow, has no limit.
    for (qsizetype i = 0; i < slowLocal.size(); ++i) {
        if (!corvaneCut && i < slowCorvane.size()) {
            corvaneCut = !sendBytes(corvane, slowCorvane.mid(i, 1));
        }
        ASSERT_TRUE(sendBytes(local, slowLocal.mid(i, 1)));
        QThread::msleep(i < 8 ? 1000 : 100);
    }
    EXPECT_TRUE(listener.waitForRecorded(QStringLiteral("slow-local")));
    EXPECT_EQ(listener.count(QStringLiteral("Error code 2 (Read operation timed out)")), 1)
        << listener.messages().join('\n').toStdString();
    EXPECT_FALSE(listener.recorded().contains(QStringLiteral("slow-corvane")));
    ::close(corvane);
    ::close(local);
    EXPECT_TRUE(listener.leftNothing());
}

TEST(ListenerFaults, TenMegabytesWithoutATerminatorCloseTheConnectionAndCostNoMemory) {
    ListenerService listener;
    ASSERT_TRUE(listener.started) << listener.messages().join(u'\n').toStdString();
    const long long residentBefore = residentKb(listener.service.pid());
    const int flood = connectFrom(QStringLiteral("127.0.0.1"), listener.port);
    ASSERT_GE(flood, 0);
    const QByteArray chunk(64 * 1024, 'x');
    qsizetype sent = 0;
    while (sent < 10 * 1024 * 1024 && sendBytes(flood, chunk)) {
        sent += chunk.size();
    }
    ::close(flood);
    EXPECT_TRUE(listener.service.waitUntil(
        [&] { return listener.count(QStringLiteral("Socket will disconnect")) >= 1; }, 10000));
    EXPECT_TRUE(listener.messages().filter(QStringLiteral("sent command")).isEmpty());
    // The line is cut at its length limit; what it held is given back.
    EXPECT_LT(residentKb(listener.service.pid()) - residentBefore, 8 * 1024);
    EXPECT_TRUE(listener.stillServes(QStringLiteral("after-flood")));
    EXPECT_TRUE(listener.leftNothing());
}

TEST(ListenerFaults, SilentPeersLocalOnesAreKeptTheCorvaneIsCut) {
    ListenerService listener;
    ASSERT_TRUE(listener.started) << listener.messages().join(u'\n').toStdString();
    std::vector<int> locals;
    for (int i = 0; i < 50; ++i) {
        locals.push_back(connectFrom(QStringLiteral("127.0.0.1"), listener.port));
        ASSERT_GE(locals.back(), 0);
    }
    const int corvane = connectFrom(kCorvaneAddress, listener.port);
    ASSERT_GE(corvane, 0);
    EXPECT_TRUE(listener.service.waitUntil(
        [&] { return listener.count(QStringLiteral("Read operation timed out")) == 1; }, 8000));
    EXPECT_TRUE(listener.stillServes(QStringLiteral("among-silent")));
    // The silent local peers are still connected: a line on the first one runs.
    ASSERT_TRUE(sendBytes(locals.front(), "rec.scpt woke-up\n"));
    EXPECT_TRUE(listener.waitForRecorded(QStringLiteral("woke-up")));
    EXPECT_EQ(listener.count(QStringLiteral("Socket will disconnect")), 1 + 1);
    for (const int fd : locals) {
        ::close(fd);
    }
    ::close(corvane);
    EXPECT_TRUE(listener.leftNothing());
}

TEST(ListenerFaults, AThousandPeersAtOnceAreAllServed) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 1200) {
        GTEST_SKIP() << "this process may not open 1,000 connections";
    }
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ListenerService listener;
    ASSERT_TRUE(listener.started) << listener.messages().join(u'\n').toStdString();
    std::vector<int> peers;
    for (int i = 0; i < 1000; ++i) {
        peers.push_back(connectFrom(QStringLiteral("127.0.0.1"), listener.port));
        ASSERT_GE(peers.back(), 0) << "connection " << i;
    }
    ASSERT_TRUE(listener.service.waitUntil(
        [&] { return listener.count(QStringLiteral("Socket 1000 successfully accepted")) == 1; },
        30000));
    // Every one of them is read: a line on each of a spread of them runs.
    for (int i = 0; i < 1000; i += 111) {
        ASSERT_TRUE(sendBytes(peers[i], "rec.scpt peer-" + QByteArray::number(i) + "\n"));
    }
    for (int i = 0; i < 1000; i += 111) {
        EXPECT_TRUE(listener.waitForRecorded(QStringLiteral("peer-%1").arg(i)));
    }
    for (const int fd : peers) {
        ::close(fd);
    }
    EXPECT_TRUE(listener.leftNothing());
    EXPECT_TRUE(listener.stillServes(QStringLiteral("after-thousand")));
}

TEST(ListenerFaults, OutOfDescriptorsTheServiceLogsDoesNotSpinAndServesAgain) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's type check probes memory through a pipe; with no descriptor left that probe
    // fails and the check reports every object as invalid, so a sanitized service cannot run
    // out of descriptors meaningfully.
    GTEST_SKIP() << "the sanitizers need free descriptors of their own";
#endif
    ListenerService listener({QStringLiteral("prlimit"), QStringLiteral("--nofile=64:64")});
    ASSERT_TRUE(listener.started) << listener.messages().join(u'\n').toStdString();
    std::vector<int> peers;
    for (int i = 0; i < 100; ++i) {
        const int fd = connectFrom(QStringLiteral("127.0.0.1"), listener.port);
        if (fd >= 0) {
            peers.push_back(fd);
        }
    }
    ASSERT_TRUE(listener.service.waitUntil(
        [&] { return listener.count(QStringLiteral("Too many open files")) >= 1; }, 5000));
    // Out of descriptors the listener pauses and tries again every 0.1 s instead of spinning
    // on the waiting connections: the summary line of each of the log's one-second windows
    // counts those tries, a few per window where a spinning listener makes thousands.
    static const QRegularExpression summary(
        QStringLiteral("^Left out of the log: (\\d+) more failures to accept a connection"));
    const auto triesLeftOut = [&] {
        QList<long long> counts;
        for (const QString& line : listener.messages()) {
            const auto match = summary.match(line);
            if (match.hasMatch()) {
                counts.append(match.captured(1).toLongLong());
            }
        }
        return counts;
    };
    ASSERT_TRUE(listener.service.waitUntil([&] { return triesLeftOut().size() >= 2; }, 10000))
        << listener.messages().mid(listener.messages().size() - 30).join('\n').toStdString();
    for (const long long tries : triesLeftOut()) {
        EXPECT_LE(tries, 20) << "tries to accept in one second while out of descriptors";
    }
    for (const int fd : peers) {
        ::close(fd);
    }
    EXPECT_TRUE(listener.stillServes(QStringLiteral("after-exhaustion")))
        << listener.messages().mid(listener.messages().size() - 30).join('\n').toStdString();
    EXPECT_TRUE(listener.leftNothing());
}

// The interpreter sits beside the service's own executable; a copy of the service in a
// folder of its own finds there none, or one it cannot run.
TEST(ListenerFaults, AMissingOrUnrunnableInterpreterIsLoggedAndTheServiceGoesOn) {
    for (const bool present : {false, true}) {
        QTemporaryDir prefix;
        ASSERT_TRUE(QDir().mkpath(prefix.path() + QStringLiteral("/bin")));
        const QString server = prefix.path() + QStringLiteral("/bin/pellora-server");
        ASSERT_TRUE(QFile::copy(QStringLiteral(PELLORA_SERVER_PATH), server));
        if (present) {
            const QString interpreter =
                prefix.path() + QStringLiteral("/libexec/pellora/osascript");
            ASSERT_TRUE(QDir().mkpath(QFileInfo(interpreter).path()));
            QFile file(interpreter);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\nexit 0\n");
            file.close();
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        ListenerService listener({}, server);
        ASSERT_TRUE(listener.started) << listener.messages().join(u'\n').toStdString();
        TestClient client(QStringLiteral("127.0.0.1"), listener.port);
        ASSERT_TRUE(client.send("rec.scpt one\nrec.scpt two\n"));
        ASSERT_TRUE(client.finish(5000));
        ASSERT_TRUE(listener.service.waitUntil(
            [&] { return listener.count(QStringLiteral("Could not run applescript: ")) == 2; },
            10000))
            << listener.messages().join('\n').toStdString();
        EXPECT_EQ(listener.count(QStringLiteral("Release applescript task...")), 2);
        EXPECT_TRUE(listener.leftNothing());
    }
}

TEST(ListenerFaults, AScriptsFolderThatIsNotThereOrNotAFolderRunsNothingAndGoesOn) {
    ListenerService listener;
    ASSERT_TRUE(listener.started) << listener.messages().join(u'\n').toStdString();
    for (const bool asFile : {false, true}) {
        ASSERT_TRUE(QDir(listener.scripts).removeRecursively());
        if (asFile) {
            QFile file(listener.scripts);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        TestClient client(QStringLiteral("127.0.0.1"), listener.port);
        ASSERT_TRUE(client.send("rec.scpt gone\n"));
        ASSERT_TRUE(client.finish(5000));
        ASSERT_TRUE(listener.service.waitUntil(
            [&] {
                return listener.count(QStringLiteral("Release applescript task...")) ==
                       (asFile ? 2 : 1);
            },
            10000));
        EXPECT_TRUE(listener.leftNothing());
        QFile::remove(listener.scripts);
    }
    EXPECT_TRUE(listener.recorded().isEmpty());
    QDir().mkpath(listener.scripts);
    listener.writeScript(QStringLiteral("rec.scpt"),
                         "#!/bin/sh\necho \"$*\" >>\"$HOME/rec.txt\"\n");
    EXPECT_TRUE(listener.stillServes(QStringLiteral("folder-back")));
}

// Peers that each hold just under the line limit without a terminator: all of them together
// never take more than the factory's cap, the ones holding the most are closed, and the
// service goes on serving.
TEST(ListenerFaults, ThreeHundredUnfinishedMegabyteLinesStayWithinTheHeldBytesCap) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory back (256 MB by default) to catch late uses; with
    // that, resident memory says nothing about what the service holds. A small quarantine
    // keeps the check.
    const QByteArray sanitizerOptions = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", sanitizerOptions + ":quarantine_size_mb=1");
    ListenerService listener;
    qputenv("ASAN_OPTIONS", sanitizerOptions);
#else
    ListenerService listener;
#endif
    ASSERT_TRUE(listener.started) << listener.messages().join(u'\n').toStdString();
    const long long residentBefore = residentKb(listener.service.pid());
    constexpr long long kCapKb = 16 * 1024;  // CommandListener::kHeldBytesLimit
    constexpr long long kMarginKb = 20 * 1000;
    const QByteArray almostALine(1024 * 1024 - 64, 'x');
    std::vector<int> peers;
    long long mostResident = 0;
    for (int i = 0; i < 300; ++i) {
        const int peer = connectFrom(QStringLiteral("127.0.0.1"), listener.port);
        ASSERT_GE(peer, 0) << i;
        peers.push_back(peer);
        // A peer the service has closed for holding the most fails here; that is expected.
        sendBytes(peer, almostALine);
        if (i % 10 == 9) {
            listener.service.waitUntil([] { return true; }, 0);
            mostResident = std::max(mostResident, residentKb(listener.service.pid()));
        }
    }
    ASSERT_TRUE(listener.service.waitUntil(
        [&] { return listener.count(QStringLiteral("Error code 4 (")) >= 250; }, 20000))
        << listener.count(QStringLiteral("Error code 4 ("));
    mostResident = std::max(mostResident, residentKb(listener.service.pid()));
    std::cout << "resident " << residentBefore << " kB before, at most " << mostResident
              << " kB while 300 peers sent; " << listener.count(QStringLiteral("Error code 4 ("))
              << " peers closed for holding the most\n";
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own memory comes on top: only the growth says something here.
    EXPECT_LT(mostResident - residentBefore, kCapKb + kMarginKb);
#else
    EXPECT_LT(mostResident, kCapKb + kMarginKb);
#endif
    EXPECT_TRUE(listener.messages().filter(QStringLiteral("sent command")).isEmpty());
    EXPECT_TRUE(listener.stillServes(QStringLiteral("after-held-bytes")));
    for (const int peer : peers) {
        ::close(peer);
    }
    EXPECT_TRUE(listener.leftNothing());
}

// Refused connections cannot flood the log: a few are logged each second, and summary lines
// count every one left out.
TEST(ListenerFaults, TenThousandRefusedConnectionsWriteAFewHundredLinesAndCountTheRest) {
    ListenerService listener;
    ASSERT_TRUE(listener.started) << listener.messages().join(u'\n').toStdString();
    const qsizetype linesBefore = listener.messages().size();
    QElapsedTimer elapsed;
    elapsed.start();
    constexpr int kRefused = 10000;
    for (int i = 0; i < kRefused; ++i) {
        // From an address that is neither this connection's own nor BCV_Host. The service
        // closes first, so no port of this side stays in TIME-WAIT.
        TestClient foreign(QStringLiteral("127.0.0.1"), listener.port, QStringLiteral("127.0.0.3"));
        ASSERT_TRUE(foreign.connected()) << i;
        ASSERT_TRUE(foreign.waitForClose(5000)) << i;
        if (i % 500 == 0) {
            listener.service.waitUntil([] { return true; }, 0);
        }
    }
    static const QRegularExpression summary(
        QStringLiteral("^Left out of the log: (\\d+) more refused connections"));
    const auto accounted = [&] {
        const QStringList lines = listener.messages().mid(linesBefore);
        long long count = lines.filter(QStringLiteral("refused the connection from")).size();
        for (const QString& line : lines) {
            const auto match = summary.match(line);
            count += match.hasMatch() ? match.captured(1).toLongLong() : 0;
        }
        return count;
    };
    // The last summary comes a second after the last refusal.
    EXPECT_TRUE(listener.service.waitUntil([&] { return accounted() == kRefused; }, 5000))
        << accounted();
    const double seconds = static_cast<double>(elapsed.elapsed()) / 1000.0;
    const QStringList lines = listener.messages().mid(linesBefore);
    std::cout << kRefused << " refused connections in " << seconds << " s wrote " << lines.size()
              << " log lines\n";
    EXPECT_GE(lines.filter(QStringLiteral("Left out of the log:")).size(), 1);
    // Three lines for each refusal logged, ten a second, and one summary a second.
    EXPECT_LE(lines.size(), static_cast<qsizetype>((seconds + 2) * (3 * 10 + 1)));
    EXPECT_TRUE(lines.filter(QStringLiteral("sent command")).isEmpty());
    EXPECT_TRUE(listener.stillServes(QStringLiteral("after-refusals")));
}

// The service chooses its event dispatcher through its environment at start; the scripts it
// starts get the environment it was started with.
TEST(ListenerFaults, ScriptsDoNotInheritTheServicesDispatcherChoice) {
    ListenerService listener;
    ASSERT_TRUE(listener.started) << listener.messages().join(u'\n').toStdString();
    listener.writeScript(QStringLiteral("env.scpt"),
                         "#!/bin/sh\necho \"env ${QT_NO_GLIB-unset}\" >>\"$HOME/rec.txt\"\n");
    TestClient client(QStringLiteral("127.0.0.1"), listener.port);
    ASSERT_TRUE(client.send("env.scpt\n"));
    EXPECT_TRUE(listener.waitForRecorded(QStringLiteral("env unset")))
        << listener.recorded().join(u'\n').toStdString();
}

}  // namespace
}  // namespace pellora::testing
