/*
 * Asks polkit over the system bus whether this process may perform an action, and reduces the
 * answer to authorized, not authorized or unavailable with a text for the person. A check first
 * makes sure of the bus and of the process's start time, then sends one asynchronous call and
 * returns. The completion runs later from the event loop on every path, so a caller never sees it
 * run inside its own call. The structures and stream operators at the top define how the question
 * and the answer are laid out on D-Bus.
 */
#include "platform/linux/polkit/PolkitAuthority.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>

#include <unistd.h>

namespace pellora::platform {

namespace {

const QString kPolkitService = QStringLiteral("org.freedesktop.PolicyKit1");
const QString kAuthorityPath = QStringLiteral("/org/freedesktop/PolicyKit1/Authority");
const QString kAuthorityInterface = QStringLiteral("org.freedesktop.PolicyKit1.Authority");
// The bit in the call's flags that lets polkit put up a password dialog; with flags 0 it answers
// from its rules alone.
constexpr uint32_t kAllowUserInteraction = 1;

// (sa{sv}): the kind of subject and what identifies it.
struct PolkitSubject {
    QString kind;
    QVariantMap details;
};

// (bba{ss}): authorized, a challenge would be needed, further details.
struct PolkitResult {
    bool authorized = false;
    bool challenge = false;
    QMap<QString, QString> details;
};

}  // namespace

}  // namespace pellora::platform

// The macro has to stand at global scope and before the first use of the types in a QVariant or a
// registration, which is why the namespace is closed above and opened again below.
Q_DECLARE_METATYPE(pellora::platform::PolkitSubject)
Q_DECLARE_METATYPE(pellora::platform::PolkitResult)

