#pragma once

// `pellora-ctl send`: hands script command lines to the service's command port the way that
// never loses one. It writes the lines, ends its sending (a half-close) and waits until the
// service closes its side, which the service does only after it has read every line. A sender
// that closes at once instead may be gone before the service takes the connection; the
// service cannot then tell whose connection it was and refuses it.

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>

namespace pellora::ctl {

// How long the sender waits for the service to close its side.
inline constexpr std::chrono::milliseconds kSendCloseTimeout{2000};

struct SendResult {
    bool delivered = false;
    QString problem;  // a sentence for the user when not delivered
};

// Sends each of `lines` with a line feed to 127.0.0.1:`port`.
SendResult sendCommandLines(uint16_t port, const QStringList& lines,
                            std::chrono::milliseconds closeTimeout = kSendCloseTimeout);

}  // namespace pellora::ctl
