#pragma once

// `pellora-ctl send`: hands script command lines to the service's command socket, the local
// socket where the kernel tells the service who connected. It writes the lines, ends its
// sending (a half-close) and waits until the service closes its side, which the service does
// only after it has read every line: so it knows that the service took them.

#include <QString>
#include <QStringList>

#include <chrono>

namespace pellora::ctl {

// How long the sender waits for the service to close its side.
inline constexpr std::chrono::milliseconds kSendCloseTimeout{2000};

struct SendResult {
    bool delivered = false;
    QString problem;  // a sentence for the user when not delivered
};

// Sends each of `lines` with a line feed to the command socket at `socketPath`.
SendResult sendCommandLines(const QString& socketPath, const QStringList& lines,
                            std::chrono::milliseconds closeTimeout = kSendCloseTimeout);

}  // namespace pellora::ctl