namespace pellora::platform {

namespace {

// The order of the fields between begin and end is the D-Bus signature itself: a string, then a
// map of variants. Swapping them would send a structure polkit does not accept.
QDBusArgument& operator<<(QDBusArgument& argument, const PolkitSubject& subject) {
    argument.beginStructure();
    argument << subject.kind << subject.details;
    argument.endStructure();
    return argument;
}

// Subjects are only sent, but registering a type with Qt D-Bus takes both directions.
const QDBusArgument& operator>>(const QDBusArgument& argument, PolkitSubject& subject) {
    argument.beginStructure();
    argument >> subject.kind >> subject.details;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const PolkitResult& result) {
    argument.beginStructure();
    argument << result.authorized << result.challenge << result.details;
    argument.endStructure();
    return argument;
}

// Reads in wire order. The two booleans have the same type, so exchanging them would still
// demarshal and would silently turn a challenge into an authorization.
const QDBusArgument& operator>>(const QDBusArgument& argument, PolkitResult& result) {
    argument.beginStructure();
    argument >> result.authorized >> result.challenge >> result.details;
    argument.endStructure();
    return argument;
}

// Gives the free functions here a translation, since they have no tr of a QObject class to call.
QString tr(const char* text) {
    return QCoreApplication::translate("PolkitAuthority", text);
}

AuthorizationResult unavailable(QString problem) {
    return {AuthorizationResult::Outcome::Unavailable, std::move(problem)};
}

AuthorizationResult noAgent() {
    return unavailable(
        tr("No authentication agent is running, so polkit cannot ask for an administrator's "
           "password. Start your desktop's polkit authentication agent, or run pkttyagent in a "
           "terminal, then click the lock again."));
}

// Goes from the narrowest case to the widest. An unregistered action arrives under polkit's
// general Failed name and is told apart only by its message, so it must be tested before the
// prefix, which matches that name too. Errors from outside polkit, such as a missing service or a
// call that timed out, fall through to the last text.
AuthorizationResult fromError(const QDBusError& error, const QString& action) {
    const QString name = error.name();
    if (name == QLatin1String("org.freedesktop.PolicyKit1.Error.Failed") &&
        error.message().contains(QLatin1String("not registered"))) {
        return unavailable(tr("The administrator lock is not installed on this computer: "
                              "polkit does not know the action %1.")
                               .arg(action));
    }
    if (name.startsWith(QLatin1String("org.freedesktop.PolicyKit1.Error."))) {
        return unavailable(tr("polkit could not answer: %1").arg(error.message()));
    }
    return unavailable(tr("The system's authorization service (polkit) cannot be reached: %1")
                           .arg(error.message()));
}

}  // namespace

PolkitAuthority::PolkitAuthority(QDBusConnection systemBus, std::chrono::milliseconds timeout)
    : bus_(std::move(systemBus)), timeout_(timeout) {
    // Without these registrations Qt cannot marshal the subject and the details or read the
    // result, so they must be done before the first call. Repeating them for another object does
    // no harm.
    qDBusRegisterMetaType<PolkitSubject>();
    qDBusRegisterMetaType<PolkitResult>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
}

std::optional<uint64_t> PolkitAuthority::processStartTime(int64_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray line = stat.readAll();
    // The command name in field 2 may hold spaces and parentheses: count from its end.
    const qsizetype commandEnd = line.lastIndexOf(')');
    if (commandEnd < 0) {
        return std::nullopt;
    }
    // For "42 (a) b) S 1 ..." the last parenthesis ends the name, and the rest is " S 1 ...".
    // Simplifying drops the leading space and the final newline, without which fields[0] would be
    // empty and each index off by one.
    const QList<QByteArray> fields = line.mid(commandEnd + 1).simplified().split(' ');
    // fields[0] is field 3 (the state), so field 22 is fields[19].
    if (fields.size() < 20) {
        return std::nullopt;
    }
    bool ok = false;
    const qulonglong startTime = fields.at(19).toULongLong(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return startTime;
}

void PolkitAuthority::checkAuthorization(const QString& action, bool allowUserInteraction,
                                         Completion completion) {
    // Early failures are queued so that they arrive like a real answer, after this method has
    // returned. With this object as the context, a queued result is dropped if the object is
    // destroyed first.
    const auto finishLater = [this, completion](AuthorizationResult result) {
        QMetaObject::invokeMethod(
            this, [completion, result] { completion(result); }, Qt::QueuedConnection);
    };
    if (!bus_.isConnected()) {
        finishLater(unavailable(tr("The system bus cannot be reached, so the administrator lock "
                                   "cannot ask polkit: %1")
                                    .arg(bus_.lastError().message())));
        return;
    }
    const pid_t pid = ::getpid();
    const std::optional<uint64_t> startTime = processStartTime(pid);
    if (!startTime) {
        finishLater(unavailable(tr("The start time of this program cannot be read from /proc.")));
        return;
    }
    // A pid can be reused after a process ends; the start time pins it to this very process. The
    // casts matter, because the C++ type in each variant decides its D-Bus type: unsigned 32 bits
    // for the pid, unsigned 64 for the start time, signed 32 for the uid.
    PolkitSubject subject{
        QStringLiteral("unix-process"),
        {
            {QStringLiteral("pid"), QVariant::fromValue(static_cast<quint32>(pid))},
            {QStringLiteral("start-time"), QVariant::fromValue(static_cast<quint64>(*startTime))},
            {QStringLiteral("uid"), QVariant::fromValue(static_cast<qint32>(::getuid()))},
        }};
    QDBusMessage call = QDBusMessage::createMethodCall(
        kPolkitService, kAuthorityPath, kAuthorityInterface, QStringLiteral("CheckAuthorization"));
    call << QVariant::fromValue(subject) << action << QVariant::fromValue(QMap<QString, QString>())
         << static_cast<quint32>(allowUserInteraction ? kAllowUserInteraction : 0) << QString();
    // The call must not block, since a person may be typing a password for minutes. The watcher is
    // a child of this object, so destroying the object also ends the wait and the completion is
    // then not called.
    auto* watcher =
        new QDBusPendingCallWatcher(bus_.asyncCall(call, static_cast<int>(timeout_.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [watcher, action, allowUserInteraction, completion](QDBusPendingCallWatcher*) {
                // The watcher is still emitting its signal here, so it may only be deleted once
                // control is back in the event loop.
                watcher->deleteLater();
                const QDBusPendingReply<PolkitResult> reply = *watcher;
                // Besides errors from the bus, this also catches a reply whose signature is not
                // that of PolkitResult.
                if (reply.isError()) {
                    completion(fromError(reply.error(), action));
                    return;
                }
                // A challenge without authorization has two readings: with interaction allowed it
                // means no agent, and without it a plain refusal, as a dialog was never permitted.
                // Neither flag set is a refusal in both cases.
                const PolkitResult result = reply.value();
                if (result.authorized) {
                    completion({AuthorizationResult::Outcome::Authorized, QString()});
                } else if (result.challenge && allowUserInteraction) {
                    // Allowed to ask, polkit would have authenticated the person through an
                    // agent; a challenge left over means that no agent was there to ask.
                    completion(noAgent());
                } else {
                    completion({AuthorizationResult::Outcome::NotAuthorized, QString()});
                }
            });
}

}  // namespace pellora::platform
