/*
 * Loading turns the stored settings and the gateway key into the texts, flags and counts of a
 * PaneValues, and saving turns them back. The key travels apart from the rest: loading prefers the
 * credential store to the domain, and saving writes to the credential store first, because the
 * outcome of that write decides what goes into the domain afterwards. Neither function keeps state
 * between calls.
 */
#include "pane/PaneSettings.h"

#include "common/EntryReading.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "platform/CredentialStore.h"
#include "platform/DomainStore.h"
#include "platform/Log.h"

#include <algorithm>

namespace pellora::pane {

namespace {

// The pane's own defaults for the keys it shows, when the domain does not exist.
QVariantMap paneDefaults() {
    return QVariantMap{
        {keys::kBplPort, keys::kDefaultBplPort},
        {keys::kBplScriptsLocation, settings::defaultScriptsLocation()},
        {keys::kBplAcceptLocalTcp, true},
        {keys::kBplNotifyScriptFailures, false},
        {keys::kBplMaxRunsPerScript, keys::kDefaultMaxRunsPerScript},
        {keys::kBplMaxQueuedPerScript, keys::kDefaultMaxQueuedPerScript},
        {keys::kBplRunTimeLimit, keys::kDefaultRunTimeLimit},
        {keys::kBcvHost, keys::kDefaultBcvHost},
        {keys::kBcvPort, keys::kDefaultBcvPort},
        {keys::kBcvGatewayKey, QString()},
    };
}

}  // namespace

PaneValues loadPaneValues(platform::DomainStore& domains, platform::CredentialStore& credentials) {
    // The defaults stand in only for a domain that is absent as a whole. They do not fill gaps in
    // one that exists; there the fallbacks given on the lines below apply.
    const QVariantMap domain = domains.persistentDomain(keys::kDomainName).value_or(paneDefaults());
    PaneValues values;
    values.bplPort = QString::number(settings::readInt(domain, keys::kBplPort));
    values.scriptsLocation =
        settings::readText(domain, keys::kBplScriptsLocation).value_or(QString());
    // A missing entry counts as true, so it must be told apart from a stored false before readBool
    // is asked.
    values.acceptLocalTcp = !domain.contains(keys::kBplAcceptLocalTcp) ||
                            settings::readBool(domain, keys::kBplAcceptLocalTcp);
    values.notifyScriptFailures = settings::readBool(domain, keys::kBplNotifyScriptFailures);
    // A negative count is raised to 0: a stored -3 loads as 0, a stored 4 stays 4.
    values.maxRunsPerScript = std::max(
        0, settings::readInt(domain, keys::kBplMaxRunsPerScript, keys::kDefaultMaxRunsPerScript));
    values.maxQueuedPerScript = std::max(0, settings::readInt(domain, keys::kBplMaxQueuedPerScript,
                                                              keys::kDefaultMaxQueuedPerScript));
    values.runTimeLimit =
        std::max(0, settings::readInt(domain, keys::kBplRunTimeLimit, keys::kDefaultRunTimeLimit));
    values.bcvHost = settings::readText(domain, keys::kBcvHost).value_or(QString());
    values.bcvPort = QString::number(settings::readInt(domain, keys::kBcvPort));
    const std::optional<QString> storedKey =
        credentials.readSecret(keys::kCredentialService, keys::kCredentialAccount);
    // The optional is tested, not its text: an entry that holds an empty key still wins over a key
    // left in the domain.
    values.gatewayKey = storedKey
                            ? *storedKey
                            : settings::readText(domain, keys::kBcvGatewayKey).value_or(QString());
    return values;
}

SaveOutcome savePaneValues(const PaneValues& values, bool runAtStart, bool locked,
                           platform::DomainStore& domains, platform::CredentialStore& credentials,
                           platform::Log& log) {
    // This map becomes the entire domain, so a setting left out here is gone after a successful
    // save. The gateway key is left out, which drops an old copy from the domain once the
    // credential store has taken the key.
    QVariantMap domain{
        {keys::kBplPort, entry::readInteger(values.bplPort)},
        {keys::kBplRunAtStart, runAtStart},
        {keys::kBplScriptsLocation, values.scriptsLocation},
        {keys::kBplPrefPaneLocked, locked},
        {keys::kBplAcceptLocalTcp, values.acceptLocalTcp},
        {keys::kBcvHost, values.bcvHost},
        {keys::kBcvPort, entry::readInteger(values.bcvPort)},
        {keys::kBplNotifyScriptFailures, values.notifyScriptFailures},
        {keys::kBplMaxRunsPerScript, values.maxRunsPerScript},
        {keys::kBplMaxQueuedPerScript, values.maxQueuedPerScript},
        {keys::kBplRunTimeLimit, values.runTimeLimit},
    };
    SaveOutcome outcome{
        credentials.writeSecret(keys::kCredentialService, keys::kCredentialAccount,
                                values.gatewayKey),
        platform::Status::success(),
    };
    if (!outcome.key.ok()) {
        log.write(QStringLiteral("Could not store the gateway key in the credential store: %1")
                      .arg(outcome.key.error()));
        // A key still held in the domain from before the credential store stays there until
        // it could be moved, so that it is not lost.
        const std::optional<QVariantMap> previous = domains.persistentDomain(keys::kDomainName);
        // What is carried over is the old stored key, not values.gatewayKey. The newly entered key
        // does not reach the domain; its failure is told through outcome.key.
        if (previous && previous->contains(keys::kBcvGatewayKey)) {
            domain.insert(keys::kBcvGatewayKey, previous->value(keys::kBcvGatewayKey));
        }
    }
    // Setting the domain replaces it whole and atomically: a failed write leaves the previous
    // settings in place, so the domain is never removed first.
    outcome.domain = domains.setPersistentDomain(keys::kDomainName, domain);
    // The two writes succeed or fail independently, so a caller has to look at both statuses: the
    // key can be stored while the settings are not, and the other way round.
    if (!outcome.domain.ok()) {
        log.write(QStringLiteral("Could not save the settings: %1").arg(outcome.domain.error()));
    }
    return outcome;
}

}  // namespace pellora::pane
