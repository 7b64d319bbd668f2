#pragma once

// In-memory stand-ins for the platform facilities, recording what the logic did.

#include "platform/CredentialStore.h"
#include "platform/DesktopNotifier.h"
#include "platform/DomainStore.h"
#include "platform/HostAddresses.h"
#include "platform/Lifetime.h"
#include "platform/Log.h"
#include "platform/NameWatch.h"
#include "platform/NotificationCenter.h"
#include "platform/ProcessEnvironment.h"
#include "platform/ProcessLauncher.h"
#include "platform/RunOutput.h"
#include "platform/RunsClient.h"
#include "platform/SessionEnvironment.h"

#include <QByteArray>
#include <QHash>
#include <QStringList>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace pellora::testing {

class RecordingLog final : public platform::Log {
public:
    struct Entry {
        QString text;
        platform::LogPriority priority = platform::LogPriority::Notice;
        std::map<QByteArray, QByteArray> fields;
    };

    void write(const QString& text) override {
        writeEntry(text, platform::LogPriority::Notice, {});
    }
    void writeEntry(const QString& text, platform::LogPriority priority,
                    std::initializer_list<platform::LogField> fields) override;
    bool keepsFields() const override { return keepFields; }
    // The lines written since the last call.
    QStringList take();
    QStringList lines;
    bool keepFields = true;      // as the journal does
    std::vector<Entry> entries;  // every line, with its priority and fields
};

class RecordingNotificationCenter final : public platform::NotificationCenter {
public:
    platform::Subscription addObserver(const QString& senderObject,
                                       platform::NotificationHandler handler) override;
    void post(const platform::Notification& notification) override;
    // Posts are recorded at once, and observers are in place when added: nothing is pending.
    bool flush(std::chrono::milliseconds) override { return true; }

    // Delivers a notification from another process to the observers of its sender.
    void deliver(const platform::Notification& notification);
    // The "Message" words of what was posted, in order.
    QStringList postedMessages() const;
    QStringList takePostedMessages();

    std::vector<platform::Notification> posted;
    std::vector<std::pair<QString, platform::NotificationHandler>> observers;

private:
    std::vector<int> observerIds_;  // beside `observers`, one for each
    int nextObserverId_ = 1;
    platform::LifetimeGuard lifetime_;
};

// Tells watchers what the test says about each name; nothing until it says.
class FakeNameWatch final : public platform::NameWatch {
public:
    platform::Subscription watchName(const QString& name, Handler handler) override;
    // The bus's word: `name` is held (or not) from now on.
    void setHeld(const QString& name, bool held);
    int watcherCount() const { return static_cast<int>(watchers_.size()); }

private:
    struct Watcher {
        int id;
        QString name;
        Handler handler;
    };
    std::vector<Watcher> watchers_;
    int nextId_ = 1;
    platform::LifetimeGuard lifetime_;
};

// This computer's addresses, as the test lists them; loopback is always one.
class FakeHostAddresses final : public platform::HostAddresses {
public:
    bool isOwnAddress(const QString& address) override {
        return address.startsWith(QStringLiteral("127.")) || own.contains(address);
    }
    QStringList own;
};

class MemoryDomainStore final : public platform::DomainStore {
public:
    std::optional<QVariantMap> persistentDomain(const QString& name) override;
    platform::Status removePersistentDomain(const QString& name) override;
    platform::Status setPersistentDomain(const QString& name, const QVariantMap& domain) override;
    QString locationOf(const QString& name) const override {
        return QStringLiteral("/home/test/.config/") + name + QStringLiteral(".json");
    }

    std::map<QString, QVariantMap> domains;
    std::optional<QString> failWritesWith;  // when set, writes and removals fail
    int writeCount = 0;
};

class MemoryCredentialStore final : public platform::CredentialStore {
public:
    std::optional<QString> readSecret(const QString& service, const QString& account) override;
    platform::Status writeSecret(const QString& service, const QString& account,
                                 const QString& secret) override;

    std::map<std::pair<QString, QString>, QString> entries;
    std::optional<QString> failWritesWith;
    int readCount = 0;
};

