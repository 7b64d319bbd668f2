#pragma once

// The parts of this system that the preferences host lends its pane, made by the system's own
// implementation, so that the host program names none of it.

#include <QString>

#include <memory>

namespace pellora::platform {
class CredentialStore;
class DomainStore;
class Log;
class NotificationCenter;
class RunLoop;
class ServiceManager;
}  // namespace pellora::platform

namespace pellora::platform {

class Authority;
class HostAddresses;
class NameWatch;
class RunsClient;

struct HostParts {
    std::unique_ptr<RunLoop> runLoop;
    std::unique_ptr<DomainStore> domains;
    std::unique_ptr<CredentialStore> credentials;
    std::unique_ptr<ServiceManager> services;
    std::unique_ptr<Authority> authority;
    std::unique_ptr<NameWatch> names;  // null without a session bus
    std::unique_ptr<HostAddresses> addresses;
    std::unique_ptr<RunsClient> runs;  // null without a session bus
};

// The system log, its lines marked with `programName`.
std::unique_ptr<Log> makeHostLog(const QString& programName);

// The notification center on the desktop session's bus; null when the bus cannot be reached.
std::unique_ptr<NotificationCenter> connectHostNotifications(Log& log);

// The run loop, the user's settings domains, the credential store, the user's service manager,
// the administrator lock's authority, the watch of names on the session bus, this computer's
// own addresses and the runs of the program that holds `serviceName` on the session bus. They
// log to `log`, which outlives them.
HostParts makeHostParts(Log& log, const QString& serviceName);

}  // namespace pellora::platform
