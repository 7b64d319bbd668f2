#pragma once

// A file of records, one a line, that grows at its end and is replaced whole, so that a crash
// at any moment leaves whole lines: an append is one write of whole lines at the end of the
// file, a replacement takes the old file's place at once (a temporary file, synced, renamed).

#include "platform/Status.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace pellora::platform {

class RecordFile {
public:
    virtual ~RecordFile() = default;

    // Where the file is, for the lines that name it.
    virtual QString path() const = 0;
    // The whole file into `content`; a file that does not exist is empty.
    virtual Status read(QByteArray& content) = 0;
    // Adds `lines` at the end, making the file (and its folder) for this user alone when it
    // does not exist.
    virtual Status append(QByteArrayView lines) = 0;
    // Makes `content` the whole file.
    virtual Status replace(QByteArrayView content) = 0;
    // Makes the file when it does not exist and keeps it open for appends from now on, so that
    // an append costs no open; a file put in its place by anyone is opened again at the next
    // append. A failure here is tried again by the next append.
    virtual Status keepOpenForAppends() = 0;
};

}  // namespace pellora::platform
