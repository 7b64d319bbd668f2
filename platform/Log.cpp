#include "platform/Log.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pellora::platform {

namespace {

// systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it connected to stderr.
bool stderrGoesToJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) {
        return false;
    }
    struct stat info {};
    if (fstat(STDERR_FILENO, &info) != 0) {
        return false;
    }
    return info.st_dev == device && info.st_ino == inode;
}

// Without a syslog daemon, glibc's syslog() makes a socket and tries to connect it on every
// call, which costs more than the rest of a line; so the socket is looked for once, at start.
// A daemon that comes up later is not used before the next start.
bool syslogDaemonListens() {
    struct stat info {};
    return stat(_PATH_LOG, &info) == 0 && S_ISSOCK(info.st_mode);
}

long long currentThreadId() {
    thread_local const long long id = static_cast<long long>(syscall(SYS_gettid));
    return id;
}

// The local time in whole seconds changes once a second, and converting it (with the time zone
// looked up again, as the C library does it) is the dear part of a timestamp.
QByteArray currentTimestamp() {
    struct CachedSecond {
        time_t second = -1;
        std::tm localTime{};
    };
    thread_local CachedSecond cached;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cached.second) {
        tzset();
        localtime_r(&now.tv_sec, &cached.localTime);
        cached.second = now.tv_sec;
    }
    return SystemLog::formatTimestamp(cached.localTime, now.tv_nsec / 1000000);
}

void writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        data += written;
        left -= written;
    }
}

}  // namespace

SystemLog::SystemLog(const QString& programName)
    : programName_(programName.toUtf8()),
      pid_(static_cast<long long>(getpid())),
      toSyslog_(!stderrGoesToJournal() && syslogDaemonListens()) {
    if (toSyslog_) {
        openlog(programName_.constData(), LOG_PID | LOG_NDELAY, LOG_USER);
    }
}

SystemLog::~SystemLog() {
    if (toSyslog_) {
        closelog();
    }
}

QByteArray SystemLog::formatTimestamp(const std::tm& localTime, long milliseconds) {
    char text[64];
    const int length =
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03ld",
                      localTime.tm_year + 1900, localTime.tm_mon + 1, localTime.tm_mday,
                      localTime.tm_hour, localTime.tm_min, localTime.tm_sec, milliseconds);
    return QByteArray(text, length);
}

QByteArray SystemLog::formatLine(QByteArrayView programName, QByteArrayView timestamp,
                                 long long pid, long long tid, QByteArrayView text) {
    char ids[48];
    const int idsLength = std::snprintf(ids, sizeof ids, "[%lld:%lld] ", pid, tid);
    QByteArray line;
    line.reserve(timestamp.size() + 1 + programName.size() + idsLength + text.size() + 1);
    line.append(timestamp);
    line.append(' ');
    line.append(programName);
    line.append(ids, idsLength);
    line.append(text);
    line.append('\n');
    return line;
}

void SystemLog::write(const QString& text) {
    const QByteArray encoded = text.toUtf8();
    // One write per line, so that lines of concurrent writers never interleave.
    writeAll(STDERR_FILENO,
             formatLine(programName_, currentTimestamp(), pid_, currentThreadId(), encoded));
    if (toSyslog_) {
        syslog(LOG_NOTICE, "%s", encoded.constData());
    }
}

}  // namespace pellora::platform
