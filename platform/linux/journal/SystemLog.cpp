#include "platform/linux/journal/SystemLog.h"

#include "platform/linux/journal/JournalStream.h"

#include <QStringEncoder>

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace pellora::platform {

namespace {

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

// "[PID:TID] "
constexpr qsizetype kIdsRoom = 48;

QByteArray idsText(long long pid, long long tid) {
    char ids[kIdsRoom];
    const int length = std::snprintf(ids, sizeof ids, "[%lld:%lld] ", pid, tid);
    return QByteArray(ids, length);
}

// Room for the start of a line on standard error besides the program's name: the time to the
// milliseconds and a space, and the ids.
constexpr qsizetype kLineStartRoom = qsizetype(sizeof "YYYY-MM-DD HH:MM:SS.mmm ") - 1 + kIdsRoom;

char* appendBytes(char* out, QByteArrayView bytes) {
    if (bytes.isEmpty()) {
        return out;
    }
    std::memcpy(out, bytes.data(), static_cast<size_t>(bytes.size()));
    return out + bytes.size();
}

// Writes the start of a line on standard error, "YYYY-MM-DD HH:MM:SS.mmm NAME[PID:TID] ", to
// `out` (kLineStartRoom bytes and the name's); returns where it ends. The part up to the
// seconds, and the ids, change once a second and once a thread; converting the local time
// (with the time zone looked up again, as the C library does it) and formatting them is dearer
// than the rest of a line, so each thread keeps them.
char* writeLineStart(char* out, QByteArrayView programName, long long pid) {
    struct CachedParts {
        time_t second = -1;
        QByteArray secondText;
        QByteArray ids;
    };
    thread_local CachedParts cached;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cached.second) {
        tzset();
        std::tm localTime{};
        localtime_r(&now.tv_sec, &localTime);
        cached.secondText = SystemLog::formatTimestamp(localTime, 0);
        cached.secondText.chop(3);
        cached.second = now.tv_sec;
    }
    if (cached.ids.isEmpty()) {
        cached.ids = idsText(pid, currentThreadId());
    }
    const long milliseconds = now.tv_nsec / 1000000;
    out = appendBytes(out, cached.secondText);
    *out++ = static_cast<char>('0' + milliseconds / 100);
    *out++ = static_cast<char>('0' + milliseconds / 10 % 10);
    *out++ = static_cast<char>('0' + milliseconds % 10);
    *out++ = ' ';
    out = appendBytes(out, programName);
    return appendBytes(out, cached.ids);
}

void writeAll(int fd, const char* data, size_t left) {
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

bool isControl(char c) {
    return static_cast<unsigned char>(c) < 0x20;
}

// The room a text takes with its control characters escaped: "\n", "\r", "\t" or "\xNN".
qsizetype escapedSize(QByteArrayView text) {
    qsizetype size = text.size();
    for (const char c : text) {
        if (isControl(c)) {
            size += c == '\n' || c == '\r' || c == '\t' ? 1 : 3;
        }
    }
    return size;
}

// Writes the text to `out` (escapedSize bytes) with its control characters escaped; returns
// where it ends.
char* appendEscaped(char* out, QByteArrayView text) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    for (const char c : text) {
        if (!isControl(c)) {
            *out++ = c;
            continue;
        }
        *out++ = '\\';
        switch (c) {
            case '\n':
                *out++ = 'n';
                break;
            case '\r':
                *out++ = 'r';
                break;
            case '\t':
                *out++ = 't';
                break;
            default: {
                const auto byte = static_cast<unsigned char>(c);
                *out++ = 'x';
                *out++ = kHexDigits[byte >> 4];
                *out++ = kHexDigits[byte & 15];
            }
        }
    }
    return out;
}

// The text with its control characters escaped: the text itself when it has none, which is
// nearly always; else the escaped copy in `room`.
QByteArrayView escaped(QByteArrayView text, QByteArray& room) {
    const qsizetype size = escapedSize(text);
    if (size == text.size()) {
        return text;
    }
    room.resize(size);
    appendEscaped(room.data(), text);
    return room;
}

// An entry too large for one datagram goes as a sealed memory file, as the journal allows.
bool sendAsMemoryFile(int socket, QByteArrayView entry) {
    const int file = memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (file < 0) {
        return false;
    }
    bool sent = false;
    if (::write(file, entry.data(), static_cast<size_t>(entry.size())) == entry.size() &&
        fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
        char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &file, sizeof(int));
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL) >= 0;
    }
    ::close(file);
    return sent;
}

}  // namespace

SystemLog::SystemLog(const QString& programName, const char* journalSocket)
    : programName_(programName.toUtf8()), pid_(static_cast<long long>(getpid())) {
    const bool underJournal = standardErrorGoesToJournal();
    toSyslog_ = !underJournal && syslogDaemonListens();
    if (underJournal) {
        journal_ = connectToJournal(journalSocket);
        journalSocket_ = journalSocket;
    }
    if (toSyslog_) {
        openlog(programName_.constData(), LOG_PID | LOG_NDELAY, LOG_USER);
    }
}

