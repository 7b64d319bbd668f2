/*
 * Reads, appends to and replaces one file at a fixed path, making its folders when they are
 * missing. Appends open the file each time until keepOpenForAppends is called; from then on they
 * share one kept descriptor. The device and inode noted at opening show whether that descriptor
 * still belongs to the file at the path, and it is reopened when it does not. A replacement is
 * written to a temporary file and renamed over the path, after which a kept descriptor is renewed.
 */
#include "platform/posix/PosixRecordFile.h"

#include "platform/SystemError.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pellora::platform {

namespace {

Status failure(const QString& what, int errorNumber) {
    return Status::failure(what + QStringLiteral(": ") + systemErrorText(errorNumber));
}

// Writes all of `bytes`, going on after a short write or an interruption.
bool writeAll(int fd, QByteArrayView bytes) {
    // Each write may take only a part: of 100 bytes with 60 taken, the next round offers the last
    // 40. On failure errno is left for the caller, and the bytes already written stay in the file.
    const char* data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

}  // namespace

PosixRecordFile::PosixRecordFile(QString path)
    : path_(std::move(path)), encodedPath_(QFile::encodeName(path_)) {}

PosixRecordFile::~PosixRecordFile() {
    closeKept();
}

void PosixRecordFile::closeKept() {
    if (kept_ >= 0) {
        ::close(kept_);
        kept_ = -1;
    }
}

// For the folder /a/b/c this makes /a, then /a/b, and with no slash left the whole path. The
// search starts at 1 to pass over the root. Folders already there keep the mode they have.
Status PosixRecordFile::makeFolder() const {
    // Folder by folder, each one this user's alone, as the state folders are.
    const QByteArray folder = QFile::encodeName(QFileInfo(path_).absolutePath());
    for (qsizetype end = folder.indexOf('/', 1);; end = folder.indexOf('/', end + 1)) {
        const QByteArray part = end == -1 ? folder : folder.left(end);
        if (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            return failure(QStringLiteral("cannot make the folder %1").arg(QFile::decodeName(part)),
                           error);
        }
        if (end == -1) {
            break;
        }
    }
    return Status::success();
}

// A file that does not exist reads as empty and is a success, so callers need no special case for
// the first run.
Status PosixRecordFile::read(QByteArray& content) {
    content.clear();
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer; the check for a regular
    // file then turns such a path away.
    const int fd =
        ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? Status::success()
                               : failure(QStringLiteral("cannot open it"), errno);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return Status::failure(QStringLiteral("it is not a regular file"));
    }
    if (status.st_size > kLargestRead) {
        ::close(fd);
        return Status::failure(QStringLiteral("it is larger than %1 bytes").arg(kLargestRead));
    }
    // The size is fixed here, so bytes appended during the read are left out.
    content.resize(static_cast<qsizetype>(status.st_size));
    qsizetype have = 0;
    while (have < content.size()) {
        const ssize_t got =
            ::read(fd, content.data() + have, static_cast<size_t>(content.size() - have));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            content.clear();
            return failure(QStringLiteral("cannot read it"), error);
        }
        if (got == 0) {
            break;  // it became shorter meanwhile
        }
        have += got;
    }
    content.truncate(have);
    ::close(fd);
    return Status::success();
}

// On success the caller owns `fd`. O_APPEND puts each write at the current end of the file, even
// if others have written meanwhile. The folders are made only after an open fails for want of
// them, which spares the usual append that work.
Status PosixRecordFile::openForAppends(int& fd) const {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
    fd = ::open(encodedPath_.constData(), kFlags, 0600);
    if (fd < 0 && errno == ENOENT) {
        if (const Status made = makeFolder(); !made.ok()) {
            return made;
        }
        fd = ::open(encodedPath_.constData(), kFlags, 0600);
    }
    return fd < 0 ? failure(QStringLiteral("cannot open it"), errno) : Status::success();
}

// Compares the file at the path with the one held open. A log renamed away still accepts writes
// through its descriptor, but the path then has another inode or none, and the result is false.
bool PosixRecordFile::keptIsInPlace() const {
    struct stat atPath {};
    return kept_ >= 0 && ::stat(encodedPath_.constData(), &atPath) == 0 &&
           atPath.st_dev == keptDevice_ && atPath.st_ino == keptInode_;
}

// After a failure no descriptor is kept, so the next append finds none in place and tries again.
Status PosixRecordFile::reopenKept() {
    closeKept();
    int fd = -1;
    if (const Status opened = openForAppends(fd); !opened.ok()) {
        return opened;
    }
    // Asks the descriptor and not the path, so that the identity noted is that of the file really
    // open, even if the path changes in between.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        const int error = errno;
        ::close(fd);
        return failure(QStringLiteral("cannot open it"), error);
    }
    kept_ = fd;
    keptDevice_ = opened.st_dev;
    keptInode_ = opened.st_ino;
    return Status::success();
}

Status PosixRecordFile::keepOpenForAppends() {
    // Set before opening and left set if that fails: later appends then try to open the kept
    // descriptor themselves.
    keepOpen_ = true;
    return keptIsInPlace() ? Status::success() : reopenKept();
}

Status PosixRecordFile::append(QByteArrayView lines) {
    int fd = kept_;
    if (keepOpen_ && !keptIsInPlace()) {
        // Removed, renamed away or replaced: the file at the path now is the one written.
        if (const Status reopened = reopenKept(); !reopened.ok()) {
            return reopened;
        }
        fd = kept_;
    } else if (!keepOpen_) {
        if (const Status opened = openForAppends(fd); !opened.ok()) {
            return opened;
        }
    }
    const bool written = writeAll(fd, lines);
    // Saved before close can change errno; it has a meaning only when the write failed.
    const int error = errno;
    if (!keepOpen_) {
        ::close(fd);
    }
    return written ? Status::success() : failure(QStringLiteral("cannot write it"), error);
}

// Readers of the path find either the old content or the whole new one, never a part, since the
// rename swaps them in one step. A failure up to the rename leaves the old file untouched and
// removes the temporary one.
Status PosixRecordFile::replace(QByteArrayView content) {
    if (const Status made = makeFolder(); !made.ok()) {
        return made;
    }
    // Lies in the same folder because a rename cannot cross file systems. mkostemp overwrites the
    // six X in this buffer with the name it chose, which the later calls use.
    QByteArray temporary = QFile::encodeName(path_) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return failure(QStringLiteral("cannot make a file beside it"), errno);
    }
    // mkostemp makes it 0600, this user's alone.
    if (!writeAll(fd, content) || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.constData());
        return failure(QStringLiteral("cannot write it"), error);
    }
    ::close(fd);
    if (::rename(temporary.constData(), encodedPath_.constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        return failure(QStringLiteral("cannot put it in place"), error);
    }
    if (keepOpen_) {
        // The file replaced is let go at once; a failure here is the next append's.
        static_cast<void>(reopenKept());
    }
    // The rename itself lasts once the folder is on disk.
    const int folder = ::open(QFile::encodeName(QFileInfo(path_).absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new content is in place by now, so a folder that cannot be opened or synced does not
    // make the replacement fail.
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return Status::success();
}

}  // namespace pellora::platform
