/*
 * Talks over D-Bus to the service that holds the runs: it lists them, stops one, starts one from a
 * command and passes on the signals for runs that start and end. Each request is built by callOf()
 * and goes through send(), which returns at once and hands the answer, or a RunsProblem, to a
 * callback from the event loop. Signals take another path: the first follow() subscribes to them,
 * and tell() gives each report to the followers. The subscriptions and the running callbacks share
 * one lifetime guard, which the destructor ends first.
 */
#include "platform/linux/bus/DBusRunsClient.h"

#include "platform/Log.h"
#include "platform/linux/bus/RunDictionary.h"
#include "platform/linux/bus/SessionBusAddress.h"

#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QUuid>

#include <algorithm>

namespace pellora::platform {

namespace {

// These two errors mean that nobody owns the service's name. send() reports them as an absent
// service, apart from a service that is there but failed.
const QString kServiceUnknown = QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown");
const QString kNameHasNoOwner = QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");

}  // namespace

std::unique_ptr<DBusRunsClient> DBusRunsClient::connectToSessionBus(Log& log,
                                                                    const QString& serviceName) {
    const std::optional<QString> address = sessionBusAddress();
    if (!address) {
        log.write(QStringLiteral("No session bus: the service's runs cannot be seen."));
        return nullptr;
    }
    const QString name = QStringLiteral("runs-") + QUuid::createUuid().toString();
    const QDBusConnection bus = QDBusConnection::connectToBus(*address, name);
    if (!bus.isConnected()) {
        log.write(QStringLiteral("Cannot reach the session bus at %1 (%2); the service's runs "
                                 "cannot be seen.")
                      .arg(*address, bus.lastError().message()));
        // Qt keeps a connection registered under its name even when the attempt failed, so the
        // failed one is removed by hand.
        QDBusConnection::disconnectFromBus(name);
        return nullptr;
    }
    auto client = std::make_unique<DBusRunsClient>(bus, serviceName);
    // Only a client made here owns its connection. One constructed on a caller's connection leaves
    // this empty, and its destructor does not close the bus.
    client->ownedConnectionName_ = name;
    return client;
}

DBusRunsClient::DBusRunsClient(const QDBusConnection& bus, QString serviceName)
    : bus_(bus), service_(std::move(serviceName)) {
    registerRunTypes();
}

DBusRunsClient::~DBusRunsClient() {
    // Comes first, so that a subscription ended from here on no longer touches followers_, and a
    // tell() whose handler destroyed the client sees it and stops.
    lifetime_.end();
    // serviceWatch_ also serves as the mark that follow() has connected the signals. The arguments
    // below must match those of the connects in follow(), or the slots stay connected.
    if (serviceWatch_) {
        bus_.disconnect(service_, kRunsObjectPath, kRunsInterface, QStringLiteral("RunStarted"),
                        this, SLOT(runStartedSignal(QVariantMap)));
        bus_.disconnect(service_, kRunsObjectPath, kRunsInterface, QStringLiteral("RunEnded"), this,
                        SLOT(runEndedSignal(QVariantMap)));
        serviceWatch_.reset();
    }
    if (!ownedConnectionName_.isEmpty()) {
        // QDBusConnection is a shared handle, and the connection closes only with its last copy,
        // so this member lets go of it before the name is removed.
        bus_ = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(ownedConnectionName_);
    }
}

QDBusMessage DBusRunsClient::callOf(const QString& method) const {
    return QDBusMessage::createMethodCall(service_, kRunsObjectPath, kRunsInterface, method);
}

// Calls `answered` once, later, with either a reply or a null reply and the problem. The reply
// lives only for the length of that call. The watcher is a child of the client, so once the client
// is destroyed an outstanding call is never answered.
void DBusRunsClient::send(
    const QDBusMessage& call,
    std::function<void(const QDBusMessage* reply, const RunsProblem& problem)> answered) {
    auto* watcher = new QDBusPendingCallWatcher(
        bus_.asyncCall(call, static_cast<int>(kAnswerTimeout.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [answered = std::move(answered)](QDBusPendingCallWatcher* finished) {
                // The watcher is still emitting its signal here, so its deletion is left to the
                // event loop.
                finished->deleteLater();
                const QDBusMessage reply = finished->reply();
                if (reply.type() == QDBusMessage::ReplyMessage) {
                    answered(&reply, {});
                    return;
                }
                // A timeout arrives as an error message too, under another name, so it counts as a
                // failure and not as an absent service.
                const bool absent =
                    reply.errorName() == kServiceUnknown || reply.errorName() == kNameHasNoOwner;
                answered(nullptr, {absent, reply.errorMessage()});
            });
}

void DBusRunsClient::listReports(const QString& method, const QVariantList& arguments,
                                 ReportsHandler handler) {
    QDBusMessage call = callOf(method);
    call.setArguments(arguments);
    send(call,
         [handler = std::move(handler)](const QDBusMessage* reply, const RunsProblem& problem) {
             // A reply that does not carry exactly one argument is reported like a failed call,
             // with no reports and its own text, so the handler can tell it from a list.
             if (reply == nullptr || reply->arguments().size() != 1) {
                 handler(std::nullopt, reply == nullptr
                                           ? problem
                                           : RunsProblem{false, QStringLiteral("The service's "
                                                                               "answer has no "
                                                                               "runs.")});
                 return;
             }
             handler(reportsOf(qdbus_cast<QList<QVariantMap>>(reply->arguments().at(0))), {});
         });
}

void DBusRunsClient::listRunning(ReportsHandler handler) {
    listReports(QStringLiteral("ListRunning"), {}, std::move(handler));
}

void DBusRunsClient::listRecent(int most, ReportsHandler handler) {
    // A negative `most` becomes 0; cast directly, -1 would ask for 4294967295 runs.
    listReports(QStringLiteral("ListRecent"), {static_cast<uint>(std::max(most, 0))},
                std::move(handler));
}

void DBusRunsClient::stopRun(uint64_t id, DoneHandler handler) {
    QDBusMessage call = callOf(QStringLiteral("Stop"));
    // QtDBus marshals qulonglong as the 64-bit D-Bus type, but has no mapping for unsigned long,
    // which is what uint64_t is on 64-bit Linux.
    call << QVariant::fromValue<qulonglong>(id);
    send(call,
         [handler = std::move(handler)](const QDBusMessage* reply, const RunsProblem& problem) {
             // Here an empty optional means success, the reverse of a ReportsHandler, where it
             // means failure.
             handler(reply == nullptr ? std::optional<RunsProblem>(problem) : std::nullopt);
         });
}

void DBusRunsClient::runCommand(const QString& command, RunHandler handler) {
    QDBusMessage call = callOf(QStringLiteral("Run"));
    call << command;
    send(call,
         [handler = std::move(handler)](const QDBusMessage* reply, const RunsProblem& problem) {
             // 0 stands for no run: a failed call, a wrong number of arguments or a value that is
             // not a number all end up as 0. A reply of 7 gives the handler 7 and an empty
             // problem; a reply of 0 gives it 0 and the text below.
             const uint64_t id = reply != nullptr && reply->arguments().size() == 1
                                     ? reply->arguments().at(0).toULongLong()
                                     : 0;
             handler(id, reply == nullptr || id != 0
                             ? problem
                             : RunsProblem{false, QStringLiteral("The service named no run.")});
         });
}

Subscription DBusRunsClient::follow(ReportHandler started, ReportHandler ended) {
    // Once anyone follows, the client follows for the rest of its life: a service started again
    // is asked anew, and followers who come later need no new question.
    if (!serviceWatch_) {
        // The signals are connected before the service is asked to follow, so that none sent right
        // after it agrees is missed.
        bus_.connect(service_, kRunsObjectPath, kRunsInterface, QStringLiteral("RunStarted"), this,
                     SLOT(runStartedSignal(QVariantMap)));
        bus_.connect(service_, kRunsObjectPath, kRunsInterface, QStringLiteral("RunEnded"), this,
                     SLOT(runEndedSignal(QVariantMap)));
        // A service started again follows nobody: it is asked anew.
        serviceWatch_ = std::make_unique<QDBusServiceWatcher>(
            service_, bus_, QDBusServiceWatcher::WatchForRegistration);
        connect(serviceWatch_.get(), &QDBusServiceWatcher::serviceRegistered, this,
                &DBusRunsClient::askToFollow);
        askToFollow();
    }
    // Ids only count up and are not reused, so ending an old subscription cannot remove a later
    // follower.
    const int id = nextFollowerId_++;
    followers_.push_back(Follower{id, std::move(started), std::move(ended)});
    return Subscription(lifetime_.guard([this, id] {
        std::erase_if(followers_, [id](const Follower& follower) { return follower.id == id; });
    }));
}

// Runs at the first follow() and again whenever the service's name gains an owner. The answer is
// ignored, so a follower is not told when the request fails.
void DBusRunsClient::askToFollow() {
    // A service that is not there yet is asked when it comes.
    send(callOf(QStringLiteral("Follow")), [](const QDBusMessage*, const RunsProblem&) {});
}

void DBusRunsClient::runStartedSignal(const QVariantMap& run) {
    tell(run, true);
}

void DBusRunsClient::runEndedSignal(const QVariantMap& run) {
    tell(run, false);
}

void DBusRunsClient::tell(const QVariantMap& run, bool started) {
    const RunReport report = reportOf(run);
    // A handler may end followings or destroy the client: each follower of now that is still
    // there is told, by a copy of its handler.
    const LifetimeToken lifetime = lifetime_.token();
    // Ids are collected first because a handler may change followers_ and invalidate iterators.
    // With followers 1, 2 and 3, if the handler of 1 ends 2 and adds 4, this report still reaches
    // 3, but neither 2 nor 4.
    std::vector<int> ids;
    for (const Follower& follower : followers_) {
        ids.push_back(follower.id);
    }
    for (const int id : ids) {
        // Checked before followers_ is touched, since the previous handler may have destroyed the
        // client and its members with it.
        if (lifetime.ended()) {
            return;
        }
        const auto found =
            std::find_if(followers_.begin(), followers_.end(),
                         [id](const Follower& follower) { return follower.id == id; });
        if (found != followers_.end()) {
            // Without the copy, a handler that ends its own subscription would destroy the
            // function while it runs.
            const ReportHandler handler = started ? found->started : found->ended;
            // A follower may pass an empty handler for the kind of event it does not care about.
            if (handler) {
                handler(report);
            }
        }
    }
}

}  // namespace pellora::platform
