#pragma once

// Settings domains as JSON files in the user's configuration folder.

#include "platform/DomainStore.h"

#include <QString>
#include <QVariantMap>

#include <optional>

namespace pellora::platform {

class Log;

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
    QString locationOf(const QString& name) const override { return pathOf(name); }

private:
    QString directory_;
    Log& log_;
};

}  // namespace pellora::platform
