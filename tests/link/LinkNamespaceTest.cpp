// The built service in a network namespace of its own, linked to the fake Corvane's namespace by
// a veth pair: a Corvane whose packets are lost while the network flaps, and a change of the
// service's address (root and `ip netns`; skipped otherwise).

#include "tests/support/FakeCorvane.h"
#include "tests/support/NetworkNamespaces.h"
#include "tests/support/Ports.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TestHome.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace pellora::testing {
namespace {

const QString kAuthorized = QStringLiteral("Setting new CV status: authenticated.");
const QString kKey = QStringLiteral("netns-key");

class LinkNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        namespaces = std::make_unique<NamespacePair>();
        if (!namespaces->ready()) {
            GTEST_SKIP() << "needs root and `ip netns` to make two network namespaces";
        }
    }

    // The service in its namespace, with the Corvane at its address there.
    void startService(int corvanePort) {
        home.writeSettings({
            {QStringLiteral("BPL_Port"), 0},
            {QStringLiteral("BPL_RunAtStart"), true},
            {QStringLiteral("BPL_ScriptsLocation"), home.path()},
            {QStringLiteral("BCV_Host"), NamespacePair::kCorvaneAddress},
            {QStringLiteral("BCV_Port"), corvanePort},
            {QStringLiteral("BCV_GatewayKey"), kKey},
        });
        QStringList command = namespaces->inService();
        const QString program = command.takeFirst();
        service = std::make_unique<ProgramRun>(
            program, command + QStringList{QStringLiteral(PELLORA_SERVER_PATH)},
            home.environment());
        ASSERT_TRUE(service->started());
        ASSERT_TRUE(
            service->waitForLine(QStringLiteral("Setting new server status: started."), 10000));
        port = listeningPort(static_cast<pid_t>(service->pid()));
        ASSERT_NE(port, 0);
    }

    int count(const QString& text) {
        const QStringList messages = service->messages();
        return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                              [&](const QString& m) { return m.contains(text); }));
    }

    // Declared first, so that the service and the Corvane end before their namespaces go.
    std::unique_ptr<NamespacePair> namespaces;
    TestHome home;
    std::unique_ptr<ProgramRun> service;
    uint16_t port = 0;
};

// A background process in the service's namespace, ended with the test.
class Background {
public:
    Background(const QStringList& launcher, const QStringList& command) {
        QStringList all = launcher + command;
        const QString program = all.takeFirst();
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        process_.start(program, all);
        process_.waitForStarted(5000);
    }
    ~Background() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool finish(int timeoutMs) {
        return process_.waitForFinished(timeoutMs) && process_.exitCode() == 0;
    }

private:
    QProcess process_;
};

