#pragma once

// Named persistent settings domains of the current user.

#include "platform/Status.h"

#include <QString>
#include <QVariantMap>

#include <optional>

namespace pellora::platform {

class DomainStore {
public:
    virtual ~DomainStore() = default;

    // A snapshot of the whole domain, or nothing when it does not exist.
    virtual std::optional<QVariantMap> persistentDomain(const QString& name) = 0;
    // The domain is gone afterwards.
    virtual Status removePersistentDomain(const QString& name) = 0;
    // The dictionary becomes the whole domain, visible to the next read by any process.
    virtual Status setPersistentDomain(const QString& name, const QVariantMap& domain) = 0;
    // Where the domain is kept, as a person finds it (a file's path), for messages.
    virtual QString locationOf(const QString& name) const = 0;
};

}  // namespace pellora::platform
