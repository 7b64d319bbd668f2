#pragma once

// The service's runs through the interface of de.brisel.pellora.Runs.xml on the session bus,
// under the service's well-known name.

#include "platform/Lifetime.h"
#include "platform/RunsClient.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QDBusServiceWatcher;

namespace pellora::platform {

class Log;

class DBusRunsClient final : public QObject, public RunsClient {
    Q_OBJECT

public:
    // How long the service may take to answer a call.
    static constexpr std::chrono::milliseconds kAnswerTimeout{5000};

    // The client on a connection of its own to the user's session bus, or nothing, with one
    // log line, when there is none.
    static std::unique_ptr<DBusRunsClient> connectToSessionBus(Log& log,
                                                               const QString& serviceName);

    // The runs of the program that holds `serviceName` on `bus`, which must outlive the client.
    DBusRunsClient(const QDBusConnection& bus, QString serviceName);
    ~DBusRunsClient() override;

    void listRunning(ReportsHandler handler) override;
    void listRecent(int most, ReportsHandler handler) override;
    void stopRun(uint64_t id, DoneHandler handler) override;
    void runCommand(const QString& command, RunHandler handler) override;
    Subscription follow(ReportHandler started, ReportHandler ended) override;

private Q_SLOTS:
    void runStartedSignal(const QVariantMap& run);
    void runEndedSignal(const QVariantMap& run);
    void askToFollow();

private:
    struct Follower {
        int id;
        ReportHandler started;
        ReportHandler ended;
    };

    QDBusMessage callOf(const QString& method) const;
    // Sends `call`; `answered` gets the reply, or the error made a problem.
    void send(const QDBusMessage& call,
              std::function<void(const QDBusMessage* reply, const RunsProblem& problem)> answered);
    // Calls `method` with `arguments`; `handler` gets the runs of the answer.
    void listReports(const QString& method, const QVariantList& arguments, ReportsHandler handler);
    void tell(const QVariantMap& run, bool started);

    QDBusConnection bus_;
    QString service_;
    QString ownedConnectionName_;  // set when the client opened the connection itself
    std::vector<Follower> followers_;
    int nextFollowerId_ = 1;
    std::unique_ptr<QDBusServiceWatcher> serviceWatch_;  // while anyone follows
    LifetimeGuard lifetime_;
};

}  // namespace pellora::platform
