#include "platform/Log.h"

#include <QDateTime>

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

}  // namespace

SystemLog::SystemLog(const QString& programName)
    : programName_(programName.toUtf8()), toSyslog_(!stderrGoesToJournal()) {
    if (toSyslog_) {
        openlog(programName_.constData(), LOG_PID | LOG_NDELAY, LOG_USER);
    }
}

SystemLog::~SystemLog() {
    if (toSyslog_) {
        closelog();
    }
}

QByteArray SystemLog::formatLine(const QString& programName, const QString& timestamp,
                                 long long pid, long long tid, const QString& text) {
    QByteArray line = timestamp.toUtf8();
    line += ' ';
    line += programName.toUtf8();
    line += '[' + QByteArray::number(pid) + ':' + QByteArray::number(tid) + "] ";
    line += text.toUtf8();
    line += '\n';
    return line;
}

void SystemLog::write(const QString& text) {
    const QString timestamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const QByteArray line =
        formatLine(QString::fromUtf8(programName_), timestamp, static_cast<long long>(getpid()),
                   static_cast<long long>(syscall(SYS_gettid)), text);
    // One write per line, so that lines of concurrent writers never interleave.
    const char* data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        data += written;
        left -= written;
    }
    if (toSyslog_) {
        syslog(LOG_NOTICE, "%s", text.toUtf8().constData());
    }
}

}  // namespace pellora::platform