// The session's environment as a test sets it: what `environment` holds when a program starts.
class SettableSessionEnvironment final : public platform::SessionEnvironment {
public:
    explicit SettableSessionEnvironment(const QByteArrayList& entries = {});
    std::shared_ptr<const platform::ProcessEnvironment> current() override { return environment; }

    std::shared_ptr<const platform::ProcessEnvironment> environment;
};

// Hands out a destination for each run's output (the null device) when it keeps names, and
// records the names asked for; otherwise every run writes where this process writes. A run's
// first part is what `firstParts` holds under its name, taken once.
class RecordingRunOutput final : public platform::RunOutput {
public:
    platform::OutputDestination openFor(QByteArrayView name) override;
    bool keepsNames() const override { return keepNames; }
    QByteArray takeFirstPart(QByteArrayView name) override {
        return firstParts.take(name.toByteArray());
    }
    void handOver() override { ++handedOver; }

    QByteArrayList names;
    QHash<QByteArray, QByteArray> firstParts;
    bool keepNames = false;
    bool refuse = false;  // when set, no destination can be had now
    int handedOver = 0;
};

// Records every launch and starts nothing; each started run ends when the test calls its handler.
class RecordingLauncher final : public platform::ProcessLauncher {
public:
    struct Launch {
        QString program;
        QStringList arguments;
        std::shared_ptr<const platform::ProcessEnvironment> environment;
        bool ownOutput = true;  // the run writes where this process writes
    };

    // The first program started is process 1001, the next 1002, and so on.
    platform::LaunchOutcome launch(const platform::LaunchRequest& request,
                                   platform::ProcessEndHandler onEnd) override;
    // Records the signal; a process that was never started, or has ended, is refused.
    platform::Status signalGroup(platform::ProcessId processId, int signal) override;
    void releaseRunning() override {}
    // Ends the started process `processId` as `end` says, once.
    void end(platform::ProcessId processId, const platform::ProcessEnd& end);

    struct Signal {
        platform::ProcessId processId = 0;
        int signal = 0;
    };
    std::vector<Signal> signalsSent;
    std::map<platform::ProcessId, platform::ProcessEndHandler> runningByProcess;

    std::vector<Launch> launches;
    std::vector<platform::ProcessEndHandler> endHandlers;  // of the launches that started
    std::optional<QString> failWith;                       // when set, every launch fails
};

// A desktop with one notice standing for each kind, as a notification server keeps them.
class RecordingDesktopNotifier final : public platform::DesktopNotifier {
public:
    struct Call {
        bool shown = false;  // false: withdrawn
        QString kind;
        platform::DesktopNotice notice;  // for a notice shown
    };

    void show(const QString& kind, const platform::DesktopNotice& notice) override;
    void withdraw(const QString& kind) override;
    void setActionHandler(ActionHandler handler) override { actionHandler = std::move(handler); }
    // The calls made since the last time.
    std::vector<Call> take();
    // What the desktop shows now, by kind.
    std::map<QString, platform::DesktopNotice> standing;
    std::vector<Call> calls;
    ActionHandler actionHandler;
};

// The service's runs as the test sets them; every call is answered at once from them, and the
// test tells the followers of runs that start and end.
class FakeRunsClient final : public platform::RunsClient {
public:
    void listRunning(ReportsHandler handler) override;
    void listRecent(int most, ReportsHandler handler) override;
    void stopRun(uint64_t id, DoneHandler handler) override;
    void runCommand(const QString& command, RunHandler handler) override;
    platform::Subscription follow(ReportHandler started, ReportHandler ended) override;

    // Tells the followers, and keeps the lists as the service would.
    void start(const platform::RunReport& run);
    void end(const platform::RunReport& run);
    int followerCount() const { return static_cast<int>(followers_.size()); }

    bool serviceRunning = true;  // when not, every call finds nobody holding the name
    platform::RunReports running;
    platform::RunReports recent;  // oldest first
    std::vector<uint64_t> stopsAsked;
    QStringList commandsAsked;
    std::optional<QString> refuseWith;  // a refusal of every stop and run
    uint64_t nextId = 100;

private:
    struct Follower {
        int id;
        ReportHandler started;
        ReportHandler ended;
    };
    std::vector<Follower> followers_;
    int nextFollowerId_ = 1;
    platform::LifetimeGuard lifetime_;
};

}  // namespace pellora::testing
