// The session bus goes away under the running service and a new one comes up at the same
// address: the service connects to it again and answers pellora-ctl, without leaking the
// descriptors of the old connections. A program of the service's own user floods the bus:
// every command still runs, and a stop still ends the service at once.

#include "tests/faults/FaultService.h"
#include "tests/faults/ProcessProbe.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <signal.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace pellora::testing {
namespace {

const QString kGone = QStringLiteral("the session bus connection is gone");
const QString kBack = QStringLiteral("connected to the session bus at");

// Stands in for the bus at its socket while the bus is away and counts the connections made
// to it: each is closed at once, so that every try to connect again fails as it would with no
// bus. Counts from the first try (awaited up to `firstTryMs`) for `thenMs` more; -1 when the
// socket could not be put in place or no try came.
int triesToConnect(const QString& address, int firstTryMs, int thenMs) {
    const QByteArray path = QFile::encodeName(address.mid(address.indexOf(u'=') + 1));
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    if (!address.startsWith(QStringLiteral("unix:path=")) ||
        static_cast<size_t>(path.size()) >= sizeof socketAddress.sun_path) {
        return -1;
    }
    std::copy(path.begin(), path.end(), socketAddress.sun_path);
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listening, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
        ::listen(listening, 16) != 0) {
        ::close(listening);
        return -1;
    }
    int tries = 0;
    QDeadlineTimer deadline(firstTryMs);
    while (!deadline.hasExpired()) {
        pollfd waiting{listening, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(deadline.remainingTime())) <= 0) {
            continue;
        }
        const int tried = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (tried >= 0) {
            ::close(tried);
            if (tries++ == 0) {
                deadline.setRemainingTime(thenMs);
            }
        }
    }
    ::close(listening);
    ::unlink(path.constData());
    return tries > 0 ? tries : -1;
}

TEST(BusFaults, TheServiceAnswersAgainOnANewBusAtTheSameAddress) {
    FaultService service;
    ASSERT_TRUE(service.bus.isRunning());
    service.home.writeSettings(idleSettings());
    ASSERT_TRUE(service.start());
    ASSERT_EQ(service.ctl({QStringLiteral("status")}).output, kIdleStatus);
    const int descriptors = openDescriptors(service.pid());

    for (int round = 1; round <= 2; ++round) {
        service.bus.stop();
        ASSERT_TRUE(service.server->waitForLines(kGone, round, 5000)) << "round " << round;
        // While the bus is away the service tries again and again, but backs off instead of
        // spinning: 0.5 s after the loss, then 1 s after that, then 2 s...
        const int tries = triesToConnect(service.bus.address(), 5000, 1500);
        EXPECT_GE(tries, 1) << "round " << round;
        EXPECT_LE(tries, 3) << "round " << round << ": tries to connect within 1.5 s";
        ASSERT_TRUE(service.bus.start()) << "no new bus at " << service.bus.address().toStdString();
        ASSERT_TRUE(service.server->waitForLines(kBack, round, 15000))
            << "round " << round << ", exit code " << service.server->exitCode() << "\n"
            << service.server->messages().join('\n').toStdString();
        const CtlResult status = service.ctl({QStringLiteral("status")});
        EXPECT_EQ(status.exitCode, 0) << status.errors.toStdString();
        EXPECT_EQ(status.output, kIdleStatus);
        // The old connection is closed by the bus thread, a moment later.
        EXPECT_TRUE(
            service.waitUntil([&] { return openDescriptors(service.pid()) <= descriptors; }, 3000))
            << "round " << round << ": " << openDescriptors(service.pid()) << " descriptors, "
            << descriptors << " before";
    }
    EXPECT_EQ(service.server->messages().filter(kGone).size(), 2);
    EXPECT_TRUE(service.terminate());
}

// Posts COUNT notifications as the settings pane does, as fast as the bus takes them:
// ADDRESS COUNT WORD ("#" in WORD becomes the post's number).
const char* const kFloodScript = R"(
import dbus, dbus.lowlevel, sys
bus = dbus.bus.BusConnection(sys.argv[1])
for i in range(int(sys.argv[2])):
    m = dbus.lowlevel.SignalMessage("/de/brisel/pellora/NotificationCenter",
                                    "de.brisel.pellora.NotificationCenter", "Notification")
    m.append("de.brisel.pellora", "de.brisel.pellora.prefpane",
             {"Message": sys.argv[3].replace("#", str(i))}, signature="ssa{ss}")
    bus.send_message(m)
bus.flush()
)";

// Sends LINES script command lines over the command socket at PATH in one stream, then
// half-closes and waits for the service's close: PATH LINES.
const char* const kBlastScript = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall("".join("noop.scpt %d\n" % i for i in range(int(sys.argv[2]))).encode())
s.shutdown(socket.SHUT_WR)
s.settimeout(120)
while s.recv(4096):
    pass
)";

