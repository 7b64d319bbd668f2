#pragma once

// The user's credential store: one secret text per service name and account name.

#include "platform/Status.h"

#include <QString>

#include <optional>

namespace pellora::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The stored text, or nothing when there is no entry. A store that is absent, locked or
    // failing reads as no entry; the implementation logs why, never the secret itself.
    virtual std::optional<QString> readSecret(const QString& service, const QString& account) = 0;
    // Creates or replaces the entry.
    virtual Status writeSecret(const QString& service, const QString& account,
                               const QString& secret) = 0;
};

}  // namespace pellora::platform
