/*
 * Implements the platform interfaces in memory, so that a test can script their results and
 * inspect what was asked of them. Public fields serve both ends: some choose the outcome, such as
 * failWritesWith or serviceRunning, and others record calls. Classes with observers store each
 * handler under a private id and return a Subscription that removes it by that id, with lifetime_
 * guarding the removal. Handlers are called synchronously, and where several are told, the loop
 * walks a copy of the list.
 */
#include "tests/support/Fakes.h"

#include <QFile>

#include <fcntl.h>

#include <algorithm>

namespace pellora::testing {

void RecordingLog::writeEntry(const QString& text, platform::LogPriority priority,
                              std::initializer_list<platform::LogField> fields) {
    // Each text goes to both lists, but take() empties only `lines`; `entries` keeps the full
    // history.
    lines.append(text);
    Entry entry{text, priority, {}};
    for (const platform::LogField& field : fields) {
        // A field with an empty value is left out, so a test finds no key for it.
        if (!field.value.isEmpty()) {
            entry.fields[field.name.toByteArray()] = field.value;
        }
    }
    entries.push_back(std::move(entry));
}

QStringList RecordingLog::take() {
    QStringList taken;
    taken.swap(lines);
    return taken;
}

platform::Subscription RecordingNotificationCenter::addObserver(
    const QString& senderObject, platform::NotificationHandler handler) {
    observers.emplace_back(senderObject, std::move(handler));
    const int id = nextObserverId_++;
    observerIds_.push_back(id);
    return platform::Subscription(lifetime_.guard([this, id] {
        // The position is looked up at removal because it shifts: with ids 1, 2 and 3, ending 1
        // moves 3 from index 2 to index 1.
        const auto found = std::find(observerIds_.begin(), observerIds_.end(), id);
        const auto index = found - observerIds_.begin();
        // `observers` is public and may have been shortened from outside, so the index is checked
        // against its size too.
        if (found != observerIds_.end() && index < static_cast<std::ptrdiff_t>(observers.size())) {
            observers.erase(observers.begin() + index);
            observerIds_.erase(found);
        }
    }));
}

void RecordingNotificationCenter::post(const platform::Notification& notification) {
    posted.push_back(notification);
}

void RecordingNotificationCenter::deliver(const platform::Notification& notification) {
    // A handler may end observations: deliver by copies.
    const auto current = observers;
    // An observer ended by an earlier handler in this loop still gets this notification, as the
    // copy holds it.
    for (const auto& [sender, handler] : current) {
        if (sender == notification.object) {
            handler(notification);
        }
    }
}

QStringList RecordingNotificationCenter::postedMessages() const {
    QStringList messages;
    for (const auto& notification : posted) {
        messages.append(notification.userInfo.value(QStringLiteral("Message")));
    }
    return messages;
}

QStringList RecordingNotificationCenter::takePostedMessages() {
    QStringList messages = postedMessages();
    posted.clear();
    return messages;
}

std::optional<QVariantMap> MemoryDomainStore::persistentDomain(const QString& name) {
    const auto it = domains.find(name);
    if (it == domains.end()) {
        return std::nullopt;
    }
    return it->second;
}

platform::Status MemoryDomainStore::removePersistentDomain(const QString& name) {
    // A set failure comes before any change, so the stored domains stay as they were. Removals do
    // not add to writeCount, and removing an unknown name succeeds.
    if (failWritesWith) {
        return platform::Status::failure(*failWritesWith);
    }
    domains.erase(name);
    return platform::Status::success();
}

platform::Status MemoryDomainStore::setPersistentDomain(const QString& name,
                                                        const QVariantMap& domain) {
    if (failWritesWith) {
        return platform::Status::failure(*failWritesWith);
    }
    ++writeCount;
    domains[name] = domain;
    return platform::Status::success();
}

std::optional<QString> MemoryCredentialStore::readSecret(const QString& service,
                                                         const QString& account) {
    // Lookups that find nothing count as well.
    ++readCount;
    const auto it = entries.find({service, account});
    if (it == entries.end()) {
        return std::nullopt;
    }
    return it->second;
}

platform::Status MemoryCredentialStore::writeSecret(const QString& service, const QString& account,
                                                    const QString& secret) {
    if (failWritesWith) {
        return platform::Status::failure(*failWritesWith);
    }
    entries[{service, account}] = secret;
    return platform::Status::success();
}

platform::Subscription FakeNameWatch::watchName(const QString& name, Handler handler) {
    const int id = nextId_++;
    watchers_.push_back({id, name, std::move(handler)});
    // Removal goes by id, so two watchers of the same name end independently.
    return platform::Subscription(lifetime_.guard(
        [this, id] { std::erase_if(watchers_, [id](const Watcher& w) { return w.id == id; }); }));
}

void FakeNameWatch::setHeld(const QString& name, bool held) {
    // A copy: a handler may end its own subscription.
    const std::vector<Watcher> watchers = watchers_;
    // The state itself is not stored: a watcher added after this call hears only of later changes.
    for (const Watcher& watcher : watchers) {
        if (watcher.name == name) {
            watcher.handler(held);
        }
    }
}

platform::OutputDestination RecordingRunOutput::openFor(QByteArrayView name) {
    // The name is recorded before the checks, so `names` also lists requests that got no
    // destination.
    names.append(name.toByteArray());
    if (!keepNames || refuse) {
        return {};
    }
    return platform::OutputDestination(::open("/dev/null", O_WRONLY | O_CLOEXEC));
}

SettableSessionEnvironment::SettableSessionEnvironment(const QByteArrayList& entries)
    : environment(platform::ProcessEnvironment::fromEntries(entries)) {}

platform::LaunchOutcome RecordingLauncher::launch(const platform::LaunchRequest& request,
                                                  platform::ProcessEndHandler onEnd) {
    // A negative output descriptor means the run has no destination of its own, which sets
    // ownOutput.
    Launch launch{QFile::decodeName(request.program.toByteArray()),
                  {},
                  request.environment,
                  request.output < 0};
    for (const QByteArrayView argument : request.arguments) {
        launch.arguments.append(QFile::decodeName(argument.toByteArray()));
    }
    launches.push_back(std::move(launch));
    // A failed launch is still listed in `launches` but gets no process id and no end handler, so
    // positions in `launches` and `endHandlers` can differ.
    if (failWith) {
        return platform::Status::failure(*failWith);
    }
    // The handler is copied here and moved into the map below. The id comes from the size after
    // this push, so the first start gives 1000 + 1 = 1001, and ending a run does not free its
    // number.
    endHandlers.push_back(onEnd);
    const platform::ProcessId processId =
        1000 + static_cast<platform::ProcessId>(endHandlers.size());
    runningByProcess.emplace(processId, std::move(onEnd));
    return platform::LaunchOutcome::started(processId);
}

platform::Status RecordingLauncher::signalGroup(platform::ProcessId processId, int signal) {
    // A refused signal is not added to signalsSent.
    if (runningByProcess.find(processId) == runningByProcess.end()) {
        return platform::Status::failure(QStringLiteral("no such process"));
    }
    signalsSent.push_back({processId, signal});
    return platform::Status::success();
}

void RecordingLauncher::end(platform::ProcessId processId, const platform::ProcessEnd& end) {
    const auto found = runningByProcess.find(processId);
    if (found == runningByProcess.end()) {
        return;
    }
    const platform::ProcessEndHandler onEnd = std::move(found->second);
    // The entry goes before the handler runs, so a handler that signals this process is refused,
    // and one that launches another can change the map freely.
    runningByProcess.erase(found);
    if (onEnd) {
        onEnd(end);
    }
}

void RecordingDesktopNotifier::show(const QString& kind, const platform::DesktopNotice& notice) {
    calls.push_back({true, kind, notice});
    // A second notice of the same kind replaces the first here, while `calls` keeps both.
    standing[kind] = notice;
}

void RecordingDesktopNotifier::withdraw(const QString& kind) {
    calls.push_back({false, kind, {}});
    standing.erase(kind);
}

std::vector<RecordingDesktopNotifier::Call> RecordingDesktopNotifier::take() {
    return std::exchange(calls, {});
}

namespace {

// The leading true marks an absent service; refusals by a present service carry false.
const platform::RunsProblem kNobodyHoldsTheName{true, QStringLiteral("nobody holds the name")};

}  // namespace

void FakeRunsClient::listRunning(ReportsHandler handler) {
    if (!serviceRunning) {
        handler(std::nullopt, kNobodyHoldsTheName);
        return;
    }
    handler(running, {});
}

void FakeRunsClient::listRecent(int most, ReportsHandler handler) {
    if (!serviceRunning) {
        handler(std::nullopt, kNobodyHoldsTheName);
        return;
    }
    // A negative `most` counts as 0 and a large one is capped. With five recent runs, 2 gives the
    // last two, still oldest first, and 9 gives all five.
    const auto count = std::min(recent.size(), static_cast<size_t>(std::max(most, 0)));
    handler(platform::RunReports(recent.end() - static_cast<std::ptrdiff_t>(count), recent.end()),
            {});
}

void FakeRunsClient::stopRun(uint64_t id, DoneHandler handler) {
    // Requests are recorded before the outcome is chosen, so refused ones appear too. An absent
    // service takes precedence over refuseWith.
    stopsAsked.push_back(id);
    if (!serviceRunning) {
        handler(kNobodyHoldsTheName);
    } else if (refuseWith) {
        handler(platform::RunsProblem{false, *refuseWith});
    } else {
        handler(std::nullopt);
    }
}

void FakeRunsClient::runCommand(const QString& command, RunHandler handler) {
    commandsAsked.append(command);
    if (!serviceRunning) {
        handler(0, kNobodyHoldsTheName);
    } else if (refuseWith) {
        handler(0, {false, *refuseWith});
    } else {
        // Only an accepted command uses up an id: 100, then 101. The run is not added to
        // `running`; the test does that with start().
        handler(nextId++, {});
    }
}

platform::Subscription FakeRunsClient::follow(ReportHandler started, ReportHandler ended) {
    const int id = nextFollowerId_++;
    followers_.push_back(Follower{id, std::move(started), std::move(ended)});
    return platform::Subscription(lifetime_.guard([this, id] {
        std::erase_if(followers_, [id](const Follower& follower) { return follower.id == id; });
    }));
}

void FakeRunsClient::start(const platform::RunReport& run) {
    // The list changes before followers are told, so one that calls listRunning() from its handler
    // already sees the run.
    running.push_back(run);
    // The copy lets a handler end or add subscriptions during the loop; followers without this
    // handler are skipped.
    for (const Follower& follower : std::vector<Follower>(followers_)) {
        if (follower.started) {
            follower.started(run);
        }
    }
}

void FakeRunsClient::end(const platform::RunReport& run) {
    // The match is by id, so `run` may differ from the started report in its other fields. It
    // joins `recent` even when no running entry matched.
    std::erase_if(running, [&run](const platform::RunReport& going) { return going.id == run.id; });
    recent.push_back(run);
    for (const Follower& follower : std::vector<Follower>(followers_)) {
        if (follower.ended) {
            follower.ended(run);
        }
    }
}

}  // namespace pellora::testing