SystemLog::~SystemLog() {
    if (journal_ >= 0) {
        ::close(journal_);
    }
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

QByteArray SystemLog::journalHeader(QByteArrayView identifier, long long tid) {
    QByteArray header;
    appendJournalField(header, "SYSLOG_IDENTIFIER", identifier);
    appendJournalField(header, "TID", QByteArray::number(tid));
    return header;
}

qsizetype SystemLog::composeJournalEntry(QByteArray& entry, QByteArrayView header,
                                         LogPriority priority, QByteArrayView text,
                                         std::initializer_list<LogField> fields) {
    const char priorityText[] = {static_cast<char>('0' + static_cast<int>(priority))};
    const QByteArrayView priorityValue(priorityText, 1);
    qsizetype size = journalFieldSize("PRIORITY", priorityValue) + header.size() +
                     journalFieldSize("MESSAGE", text);
    for (const LogField& field : fields) {
        if (!field.value.isEmpty()) {
            size += journalFieldSize(field.name, field.value);
        }
    }
    if (entry.size() < size) {
        entry.resize(size);
    }
    char* out = writeJournalField(entry.data(), "PRIORITY", priorityValue);
    out = appendBytes(out, header);
    out = writeJournalField(out, "MESSAGE", text);
    for (const LogField& field : fields) {
        if (!field.value.isEmpty()) {
            out = writeJournalField(out, field.name, field.value);
        }
    }
    return size;
}

QByteArray SystemLog::formatJournalEntry(QByteArrayView identifier, long long tid,
                                         LogPriority priority, QByteArrayView text,
                                         std::initializer_list<LogField> fields) {
    QByteArray entry;
    entry.truncate(
        composeJournalEntry(entry, journalHeader(identifier, tid), priority, text, fields));
    return entry;
}

bool SystemLog::sendToJournal(QByteArrayView entry) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::send(journal_, entry.data(), static_cast<size_t>(entry.size()), MSG_NOSIGNAL) >= 0) {
            return true;
        }
        if (errno == EMSGSIZE || errno == ENOBUFS) {
            return sendAsMemoryFile(journal_, entry);
        }
        if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ENOENT) {
            return false;
        }
        // The journal was started again under the same name: connect anew, once.
        const int reconnected = connectToJournal(journalSocket_.constData());
        if (reconnected < 0) {
            return false;
        }
        ::dup3(reconnected, journal_, O_CLOEXEC);
        ::close(reconnected);
    }
    return false;
}

void SystemLog::write(const QString& text) {
    writeEntry(text, LogPriority::Notice, {});
}

void SystemLog::writeEntry(const QString& text, LogPriority priority,
                           std::initializer_list<LogField> fields) {
    // Encoded into a buffer each thread keeps, which gives back the room of a long text.
    thread_local QByteArray encoded;
    thread_local QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const qsizetype room = encoder.requiredSpace(text.size()) + 1;
    if (encoded.size() < room) {
        encoded.resize(room);
    }
    const char* const end = encoder.appendToBuffer(encoded.data(), text);
    writeUtf8(QByteArrayView(encoded.constData(), end), priority, fields);
    if (encoded.capacity() > PIPE_BUF) {
        encoded = QByteArray();
    }
}

void SystemLog::writeUtf8(QByteArrayView text, LogPriority priority,
                          std::initializer_list<LogField> fields) {
    if (journal_ >= 0) {
        // What each thread keeps: the start of its entries, which changes only with the log's
        // name, and the buffers an entry is put together in (given back after a long one).
        struct ThreadParts {
            QByteArray identifier;
            QByteArray header;
            QByteArray entry;
            QByteArray escapedText;
        };
        thread_local ThreadParts parts;
        if (parts.header.isEmpty() || parts.identifier != programName_) {
            parts.identifier = programName_;
            parts.header = journalHeader(programName_, currentThreadId());
        }
        const qsizetype size = composeJournalEntry(parts.entry, parts.header, priority,
                                                   escaped(text, parts.escapedText), fields);
        const bool sent = sendToJournal(QByteArrayView(parts.entry.constData(), size));
        for (QByteArray* buffer : {&parts.entry, &parts.escapedText}) {
            if (buffer->capacity() > PIPE_BUF) {
                *buffer = QByteArray();
            }
        }
        if (sent) {
            return;
        }
    }
    writeLine(text, priority);
}

// The line is put together, its text escaped, in a buffer each thread keeps, and written at once.
void SystemLog::writeLine(QByteArrayView text, LogPriority priority) {
    thread_local QByteArray line;
    const qsizetype room = kLineStartRoom + programName_.size() + escapedSize(text) + 1;
    if (line.size() < room) {
        line.resize(room);
    }
    char* const textStart = writeLineStart(line.data(), programName_, pid_);
    char* const textEnd = appendEscaped(textStart, text);
    *textEnd = '\n';
    writeAll(STDERR_FILENO, line.constData(), static_cast<size_t>(textEnd + 1 - line.constData()));
    if (toSyslog_) {
        syslog(static_cast<int>(priority), "%.*s", static_cast<int>(textEnd - textStart),
               textStart);
    }
    // The buffer of a long line goes back rather than stay with the thread.
    if (line.capacity() > PIPE_BUF) {
        line = QByteArray();
    }
}

}  // namespace pellora::platform
