#pragma once

#include "platform/Log.h"

#include <QString>

namespace pellora::platform {

// The log of a credential store's read problems: one line for each new reason, so that a store
// read at every settings reload does not repeat the same line; a read that succeeds clears it.
class CredentialReadProblems {
public:
    explicit CredentialReadProblems(Log& log) : log_(log) {}

    void note(const QString& service, const QString& account, const QString& reason) {
        if (reason == last_) {
            return;
        }
        last_ = reason;
        log_.write(QStringLiteral("Credential store: cannot read the entry of service %1, account "
                                  "%2: %3; reading it as no entry.")
                       .arg(service, account, reason));
    }
    void clear() { last_.clear(); }

private:
    Log& log_;
    QString last_;
};

}  // namespace pellora::platform
