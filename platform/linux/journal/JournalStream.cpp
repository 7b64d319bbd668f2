/*
 * Tells whether standard error is the journal's own stream, connects a socket to the journal, and
 * lays out entry fields in its native protocol. Laying out a field takes two steps that must
 * agree: journalFieldSize counts the bytes, and writeJournalField fills that room without checking
 * it. appendJournalField joins the two for an entry that grows field by field.
 */
#include "platform/linux/journal/JournalStream.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pellora::platform {

// The variable alone proves nothing, since a child process inherits it even when its standard
// error was redirected; so its numbers are compared with the descriptor's own.
bool standardErrorGoesToJournal() {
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

int connectToJournal(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, because strcpy also writes the terminating zero.
    if (std::strlen(path) >= sizeof address.sun_path) {
        return -1;
    }
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// MESSAGE with the three bytes "a\nb" takes 7 + 3 + 10 = 20 bytes; with "ab" it takes 7 + 2 + 2 =
// 11.
qsizetype journalFieldSize(QByteArrayView name, QByteArrayView value) {
    // "=" and "\n", or "\n", the length's 8 bytes and "\n".
    return name.size() + value.size() + (value.contains('\n') ? 10 : 2);
}

char* writeJournalField(char* out, QByteArrayView name, QByteArrayView value) {
    const auto put = [&out](QByteArrayView bytes) {
        if (!bytes.isEmpty()) {
            std::memcpy(out, bytes.data(), static_cast<size_t>(bytes.size()));
            out += bytes.size();
        }
    };
    put(name);
    if (!value.contains('\n')) {
        *out++ = '=';
    } else {
        *out++ = '\n';
        const auto length = static_cast<uint64_t>(value.size());
        // Lowest byte first on any machine: a length of 300 becomes 2C 01 and six zero bytes.
        for (int byte = 0; byte < 8; ++byte) {
            *out++ = static_cast<char>((length >> (8 * byte)) & 0xFF);
        }
    }
    put(value);
    *out++ = '\n';
    return out;
}

void appendJournalField(QByteArray& entry, QByteArrayView name, QByteArrayView value) {
    const qsizetype start = entry.size();
    entry.resize(start + journalFieldSize(name, value));
    writeJournalField(entry.data() + start, name, value);
}

}  // namespace pellora::platform