std::unique_ptr<QProcess> startPython(const char* script, const QStringList& arguments) {
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(QStringLiteral("/usr/bin/python3"),
                   QStringList{QStringLiteral("-c"), QString::fromLatin1(script)} + arguments);
    process->waitForStarted(10000);
    return process;
}

// The highest resident memory the process has had, in KiB (VmHWM).
long long peakResidentKb(pid_t pid) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

class BusFlood : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.bus.isRunning());
        const QString scripts = service.home.path() + QStringLiteral("/Scripts");
        QDir().mkpath(scripts);
        QFile noop(scripts + QStringLiteral("/noop.scpt"));
        ASSERT_TRUE(noop.open(QIODevice::WriteOnly));
        noop.write("#!/bin/true\n");
        noop.close();
        noop.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVariantMap settings = idleSettings();
        settings.insert(QStringLiteral("BPL_RunAtStart"), true);
        settings.insert(QStringLiteral("BPL_ScriptsLocation"), scripts);
        service.home.writeSettings(settings);
        ASSERT_TRUE(service.start({}, QStringLiteral("Setting new server status: started."), 1));
    }

    // Two posters, 50,000 status requests each, as fast as the bus takes them.
    void flood(const QString& word = QStringLiteral("BPL_GetListenerStatus")) {
        for (int i = 0; i < 2; ++i) {
            flooders.push_back(startPython(kFloodScript, {service.bus.address(), "50000", word}));
        }
    }

    FaultService service;
    std::vector<std::unique_ptr<QProcess>> flooders;
};

// 100,000 status requests in about two seconds while 10,000 commands come in: every command
// runs, the identical requests are answered a few at a time, and memory stays small.
TEST_F(BusFlood, EveryCommandRunsAndMemoryStaysSmall) {
    flood();
    auto blast = startPython(
        kBlastScript,
        {service.home.runtimeDir() + QStringLiteral("/pellora/commands"), QStringLiteral("10000")});
    const QString released = QStringLiteral("Release applescript task...");
    ASSERT_TRUE(service.waitUntil(
        [&] { return service.server->messages().filter(released).size() >= 10000; }, 120000))
        << service.server->messages().filter(released).size() << " of 10000 commands ran";
    for (const auto& process : {flooders[0].get(), flooders[1].get(), blast.get()}) {
        // A process's end is seen only by waiting for it.
        ASSERT_TRUE(service.waitUntil([&] { return process->waitForFinished(10); }, 60000));
        EXPECT_EQ(process->exitCode(), 0);
    }
    EXPECT_EQ(service.messages().filter(QStringLiteral("Could not run applescript")).size(), 0);
    // The requests were answered, far fewer times than they came.
    const qsizetype answered =
        service.messages().filter(QStringLiteral("Received command from PreferencePane")).size();
    EXPECT_GT(answered, 0);
    EXPECT_LT(answered, 50000);
    const long long peak = peakResidentKb(service.pid());
    RecordProperty("peak_resident_kb", static_cast<int>(peak));
    EXPECT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory back and adds its own: the bound is for the service
    // as users run it.
    EXPECT_LT(peak, 50 * 1024);
#endif
    // It still answers as it should. The answers to requests still on their way are sent to
    // every reader of the channel, so the link's line may come before the listener's.
    const CtlResult status = service.ctl({QStringLiteral("status")});
    EXPECT_EQ(status.exitCode, 0) << status.errors.toStdString();
    EXPECT_TRUE(status.output.split(u'\n').contains(QStringLiteral("Listener: started")))
        << status.output.toStdString();
}

// A stop request (SIGTERM) in the middle of a flood ends the service within a second.
TEST_F(BusFlood, AStopEndsTheServiceWithinASecond) {
    flood();
    // Well into the flood.
    service.waitUntil([] { return false; }, 700);
    ASSERT_FALSE(flooders[0]->waitForFinished(0) && flooders[1]->waitForFinished(0))
        << "the flood was over before the stop";
    QElapsedTimer stopping;
    stopping.start();
    ::kill(service.pid(), SIGTERM);
    ASSERT_TRUE(service.server->waitForExit(10000));
#if defined(__SANITIZE_ADDRESS__)
    // LeakSanitizer goes through the whole heap as the process exits, which under a flood
    // takes most of a second by itself.
    constexpr int kStopMs = 3000;
#else
    constexpr int kStopMs = 1000;
#endif
    EXPECT_LT(stopping.elapsed(), kStopMs);
    EXPECT_EQ(service.server->exitCode(), 0);
}

}  // namespace
}  // namespace pellora::testing
