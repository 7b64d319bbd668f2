#pragma once

// The settings the window shows, as it reads them from the settings domain and the gateway
// key's credential entry and writes them back. No widgets: the fields' texts in and out.

#include "platform/Status.h"

#include <QString>

namespace pellora::platform {
class CredentialStore;
class DomainStore;
class Log;
}  // namespace pellora::platform

namespace pellora::pane {

struct PaneValues {
    QString bplPort;
    QString scriptsLocation;
    QString bcvHost;
    QString bcvPort;
    QString gatewayKey;
    bool acceptLocalTcp = true;
    bool notifyScriptFailures = false;
    int maxRunsPerScript = 0;
    int maxQueuedPerScript = 0;
    int runTimeLimit = 0;  // seconds

    bool operator==(const PaneValues&) const = default;
};

// The stored settings, or the pane's defaults when there is no domain. The key comes from
// the credential entry, else from the domain, else it is empty.
PaneValues loadPaneValues(platform::DomainStore& domains, platform::CredentialStore& credentials);

struct SaveOutcome {
    platform::Status key;
    platform::Status domain;
};

// Replaces the domain with `values` (the ports as their integer readings) and the run-at-start
// and locked flags, and the credential entry with the key. A key that cannot go to the
// credential store stays in the domain if it was there. Every failure is logged; the key
// never is.
SaveOutcome savePaneValues(const PaneValues& values, bool runAtStart, bool locked,
                           platform::DomainStore& domains, platform::CredentialStore& credentials,
                           platform::Log& log);

}  // namespace pellora::pane
