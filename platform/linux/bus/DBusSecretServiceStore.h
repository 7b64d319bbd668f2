#pragma once

// The credential store on the Secret Service (GNOME Keyring, KWallet, KeePassXC), spoken to
// directly over Qt D-Bus: no GLib main loop, no helper threads beyond Qt D-Bus's own. Entries
// carry the attributes "service" and "account", as those of SecretServiceStore (libsecret) do,
// so either store and `secret-tool lookup service S account A` find the same entry. Secrets
// travel in a "plain" session: the bus is the user's own, and the other end decrypts nothing.

#include "platform/CredentialStore.h"
#include "platform/linux/bus/CredentialReadProblems.h"

#include <chrono>

namespace pellora::platform {

class Log;

class DBusSecretServiceStore final : public CredentialStore {
public:
    // `entryLabel` is the name the keyring shows for entries this store creates.
    DBusSecretServiceStore(Log& log, QString entryLabel,
                           std::chrono::milliseconds readTimeout = std::chrono::seconds(1),
                           std::chrono::milliseconds writeTimeout = std::chrono::seconds(3));
    ~DBusSecretServiceStore() override;
    DBusSecretServiceStore(const DBusSecretServiceStore&) = delete;
    DBusSecretServiceStore& operator=(const DBusSecretServiceStore&) = delete;

    // Never asks to unlock anything: an entry in a locked keyring reads as no entry. All calls
    // of one read end by the read time limit. A problem is logged once, until it changes or a
    // read succeeds again; no line carries the secret.
    std::optional<QString> readSecret(const QString& service, const QString& account) override;
    // Creates or replaces the entry in the default keyring; fails, without asking, when that
    // keyring is locked. All calls of one write end by the write time limit.
    Status writeSecret(const QString& service, const QString& account,
                       const QString& secret) override;

private:
    // The bus connection, opened on first use and again after the bus went away; on failure,
    // says why in `reason`.
    bool connectToBus(QString& reason);

    CredentialReadProblems readProblems_;
    QString entryLabel_;
    std::chrono::milliseconds readTimeout_;
    std::chrono::milliseconds writeTimeout_;
    QString connectionName_;
    QString connectedAddress_;
};

}  // namespace pellora::platform