// The Corvane's packets go to a neighbour that does not exist, so each connect waits its whole
// time limit, while an address comes and goes every 300 ms: a local program sends a command
// every 100 ms meanwhile, and the service takes every one within 100 ms of its sending.
TEST_F(LinkNamespaceTest, ALostCorvaneOnAFlappingNetworkHoldsNoLocalCommand) {
    ASSERT_TRUE(namespaces->service({"neigh", "replace", NamespacePair::kCorvaneAddress, "lladdr",
                                     "02:00:00:00:00:99", "dev", namespaces->serviceLink(), "nud",
                                     "permanent"}));
    ASSERT_NO_FATAL_FAILURE(startService(7003));
    QFile script(home.path() + QStringLiteral("/run.scpt"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nexit 0\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const Background flapping(
        namespaces->inService(),
        {"sh", "-c",
         QStringLiteral("while :; do ip addr add 198.18.5.1/24 dev %1; sleep 0.3; "
                        "ip addr del 198.18.5.1/24 dev %1; sleep 0.3; done")
             .arg(namespaces->serviceLink())});
    constexpr int kCommands = 100;
    const QString sent = home.path() + QStringLiteral("/sent.txt");
    Background sender(
        namespaces->inService(),
        {"python3", "-c",
         QStringLiteral("import socket, sys, time\n"
                        "s = socket.create_connection(('127.0.0.1', %1))\n"
                        "out = open(sys.argv[1], 'w')\n"
                        "start = time.monotonic()\n"
                        "for i in range(%2):\n"
                        "    time.sleep(max(0, start + i * 0.1 - time.monotonic()))\n"
                        "    out.write('%d %d\\n' % (i, time.time_ns() // 1000000)); out.flush()\n"
                        "    s.sendall(b'run.scpt %d\\n' % i)\n"
                        "time.sleep(1)\n")
             .arg(port)
             .arg(kCommands),
         sent});
    // The service's log is read all along, so that it never waits on a full pipe.
    ASSERT_TRUE(service->waitForLines(QStringLiteral("sent command: run.scpt"), kCommands, 30000));
    ASSERT_TRUE(sender.finish(5000));

    // When each command was sent, and when the service took it.
    std::vector<qint64> sentAt(kCommands, -1);
    QFile sentFile(sent);
    ASSERT_TRUE(sentFile.open(QIODevice::ReadOnly));
    for (const QByteArray& line : sentFile.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 2 && parts[0].toInt() < kCommands) {
            sentAt[static_cast<size_t>(parts[0].toInt())] = parts[1].toLongLong();
        }
    }
    qint64 longest = 0;
    int taken = 0;
    for (const QString& line : service->lines()) {
        const qsizetype at = line.indexOf(QStringLiteral("sent command: run.scpt "));
        if (at < 0) {
            continue;
        }
        const int index = line.mid(at + 23).toInt();
        ASSERT_GE(sentAt.at(static_cast<size_t>(index)), 0) << index;
        longest = std::max(longest, timeOfLogLine(line) - sentAt[static_cast<size_t>(index)]);
        ++taken;
    }
    EXPECT_EQ(taken, kCommands);
    EXPECT_LE(longest, 100) << "a command waited " << longest << " ms";
    // Meanwhile the link kept trying, and its attempts ran out their time limit.
    EXPECT_GE(count(QStringLiteral("Try to connect to Corvane at")), 2);
    EXPECT_GE(count(QStringLiteral("Could not connect to Corvane: error 64.")), 1);
    EXPECT_GE(count(QStringLiteral("Network changed, checking the Corvane link...")), 1);
}

// The service's address is replaced, as a new lease does: the link it had can never deliver
// again, and a new one is authorized within 3 s of the change.
TEST_F(LinkNamespaceTest, AReplacedAddressHasTheLinkAuthorizedAgainWithinThreeSeconds) {
    FakeCorvane corvane({QStringLiteral("--key"), kKey}, NamespacePair::kCorvaneAddress,
                        namespaces->inCorvane());
    ASSERT_GT(corvane.port(), 0);
    ASSERT_NO_FATAL_FAILURE(startService(corvane.port()));
    ASSERT_TRUE(service->waitForLine(kAuthorized, 10000));

    QElapsedTimer sinceChange;
    sinceChange.start();
    const QString link = namespaces->serviceLink();
    ASSERT_TRUE(namespaces->service(
        {"addr", "del", NamespacePair::kServiceAddress + QStringLiteral("/24"), "dev", link}));
    ASSERT_TRUE(namespaces->service({"addr", "add", "198.18.0.3/24", "dev", link}));
    ASSERT_TRUE(
        service->waitForLines(kAuthorized, 2, 3000 - static_cast<int>(sinceChange.elapsed())))
        << service->messages().join(u'\n').toStdString();
    EXPECT_LE(sinceChange.elapsed(), 3000);
    EXPECT_EQ(count(QStringLiteral("The Corvane link's address is gone, connecting anew...")), 1);
    EXPECT_TRUE(corvane.waitForLines(QStringLiteral("key accepted"), 2, 5000));
}

}  // namespace
}  // namespace pellora::testing
