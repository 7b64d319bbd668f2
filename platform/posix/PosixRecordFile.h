#pragma once

// A record file on a POSIX file system: appends with O_APPEND, one write(2) of whole lines;
// a replacement written to a temporary file beside it, synced, renamed over it, and the
// folder synced. A descriptor kept open for appends is checked against the path before each
// append (one stat): a file removed, renamed away or replaced behind its back is not written.

#include "platform/RecordFile.h"

#include <sys/types.h>

namespace pellora::platform {

class PosixRecordFile final : public RecordFile {
public:
    // Files larger than this are not read: they are not ours.
    static constexpr qint64 kLargestRead = 64 * 1024 * 1024;

    explicit PosixRecordFile(QString path);

    QString path() const override { return path_; }
    Status read(QByteArray& content) override;
    Status append(QByteArrayView lines) override;
    Status replace(QByteArrayView content) override;
    Status keepOpenForAppends() override;

    PosixRecordFile(const PosixRecordFile&) = delete;
    PosixRecordFile& operator=(const PosixRecordFile&) = delete;
    ~PosixRecordFile() override;

private:
    Status makeFolder() const;
    // Opens the file for appends, making it and its folder when missing.
    Status openForAppends(int& fd) const;
    // The kept descriptor is that of the file the path names now.
    bool keptIsInPlace() const;
    Status reopenKept();
    void closeKept();

    QString path_;
    QByteArray encodedPath_;
    bool keepOpen_ = false;
    int kept_ = -1;  // open for appends while keepOpen_
    dev_t keptDevice_ = 0;
    ino_t keptInode_ = 0;
};

}  // namespace pellora::platform
