#include "server/commands/LineFramer.h"

#include <algorithm>
#include <utility>

namespace pellora::server {

LineFramer::LineFramer(Rules rules, platform::TimePoint now)
    : rules_(std::move(rules)), waitingSince_(now) {}

void LineFramer::take(QByteArrayView bytes) {
    if (bytes.isEmpty()) {
        return;
    }
    if (consumed_ > 0) {
        buffer_.remove(0, consumed_);
        scanned_ -= consumed_;
        consumed_ = 0;
    }
    // Only what arrived is kept, so that a connection holds no more than its bytes.
    buffer_.append(bytes);
}

qsizetype LineFramer::findTerminator() {
    const QByteArray& terminator = rules_.terminator;
    const qsizetype from = std::max(consumed_, scanned_ - (terminator.size() - 1));
    const qsizetype found = terminator.size() == 1 ? buffer_.indexOf(terminator[0], from)
                                                   : buffer_.indexOf(terminator, from);
    scanned_ = found >= 0 ? found : buffer_.size();
    return found;
}

bool LineFramer::lineTooLong() {
    const qsizetype found = findTerminator();
    // Until its end comes, the line is at least one byte longer than what is held of it.
    const qsizetype shortest =
        found >= 0 ? found + rules_.terminator.size() - consumed_ : buffer_.size() - consumed_ + 1;
    return shortest > rules_.maxLength;
}

std::optional<QByteArray> LineFramer::takeLine(platform::TimePoint now) {
    if (lineTooLong()) {
        return std::nullopt;
    }
    const qsizetype found = findTerminator();
    if (found < 0) {
        return std::nullopt;
    }
    const qsizetype end = found + rules_.terminator.size();
    QByteArray line(buffer_.constData() + consumed_, end - consumed_);
    consumed_ = end;
    scanned_ = end;
    if (consumed_ == buffer_.size()) {
        // An idle connection holds no buffer.
        buffer_ = QByteArray();
        consumed_ = 0;
        scanned_ = 0;
    }
    firstLine_ = false;
    waitingSince_ = now;
    return line;
}

std::optional<platform::TimePoint> LineFramer::deadline() const {
    const std::optional<platform::Duration>& limit =
        firstLine_ ? rules_.firstLineTimeLimit : rules_.nextLineTimeLimit;
    if (!limit) {
        return std::nullopt;
    }
    return waitingSince_ + *limit;
}

}  // namespace pellora::server
