#pragma once

// The credential store on the Secret Service (GNOME Keyring, KWallet, KeePassXC), through
// libsecret, for the settings window. Entries carry the attributes "service" and "account", so
// that `secret-tool lookup service S account A` finds them. DBusSecretServiceStore is the same
// store without GLib, for the service.

#include "platform/CredentialStore.h"
#include "platform/linux/bus/CredentialReadProblems.h"

#include <chrono>

namespace pellora::platform {

class Log;

class SecretServiceStore final : public CredentialStore {
public:
    // `entryLabel` is the name the keyring shows for entries this store creates.
    SecretServiceStore(Log& log, QString entryLabel,
                       std::chrono::milliseconds readTimeout = std::chrono::seconds(1),
                       std::chrono::milliseconds writeTimeout = std::chrono::seconds(3));

    // Never asks to unlock anything: an entry in a locked keyring reads as no entry. Gives
    // up after the read time limit. A problem is logged once, until it changes or a read
    // succeeds again; no line carries the secret.
    std::optional<QString> readSecret(const QString& service, const QString& account) override;
    // Creates or replaces the entry in the default keyring; fails, without asking, when that
    // keyring is locked. Gives up after the write time limit.
    Status writeSecret(const QString& service, const QString& account,
                       const QString& secret) override;

private:
    CredentialReadProblems readProblems_;
    QString entryLabel_;
    std::chrono::milliseconds readTimeout_;
    std::chrono::milliseconds writeTimeout_;
};

}  // namespace pellora::platform
