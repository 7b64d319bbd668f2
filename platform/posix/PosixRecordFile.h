#pragma once

// A record file on a POSIX file system: appends with O_APPEND, one write(2) of whole lines,
// on a descriptor kept open between appends (a record is added for every run); a replacement
// written to a temporary file beside it, synced, renamed over it, and the folder synced.

#include "platform/RecordFile.h"

namespace pellora::platform {

class PosixRecordFile final : public RecordFile {
public:
    // Files larger than this are not read: they are not ours.
    static constexpr qint64 kLargestRead = 64 * 1024 * 1024;

    explicit PosixRecordFile(QString path);
    ~PosixRecordFile() override;
    PosixRecordFile(const PosixRecordFile&) = delete;
    PosixRecordFile& operator=(const PosixRecordFile&) = delete;

    QString path() const override { return path_; }
    Status read(QByteArray& content) override;
    Status append(QByteArrayView lines) override;
    Status replace(QByteArrayView content) override;

private:
    Status makeFolder() const;
    // The descriptor appends go to: the one kept, while its file is still at the path's place
    // (nobody removed it or put another in its place), else the file opened anew.
    int appendingDescriptor();
    void closeAppending();

    QString path_;
    int appending_ = -1;
};

}  // namespace pellora::platform
