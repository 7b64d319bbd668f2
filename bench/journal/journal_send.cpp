// Sender's CPU per journal entry: the service's own native-protocol writer (SystemLog under
// the journal) against libsystemd's sd_journal_send with the same fields. Runs inside a mount
// namespace where /run/systemd/journal/socket is a socket drained by a thread of this program.
//
// usage: journal_send ENTRIES ROUNDS
#define SD_JOURNAL_SUPPRESS_LOCATION
#include "platform/linux/journal/SystemLog.h"

#include <QString>

#include <systemd/sd-journal.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// RUSAGE_THREAD counts the calling thread alone, so the time the draining thread spends in recv
// stays out of the figure. User and system time are added together, because a send does part of
// its work in the kernel.
double cpuMicroseconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1e6 +
           usage.ru_stime.tv_usec;
}

const char* const kScript = "/home/me/Brisel Sample Scripts/hello.scpt";

// Gives the mean over the whole loop, so `entries` must be above zero. Building the message text
// is inside the measured span here and in libsystemd() alike.
double ownWriter(pellora::platform::SystemLog& log, int entries) {
    const double before = cpuMicroseconds();
    for (int i = 0; i < entries; ++i) {
        log.writeEntry(QStringLiteral("Script %1 ended with status 0 after %2 ms.")
                           .arg(QLatin1String(kScript), QString::number(i % 100)),
                       pellora::platform::LogPriority::Notice,
                       {{"MESSAGE_ID", "80b7fb95cb424a149121a1aab4257726"},
                        {"SCRIPT", kScript},
                        {"ARGUMENTS", "(\"a\", \"b\")"},
                        {"ARGUMENT_COUNT", "2"},
                        {"SOCKET", "-1"},
                        {"RUN_END", "exited"},
                        {"EXIT_STATUS", "0"},
                        {"RUN_TIME_MS", QByteArray::number(i % 100)}});
    }
    return (cpuMicroseconds() - before) / entries;
}

double libsystemd(int entries) {
    // Fetched once before the clock starts, so that the system call is not charged to the entries;
    // the cast to long matches the %ld below.
    const long tid = static_cast<long>(syscall(SYS_gettid));
    const double before = cpuMicroseconds();
    for (int i = 0; i < entries; ++i) {
        // The same text as above, made the same way, so that only the sending differs.
        const QByteArray text = QStringLiteral("Script %1 ended with status 0 after %2 ms.")
                                    .arg(QLatin1String(kScript), QString::number(i % 100))
                                    .toUtf8();
        // Each format string takes its own arguments from the list, and the closing nullptr ends
        // it; without it the call would read on past its arguments. PRIORITY=5 is the notice level
        // that ownWriter() asks for by name. The define at the top keeps the macro from adding the
        // source file, line and function as further fields.
        sd_journal_send("MESSAGE=%s", text.constData(), "PRIORITY=5",
                        "SYSLOG_IDENTIFIER=pellora-server", "TID=%ld", tid,
                        "MESSAGE_ID=80b7fb95cb424a149121a1aab4257726", "SCRIPT=%s", kScript,
                        "ARGUMENTS=(\"a\", \"b\")", "ARGUMENT_COUNT=2", "SOCKET=-1",
                        "RUN_END=exited", "EXIT_STATUS=0", "RUN_TIME_MS=%d", i % 100, nullptr);
    }
    return (cpuMicroseconds() - before) / entries;
}

}  // namespace

int main(int argc, char* argv[]) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // Datagrams keep their boundaries, so one recv takes one message whatever its length.
    const int drain = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // This is the very path both writers send to, and bind fails on a path that exists, hence the
    // unlink. The mount namespace keeps that unlink away from the host's own socket.
    std::strcpy(address.sun_path, pellora::platform::SystemLog::kJournalSocket);
    ::unlink(address.sun_path);
    if (::bind(drain, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bind");
        return 1;
    }
    // 8 << 20 is 8388608 bytes. Forcing a size past the system's limit needs a privilege, and the
    // result is not checked: without it the run goes on with the buffer it had.
    const int size = 8 << 20;
    ::setsockopt(drain, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    std::atomic<long> received{0};
    // Nothing closes the socket, so the loop stays in recv and a join would not return; the thread
    // is detached and ends with the process.
    std::thread([&] {
        char buffer[65536];
        // The contents are dropped and only the number of messages is kept. A datagram longer than
        // the buffer is cut short but still counts once.
        while (::recv(drain, buffer, sizeof buffer, 0) >= 0) {
            ++received;
        }
    }).detach();

    // The log sends to the journal only when standard error is the journal's stream.
    struct stat info {};
    // JOURNAL_STREAM holds the device and inode numbers in decimal, such as "24:1057". Taken from
    // our own standard error, they match wherever it really leads. The variable is set before the
    // log is made, so that it is there whenever the log looks.
    fstat(STDERR_FILENO, &info);
    const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    pellora::platform::SystemLog log(QStringLiteral("pellora-server"));

    std::vector<double> own;
    std::vector<double> sd;
    // The writer that goes first changes from round to round, so that warming up does not always
    // fall on the same one. With 5 rounds the own writer leads in rounds 0, 2 and 4.
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            own.push_back(ownWriter(log, entries));
            sd.push_back(libsystemd(entries));
        } else {
            sd.push_back(libsystemd(entries));
            own.push_back(ownWriter(log, entries));
        }
    }
    std::sort(own.begin(), own.end());
    std::sort(sd.begin(), sd.end());
    std::printf("%d rounds of %d run records each, sender CPU per entry (median):\n", rounds,
                entries);
    // With 5 rounds this is index 2, the middle one; with 4 it is also index 2, the upper of the
    // two middle values.
    std::printf("  own native-protocol writer (SystemLog): %.2f us\n", own[own.size() / 2]);
    std::printf("  sd_journal_send:                         %.2f us\n", sd[sd.size() / 2]);
    std::printf("  datagrams received: %ld\n", received.load());
    return 0;
}
