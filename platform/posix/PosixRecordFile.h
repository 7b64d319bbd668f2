#pragma once

// A record file on a POSIX file system: appends with O_APPEND, one write(2) of whole lines;
// a replacement written to a temporary file beside it, synced, renamed over it, and the
// folder synced.

#include "platform/RecordFile.h"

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

private:
    Status makeFolder() const;

    QString path_;
};

}  // namespace pellora::platform
