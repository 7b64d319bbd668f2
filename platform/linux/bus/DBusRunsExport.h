#pragma once

// The runs of the service on the D-Bus session bus: the interface of de.brisel.pellora.Runs.xml
// at kRunsObjectPath, on the connection of the service's notification center (which holds the
// service's well-known name), exported again whenever that center connects anew.
//
// Only the service's own user is served: every call's sender is looked up with the bus
// (GetConnectionUnixUser) and a sender of another user gets AccessDenied. Calls are handled a
// few per pass of the event loop, listings asked for more than once in a pass share one
// answer, and beyond kMostWaitingCalls waiting a call is answered LimitsExceeded at once, so
// that a flood of calls never holds up the rest of the service. The signals go only to the
// connections that follow the runs, each as a signal addressed to it.

#include "platform/Lifetime.h"
#include "platform/RunsProvider.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <deque>
#include <memory>

class QDBusServiceWatcher;

namespace pellora::platform {

class DBusNotificationCenter;
class Log;

class DBusRunsExport final : public QObject, protected QDBusContext, public RunsPublisher {
    Q_OBJECT

public:
    // Calls handled per pass of the event loop.
    static constexpr int kCallsPerPass = 8;
    // Calls that may wait for their turn.
    static constexpr qsizetype kMostWaitingCalls = 256;
    // Connections that may follow the runs at once.
    static constexpr qsizetype kMostFollowers = 64;
    // The most runs ListRecent answers.
    static constexpr uint kMostRecent = 500;

    // `center`, `provider` and `log` outlive the export.
    DBusRunsExport(DBusNotificationCenter& center, RunsProvider& provider, Log& log);
    ~DBusRunsExport() override;

    void runStarted(const RunReport& run) override;
    void runEnded(const RunReport& run) override;

    // The interface's methods, called by its adaptor; each answers later, from a pass.
public Q_SLOTS:
    QList<QVariantMap> ListRunning();
    QList<QVariantMap> ListRecent(uint most);
    void Stop(qulonglong id);
    qulonglong Run(const QString& command);
    void Follow();
    void Unfollow();

private Q_SLOTS:
    void attachToBus();
    void handleWaiting();
    void followerLeft(const QString& name);

private:
    enum class Request { ListRunning, ListRecent, Stop, Run, Follow, Unfollow };
    struct Call {
        Request request;
        QDBusMessage message;
        quint64 number = 0;  // how many for ListRecent, which run for Stop
        QString command;     // for Run
    };
    // What a pass has answered already: the listings it made.
    struct PassAnswers;

    void wait(Call call);
    void handle(const Call& call, PassAnswers& answers);
    // False, after the refusal is sent, for a sender of another user or one that cannot be
    // told.
    bool admit(const QDBusMessage& message);
    void tellFollowers(const QString& signal, const RunReport& run);

    DBusNotificationCenter& center_;
    RunsProvider& provider_;
    Log& log_;
    QDBusConnection bus_;
    bool exported_ = false;
    std::deque<Call> waiting_;
    QTimer pass_;
    long long refusedForLoad_ = 0;  // since the last line about it
    // Unique bus names are never reused while the bus runs, so the answer stays valid.
    QHash<QString, bool> ownUserBySender_;
    QStringList followers_;
    std::unique_ptr<QDBusServiceWatcher> followerWatch_;
    LifetimeGuard lifetime_;
};

}  // namespace pellora::platform
