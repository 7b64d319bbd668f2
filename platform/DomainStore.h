#pragma once

// Named persistent settings domains of the current user.

#include "platform/Status.h"

#include <QString>
#include <QVariantMap>

#include <optional>

namespace pellora::platform {

class Log;

class DomainStore {
public:
    virtual ~DomainStore() = default;

    // A snapshot of the whole domain, or nothing when it does not exist.
    virtual std::optional<QVariantMap> persistentDomain(const QString& name) = 0;
    // The domain is gone afterwards.
    virtual Status removePersistentDomain(const QString& name) = 0;
    // The dictionary becomes the whole domain, visible to the next read by any process.
    virtual Status setPersistentDomain(const QString& name, const QVariantMap& domain) = 0;
};

// One JSON object per domain in `directory`/NAME.json, replaced atomically (temporary file,
// fsync, rename) with mode 0600. An unreadable or malformed file is logged as an error and
// reads as a missing domain.
class JsonDomainStore final : public DomainStore {
public:
    JsonDomainStore(QString directory, Log& log);

    // ${XDG_CONFIG_HOME:-$HOME/.config}
    static QString userConfigDirectory();

    std::optional<QVariantMap> persistentDomain(const QString& name) override;
    Status removePersistentDomain(const QString& name) override;
    Status setPersistentDomain(const QString& name, const QVariantMap& domain) override;

    QString pathOf(const QString& name) const;

private:
    QString directory_;
    Log& log_;
};

}  // namespace pellora::platform
