#pragma once

// What pellora-server takes from the system it runs on. Each system's layer (platform/linux/
// here) defines how the parts are made; the program's main asks for them in the order it puts
// itself together, and owns what it gets.

#include "platform/NameClaim.h"

#include <QString>

#include <functional>
#include <memory>

namespace pellora::platform {

class AsyncSocketFactory;
class CredentialStore;
class DesktopNotifier;
class DomainStore;
class Ipv4Network;
class Log;
class NetworkWatch;
class NotificationCenter;
class ProcessEnvironment;
class ProcessLauncher;
class RecordFile;
class RunLoop;
class RunOutput;
class RunsProvider;
class RunsPublisher;
class ServiceNotifier;
class SessionEnvironment;
class SleepWatch;
class SocketOwners;
class TerminationWatch;

// The program on the user's session bus: its notification center (null when there is no
// session bus, after a log line) and how its claim of its well-known name went.
struct SessionPresence {
    std::unique_ptr<NotificationCenter> notifications;
    NameClaim name = NameClaim::Unavailable;
};

class ServerPlatform {
public:
    // Prepares this process for serving: called first thing in main, before any library
    // starts a thread and before the application object is made.
    static std::unique_ptr<ServerPlatform> prepareProcess();

    virtual ~ServerPlatform() = default;

    // The folder of the running program's own executable.
    virtual QString programDirectory() const = 0;

    virtual std::unique_ptr<Log> makeLog(const QString& programName) = 0;
    // Needs the application object.
    virtual std::unique_ptr<RunLoop> makeRunLoop() = 0;
    // The user's settings domains.
    virtual std::unique_ptr<DomainStore> makeDomainStore(Log& log) = 0;
    // The file of records at `path`.
    virtual std::unique_ptr<RecordFile> makeRecordFile(const QString& path) = 0;
    // Its connects and lookups end on `runLoop`.
    virtual std::unique_ptr<Ipv4Network> makeNetwork(RunLoop& runLoop) = 0;
    // The programs it starts get the system's usual limits, not those raised for this process;
    // their ends come from `runLoop`.
    virtual std::unique_ptr<ProcessLauncher> makeProcessLauncher(RunLoop& runLoop) = 0;
    // The environment the programs it starts get: this process's own as it started, without
    // what prepareProcess set for this process alone.
    virtual std::shared_ptr<const ProcessEnvironment> programEnvironment() const = 0;
    // The session's environment for the programs it starts, followed as the session changes
    // it; this process's own (programEnvironment) where the session cannot tell, after a log
    // line.
    virtual std::unique_ptr<SessionEnvironment> followSessionEnvironment(Log& log) = 0;
    // Where the output of each program it starts goes: kept for each run under its name where
    // the system log can (the journal), else where this process writes.
    virtual std::unique_ptr<RunOutput> makeRunOutput(RunLoop& runLoop, Log& log) = 0;
    virtual std::unique_ptr<AsyncSocketFactory> makeSocketFactory(RunLoop& runLoop) = 0;
    virtual std::unique_ptr<SocketOwners> makeSocketOwners() = 0;
    // The user's credentials; `label` names the secrets this program writes.
    virtual std::unique_ptr<CredentialStore> makeCredentialStore(Log& log,
                                                                 const QString& label) = 0;
    // Joins the session bus under the well-known `name`, which the program holds for as long
    // as it runs, so that a second instance can tell it runs and others see when it ends;
    // the notification center shares that connection.
    virtual SessionPresence joinSession(Log& log, const QString& name) = 0;
    // Notices on the user's desktop, over the session's connection, which must outlive them;
    // nothing without one. `appName` names the program on them, `desktopEntry` its desktop
    // file (without ".desktop").
    virtual std::unique_ptr<DesktopNotifier> makeDesktopNotifier(const SessionPresence& session,
                                                                 Log& log, const QString& appName,
                                                                 const QString& desktopEntry) = 0;
    // The runs `provider` offers, to this user's programs only, over the session's
    // connection, which must outlive the export, as the provider must; nothing without one.
    // The publisher tells the programs that follow the runs.
    virtual std::unique_ptr<RunsPublisher> exportRuns(const SessionPresence& session,
                                                      RunsProvider& provider, Log& log) = 0;
    // The system's sleep, which waits a moment for this program; `who` and `why` name that
    // wait where the system lists it. Nothing, after a log line, when it cannot be watched.
    virtual std::unique_ptr<SleepWatch> makeSleepWatch(Log& log, const QString& who,
                                                       const QString& why) = 0;
    // Changes of the network; nothing, after a log line, when they cannot be watched.
    virtual std::unique_ptr<NetworkWatch> makeNetworkWatch(Log& log) = 0;
    // What the program tells the service manager that started it; one that tells nobody
    // when no service manager asked to be told.
    virtual std::unique_ptr<ServiceNotifier> makeServiceNotifier() = 0;
    // `onRequest` gets the request's number on the run loop. Only one watch at a time.
    virtual std::unique_ptr<TerminationWatch> watchTermination(
        std::function<void(int)> onRequest) = 0;
};

}  // namespace pellora::platform
