#include "platform/ServerPlatform.h"

#include "platform/ProcessEnvironment.h"

#include "platform/linux/bus/DBusDesktopNotifier.h"
#include "platform/linux/bus/DBusNotificationCenter.h"
#include "platform/linux/bus/DBusRunsExport.h"
#include "platform/linux/bus/DBusSecretServiceStore.h"
#include "platform/linux/bus/SessionBusAddress.h"
#include "platform/linux/journal/JournalRunOutput.h"
#include "platform/linux/journal/JournalStream.h"
#include "platform/linux/journal/SystemLog.h"
#include "platform/linux/logind/LogindSleepWatch.h"
#include "platform/linux/netlink/RtnetlinkNetworkWatch.h"
#include "platform/linux/netlink/SocketOwner.h"
#include "platform/linux/systemd/ManagerEnvironment.h"
#include "platform/linux/systemd/SystemdNotifier.h"
#include "platform/posix/ChildSignalWatch.h"
#include "platform/posix/JsonDomainStore.h"
#include "platform/posix/PosixAsyncSocket.h"
#include "platform/posix/PosixIpv4Network.h"
#include "platform/posix/PosixProcessLauncher.h"
#include "platform/posix/PosixRecordFile.h"
#include "platform/posix/QtRunLoop.h"
#include "platform/posix/SignalHandlers.h"
#include "platform/posix/TerminationSignals.h"

#include <QFileInfo>
#include <QtGlobal>

#include <malloc.h>

#include <optional>

namespace pellora::platform {

namespace {

class LinuxServerPlatform final : public ServerPlatform {
public:
    LinuxServerPlatform(std::optional<rlimit> usualOpenFileLimit,
                        std::shared_ptr<const ProcessEnvironment> programEnvironment,
                        QByteArray notifySocket)
        : usualOpenFileLimit_(usualOpenFileLimit),
          programEnvironment_(std::move(programEnvironment)),
          notifySocket_(std::move(notifySocket)) {}

    QString programDirectory() const override {
        return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).path();
    }

    std::unique_ptr<Log> makeLog(const QString& programName) override {
        return std::make_unique<SystemLog>(programName);
    }

    std::unique_ptr<RunLoop> makeRunLoop() override {
        auto loop = std::make_unique<QtRunLoop>();
        // The service starts a program for every command.
        loop->startWatchingChildren();
        return loop;
    }

    std::unique_ptr<DomainStore> makeDomainStore(Log& log) override {
        return std::make_unique<JsonDomainStore>(JsonDomainStore::userConfigDirectory(), log);
    }

    std::unique_ptr<RecordFile> makeRecordFile(const QString& path) override {
        return std::make_unique<PosixRecordFile>(path);
    }

    std::unique_ptr<Ipv4Network> makeNetwork(RunLoop& runLoop) override {
        return std::make_unique<PosixIpv4Network>(runLoop);
    }

    std::unique_ptr<ProcessLauncher> makeProcessLauncher(RunLoop& runLoop) override {
        auto launcher = std::make_unique<PosixProcessLauncher>(runLoop);
        if (usualOpenFileLimit_) {
            launcher->setChildOpenFileLimit(*usualOpenFileLimit_);
        }
        return launcher;
    }

    std::shared_ptr<const ProcessEnvironment> programEnvironment() const override {
        return programEnvironment_;
    }

    std::unique_ptr<SessionEnvironment> followSessionEnvironment(Log& log) override {
        return std::make_unique<ManagerEnvironment>(sessionBusAddress().value_or(QString()), log,
                                                    programEnvironment_);
    }

    std::unique_ptr<RunOutput> makeRunOutput(RunLoop& runLoop, Log& log) override {
        return std::make_unique<JournalRunOutput>(runLoop, log, standardErrorGoesToJournal());
    }

    std::unique_ptr<AsyncSocketFactory> makeSocketFactory(RunLoop& runLoop) override {
        return std::make_unique<PosixAsyncSocketFactory>(runLoop);
    }

