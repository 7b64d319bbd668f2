#pragma once

// Cuts one connection's bytes into lines, without any I/O: the bytes come in as they are read,
// the time from the caller's clock. A line ends with its terminator, which it keeps; it may
// be at most a given length, terminator included, and that is checked on every read, so a line
// never gets past its limit because it came in one piece with its end. A line may have to come
// within a time limit, counted from when it is waited for: the first line from the start, each
// next one from when the line before it was taken.

#include "platform/RunLoop.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace pellora::server {

class LineFramer {
public:
    struct Rules {
        QByteArray terminator;  // not empty
        qsizetype maxLength = 0;
        std::optional<platform::Duration> firstLineTimeLimit;
        std::optional<platform::Duration> nextLineTimeLimit;
    };

    // Waits for the first line from `now`.
    LineFramer(Rules rules, platform::TimePoint now);

    // Keeps bytes read from the connection.
    void take(QByteArrayView bytes);
    // True once the line being read is longer than a line may be, whether its end has come
    // or not: the connection is to close, and no line comes any more.
    bool lineTooLong();
    // The next whole line, terminator included, if one is held and is not too long; the line
    // after it is waited for from `now`.
    std::optional<QByteArray> takeLine(platform::TimePoint now);
    // When the line waited for must have come; none without a limit.
    std::optional<platform::TimePoint> deadline() const;

    // The memory the bytes of unfinished lines hold now (none while nothing is held).
    qsizetype heldBytes() const { return buffer_.capacity(); }
    qsizetype maxLength() const { return rules_.maxLength; }

private:
    // Where the terminator of the line being read starts, or -1.
    qsizetype findTerminator();

    Rules rules_;
    platform::TimePoint waitingSince_;
    bool firstLine_ = true;
    QByteArray buffer_;
    qsizetype consumed_ = 0;  // bytes of buffer_ already taken as lines
    qsizetype scanned_ = 0;   // bytes of buffer_ known to hold no terminator
};

}  // namespace pellora::server