    std::unique_ptr<SocketOwners> makeSocketOwners() override {
        return std::make_unique<TcpSocketOwners>();
    }

    std::unique_ptr<CredentialStore> makeCredentialStore(Log& log, const QString& label) override {
        return std::make_unique<DBusSecretServiceStore>(log, label);
    }

    SessionPresence joinSession(Log& log, const QString& name) override {
        SessionPresence presence;
        auto center = DBusNotificationCenter::connectToSessionBus(log);
        if (center != nullptr) {
            presence.name = center->claimName(name);
        }
        presence.notifications = std::move(center);
        return presence;
    }

    std::unique_ptr<DesktopNotifier> makeDesktopNotifier(const SessionPresence& session, Log& log,
                                                         const QString& appName,
                                                         const QString& desktopEntry) override {
        if (session.notifications == nullptr) {
            return nullptr;
        }
        // Made by joinSession above, on the session's one connection.
        auto* const center = static_cast<DBusNotificationCenter*>(session.notifications.get());
        return std::make_unique<DBusDesktopNotifier>([center] { return center->connection(); }, log,
                                                     appName, desktopEntry);
    }

    std::unique_ptr<RunsPublisher> exportRuns(const SessionPresence& session,
                                              RunsProvider& provider, Log& log) override {
        if (session.notifications == nullptr) {
            return nullptr;
        }
        auto* const center = static_cast<DBusNotificationCenter*>(session.notifications.get());
        return std::make_unique<DBusRunsExport>(*center, provider, log);
    }

    std::unique_ptr<SleepWatch> makeSleepWatch(Log& log, const QString& who,
                                               const QString& why) override {
        return LogindSleepWatch::connectToSystemBus(log, who, why);
    }

    std::unique_ptr<NetworkWatch> makeNetworkWatch(Log& log) override {
        return RtnetlinkNetworkWatch::open(log);
    }

    std::unique_ptr<ServiceNotifier> makeServiceNotifier() override {
        return std::make_unique<SystemdNotifier>(notifySocket_);
    }

    std::unique_ptr<TerminationWatch> watchTermination(
        std::function<void(int)> onRequest) override {
        return std::make_unique<TerminationSignals>(std::move(onRequest));
    }

private:
    std::optional<rlimit> usualOpenFileLimit_;
    std::shared_ptr<const ProcessEnvironment> programEnvironment_;
    QByteArray notifySocket_;
};

}  // namespace

std::unique_ptr<ServerPlatform> ServerPlatform::prepareProcess() {
    // Before any library starts a thread, which inherits the mask: no thread is woken by the
    // end of a script or a request to stop, and each signal waits for the loop to read it.
    blockChildSignal();
    blockTerminationSignals();
    // The service goes on when whoever reads its standard error goes away.
    surviveBrokenPipes();
    // Buffers of long lines are mapped on their own, so that their memory goes back to the
    // system as soon as a line ends or its connection closes; a fixed threshold also keeps
    // malloc from raising it after the first such buffer is freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // systemd's socket for the service's reports, which the scripts do not get.
    QByteArray notifySocket = SystemdNotifier::takeSocketFromEnvironment();
    // The programs get the environment as it is now, while this thread is the only one.
    auto programEnvironment = ProcessEnvironment::ofThisProcess();
    // Qt's own event dispatcher instead of GLib's: fewer calls per wakeup of a run loop. Qt
    // reads the variable when it makes a thread's dispatcher: the main thread's with the
    // application object, the bus thread's when the notification center connects.
    qputenv("QT_NO_GLIB", "1");
    // The service's messages are English and it reads or sorts no text by the user's
    // conventions, so the C library's locale data, which it maps and reads when the application
    // object takes the locale from the environment, would only weigh on every start. The
    // programs keep the user's locale: they get the environment as it was.
    qputenv("LC_ALL", "C");
    // Many connections at once need many descriptors; scripts get the usual limit back.
    return std::make_unique<LinuxServerPlatform>(
        raiseOpenFileLimit(), std::move(programEnvironment), std::move(notifySocket));
}

}  // namespace pellora::platform
