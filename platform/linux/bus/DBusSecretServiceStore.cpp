/*
 * Reads and writes a text secret in the desktop's Secret Service, over a session bus connection
 * that belongs to the store alone. Both readSecret and writeSecret first have connectToBus provide
 * the connection, then create a BoundedCalls, open a session and make their calls one after
 * another under a single deadline; the session is closed when the BoundedCalls goes out of scope.
 * A failed read is noted in readProblems_ and yields nothing, while a failed write comes back as a
 * Status with the reason. Neither one unlocks a keyring or shows a prompt.
 */
#include "platform/linux/bus/DBusSecretServiceStore.h"

#include "platform/Log.h"
#include "platform/linux/bus/SessionBusAddress.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QUuid>

namespace pellora::platform::secretservice {

// A secret as the Secret Service API carries it: (oayays).
struct Secret {
    // The session the value is handed over in; it must be one that is open on the same connection.
    QDBusObjectPath session;
    // Left empty when writing, since a plain session has no encryption parameters.
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

// The order of the fields is the wire format: object path, two byte arrays, string. Another order
// would no longer match the (oayays) the service expects.
QDBusArgument& operator<<(QDBusArgument& argument, const Secret& secret) {
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

// Has to take the fields in the same order as the operator above puts them.
const QDBusArgument& operator>>(const QDBusArgument& argument, Secret& secret) {
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

}  // namespace pellora::platform::secretservice

// Must stand at global scope, which is why the namespace is closed around it, and ahead of the
// first use of a Secret in a QVariant.
Q_DECLARE_METATYPE(pellora::platform::secretservice::Secret)

namespace pellora::platform {

namespace {

using secretservice::Secret;
using Attributes = QMap<QString, QString>;

const QString kSecretsName = QStringLiteral("org.freedesktop.secrets");
const QString kSecretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kSessionInterface = QStringLiteral("org.freedesktop.Secret.Session");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// BoundedCalls::call takes this error and the next as no answer in time, not as an answer from the
// service.
const QString kNoReplyError = QStringLiteral("org.freedesktop.DBus.Error.NoReply");
const QString kTimeoutError = QStringLiteral("org.freedesktop.DBus.Error.Timeout");
// The path the API gives for "no object" (no collection, no prompt needed).
const QString kNoObject = QStringLiteral("/");

// The calls of one read or write, each waiting for its reply without running the event loop,
// and all ending by one deadline.
class BoundedCalls {
public:
    // The clock starts here, so the time spent connecting to the bus beforehand does not count.
    // timeout_ is kept beside the deadline only for the wording of timeoutReason.
    BoundedCalls(const QDBusConnection& bus, std::chrono::milliseconds timeout)
        : bus_(bus), deadline_(timeout), timeout_(timeout) {}

    // The reply or the error reply; nothing when the deadline passed first.
    std::optional<QDBusMessage> call(const QString& path, const QString& interface,
                                     const QString& method, const QList<QVariant>& arguments) {
        // Each call gets what the earlier ones left over: with a timeout of 3000 ms and 1200 ms
        // used up by OpenSession, the next call may take 1800 ms at most.
        const qint64 left = deadline_.remainingTime();
        // With no time left the call is not even sent, so a write that has run out of time cannot
        // still create an item.
        if (left <= 0) {
            return std::nullopt;
        }
        QDBusMessage message =
            QDBusMessage::createMethodCall(kSecretsName, path, interface, method);
        message.setArguments(arguments);
        QDBusMessage reply = bus_.call(message, QDBus::Block, static_cast<int>(left));
        // No answer in time; the bus says so a little before the deadline or after it.
        if (reply.type() == QDBusMessage::ErrorMessage &&
            (deadline_.hasExpired() || reply.errorName() == kNoReplyError ||
             reply.errorName() == kTimeoutError)) {
            return std::nullopt;
        }
        return reply;
    }

    // Opens a session that hands secrets over as they are; on failure, says why in `reason`.
    std::optional<QDBusObjectPath> openPlainSession(QString& reason) {
        // The reply carries two values, the algorithm's output and the path of the new session;
        // only the second is needed for a plain session.
        const auto opened =
            call(kSecretsPath, kServiceInterface, QStringLiteral("OpenSession"),
                 {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
        if (!opened) {
            reason = timeoutReason();
            return std::nullopt;
        }
        if (opened->type() != QDBusMessage::ReplyMessage || opened->arguments().size() != 2) {
            reason =
                QStringLiteral("the Secret Service cannot be opened (%1)").arg(errorOf(*opened));
            return std::nullopt;
        }
        // Remembered as well as returned, so that the destructor can close the session on
        // whichever path the read or write ends.
        session_ = opened->arguments().at(1).value<QDBusObjectPath>();
        return session_;
    }

    ~BoundedCalls() {
        // The path is empty when no session was opened, and then there is nothing to close.
        if (!session_.path().isEmpty()) {
            // Nothing waits for this answer.
            bus_.send(QDBusMessage::createMethodCall(kSecretsName, session_.path(),
                                                     kSessionInterface, QStringLiteral("Close")));
        }
    }
    // A copy would close the same session a second time, and perhaps while the other one still
    // uses it.
    BoundedCalls(const BoundedCalls&) = delete;
    BoundedCalls& operator=(const BoundedCalls&) = delete;

    QString timeoutReason() const {
        // Counted as a double so that fractions survive: 2500 ms reads as 2.5 s, 5000 ms as 5 s.
        return QStringLiteral("the Secret Service did not answer within %1 s")
            .arg(std::chrono::duration<double>(timeout_).count());
    }

    // Callers come here for an error reply and also for a normal reply with the wrong number of
    // values; the latter has no error text, hence the fixed wording.
    static QString errorOf(const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ErrorMessage) {
            return QStringLiteral("unexpected answer");
        }
        return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    }

private:
    QDBusConnection bus_;
    QDeadlineTimer deadline_;
    std::chrono::milliseconds timeout_;
    QDBusObjectPath session_;
};

// These two attributes are the entry's identity. Reading and writing both take them from here,
// because an entry stored under other attributes would not be found again.
Attributes entryAttributes(const QString& service, const QString& account) {
    return {{QStringLiteral("service"), service}, {QStringLiteral("account"), account}};
}

// qdbus_cast copes with a list that Qt has left as a raw QDBusArgument as well as with one already
// converted.
QList<QDBusObjectPath> pathsOf(const QVariant& argument) {
    return qdbus_cast<QList<QDBusObjectPath>>(argument);
}

}  // namespace

// Makes no connection yet; the first read or write does. Qt keeps connection names for the whole
// process, so the random part keeps two stores from sharing, and closing, one connection.
DBusSecretServiceStore::DBusSecretServiceStore(Log& log, QString entryLabel,
                                               std::chrono::milliseconds readTimeout,
                                               std::chrono::milliseconds writeTimeout)
    : log_(log),
      readProblems_(log),
      entryLabel_(std::move(entryLabel)),
      readTimeout_(readTimeout),
      writeTimeout_(writeTimeout),
      connectionName_(QStringLiteral("credential-store-") + QUuid::createUuid().toString()) {
    // Qt can marshal these types only once they are registered, so this has to precede the first
    // call that carries them.
    qDBusRegisterMetaType<Attributes>();
    qDBusRegisterMetaType<Secret>();
}

DBusSecretServiceStore::~DBusSecretServiceStore() {
    // A non-empty address means that a connection is registered under connectionName_;
    // connectToBus keeps the two in step.
    if (!connectedAddress_.isEmpty()) {
        QDBusConnection::disconnectFromBus(connectionName_);
    }
}

// Keeps an existing connection if it is still up and the bus address is unchanged, and otherwise
// replaces it. It is called at each read and write, so a restarted bus is picked up at the next
// one.
bool DBusSecretServiceStore::connectToBus(QString& reason) {
    // Checked first, because a bus library may autolaunch a bus when it finds none.
    const std::optional<QString> address = sessionBusAddress();
    if (!address) {
        // The reasons are worded as parts of a sentence, without capital or full stop, because
        // writeSecret puts them inside its own message.
        reason = QStringLiteral("there is no session bus");
        return false;
    }
    if (!connectedAddress_.isEmpty()) {
        if (connectedAddress_ == *address && QDBusConnection(connectionName_).isConnected()) {
            return true;
        }
        // The name has to be given up first: connectToBus with a name already in use would return
        // the old connection.
        QDBusConnection::disconnectFromBus(connectionName_);
        connectedAddress_.clear();
    }
    const QDBusConnection bus = QDBusConnection::connectToBus(*address, connectionName_);
    if (!bus.isConnected()) {
        reason =
            QStringLiteral("the session bus cannot be reached (%1)").arg(bus.lastError().message());
        // Qt keeps a failed connection under its name too; dropping it lets the next attempt start
        // anew.
        QDBusConnection::disconnectFromBus(connectionName_);
        return false;
    }
    connectedAddress_ = *address;
    return true;
}

// Gives nothing both when there is no such entry and when the read failed; the difference shows
// only in readProblems_, which is told about failures alone.
std::optional<QString> DBusSecretServiceStore::readSecret(const QString& service,
                                                          const QString& account) {
    // The calls block without running the event loop.
    QString reason;
    if (!connectToBus(reason)) {
        readProblems_.note(service, account, reason);
        return std::nullopt;
    }
    BoundedCalls calls(QDBusConnection(connectionName_), readTimeout_);
    const std::optional<QDBusObjectPath> session = calls.openPlainSession(reason);
    if (!session) {
        readProblems_.note(service, account, reason);
        return std::nullopt;
    }
    // SearchItems only finds; unlocking would be a separate call, which is never made.
    const auto searched = calls.call(kSecretsPath, kServiceInterface, QStringLiteral("SearchItems"),
                                     {QVariant::fromValue(entryAttributes(service, account))});
    if (!searched) {
        readProblems_.note(service, account, calls.timeoutReason());
        return std::nullopt;
    }
    if (searched->type() != QDBusMessage::ReplyMessage || searched->arguments().size() != 2) {
        readProblems_.note(
            service, account,
            QStringLiteral("the search failed (%1)").arg(BoundedCalls::errorOf(*searched)));
        return std::nullopt;
    }
    // SearchItems answers with two lists, unlocked matches first and locked ones second.
    const QList<QDBusObjectPath> unlocked = pathsOf(searched->arguments().at(0));
    const QList<QDBusObjectPath> locked = pathsOf(searched->arguments().at(1));
    // A locked match matters only if no unlocked one exists; with one of each, the unlocked one is
    // read and the locked one ignored.
    if (unlocked.isEmpty()) {
        if (!locked.isEmpty()) {
            readProblems_.note(service, account,
                               QStringLiteral("the keyring that holds the entry is locked"));
            return std::nullopt;
        }
        // No match at all is a proper answer from a working service, so the noted problems are
        // cleared just as after a successful read.
        readProblems_.clear();
        return std::nullopt;
    }
    // If several unlocked entries match, the first one listed is taken. The session tells the
    // service how to hand the secret over.
    const auto loaded = calls.call(unlocked.first().path(), kItemInterface,
                                   QStringLiteral("GetSecret"), {QVariant::fromValue(*session)});
    if (!loaded) {
        readProblems_.note(service, account, calls.timeoutReason());
        return std::nullopt;
    }
    if (loaded->type() != QDBusMessage::ReplyMessage || loaded->arguments().size() != 1) {
        readProblems_.note(service, account,
                           QStringLiteral("the entry's secret could not be loaded"));
        return std::nullopt;
    }
    Secret secret = qdbus_cast<Secret>(loaded->arguments().at(0));
    // Decoded before the bytes are overwritten below. UTF-8 matches what writeSecret stores; the
    // entry's content type is not looked at.
    const QString text = QString::fromUtf8(secret.value);
    secret.value.fill('\0');
    readProblems_.clear();
    return text;
}

// Finds the default keyring, makes sure that it is unlocked, and creates the entry there. Each
// step needs the answer of the one before, and the first that fails ends the write with its
// reason.
Status DBusSecretServiceStore::writeSecret(const QString& service, const QString& account,
                                           const QString& secret) {
    // Turns a reason into a full sentence, as in "The secret cannot be stored: there is no default
    // keyring."
    const auto failure = [](const QString& reason) {
        return Status::failure(QStringLiteral("The secret cannot be stored: %1.").arg(reason));
    };
    QString reason;
    if (!connectToBus(reason)) {
        return failure(reason);
    }
    BoundedCalls calls(QDBusConnection(connectionName_), writeTimeout_);
    const std::optional<QDBusObjectPath> session = calls.openPlainSession(reason);
    if (!session) {
        return failure(reason);
    }
    const auto aliased = calls.call(kSecretsPath, kServiceInterface, QStringLiteral("ReadAlias"),
                                    {QStringLiteral("default")});
    if (!aliased) {
        return failure(calls.timeoutReason());
    }
    if (aliased->type() != QDBusMessage::ReplyMessage || aliased->arguments().size() != 1) {
        return failure(QStringLiteral("the default keyring cannot be found (%1)")
                           .arg(BoundedCalls::errorOf(*aliased)));
    }
    const QString collection = aliased->arguments().at(0).value<QDBusObjectPath>().path();
    // An alias that points to no keyring is answered with the path "/", not with an error, so it
    // needs a check of its own.
    if (collection.isEmpty() || collection == kNoObject) {
        return failure(QStringLiteral("there is no default keyring"));
    }
    // Asked before anything is created, so that the user is told to unlock the keyring rather than
    // given a general refusal.
    const auto lockState = calls.call(collection, kPropertiesInterface, QStringLiteral("Get"),
                                      {kCollectionInterface, QStringLiteral("Locked")});
    if (!lockState) {
        return failure(calls.timeoutReason());
    }
    if (lockState->type() != QDBusMessage::ReplyMessage || lockState->arguments().size() != 1) {
        return failure(QStringLiteral("the default keyring cannot be found (%1)")
                           .arg(BoundedCalls::errorOf(*lockState)));
    }
    // Properties.Get wraps its result in a variant, which has to be taken off before the boolean
    // can be read. The message is written out in full because it ends in a second sentence, which
    // the failure helper does not allow for.
    if (lockState->arguments().at(0).value<QDBusVariant>().variant().toBool()) {
        return Status::failure(
            QStringLiteral("The secret cannot be stored: the default keyring is locked. "
                           "Unlock it and save again."));
    }
    // The API wants property names with the item interface in front. The attributes keep their
    // registered map type inside the QVariant, so that they go out as strings to strings.
    const QVariantMap properties{{QStringLiteral("org.freedesktop.Secret.Item.Label"), entryLabel_},
                                 {QStringLiteral("org.freedesktop.Secret.Item.Attributes"),
                                  QVariant::fromValue(entryAttributes(service, account))}};
    Secret value{*session, QByteArray(), secret.toUtf8(), QStringLiteral("text/plain")};
    // The final true asks the service to replace an item with the same attributes, so saving twice
    // leaves one entry with the newer secret instead of two.
    const auto created = calls.call(collection, kCollectionInterface, QStringLiteral("CreateItem"),
                                    {properties, QVariant::fromValue(value), true});
    value.value.fill('\0');
    if (!created) {
        return failure(calls.timeoutReason());
    }
    // A good reply holds two paths, the new item and a prompt; the check below needs only the
    // first.
    if (created->type() != QDBusMessage::ReplyMessage || created->arguments().size() != 2) {
        return failure(
            QStringLiteral("the keyring refused it (%1)").arg(BoundedCalls::errorOf(*created)));
    }
    // A keyring that wants to ask the user first answers with a prompt instead of an item; the
    // prompt is never shown.
    if (created->arguments().at(0).value<QDBusObjectPath>().path() == kNoObject) {
        return failure(QStringLiteral("the keyring refused it (it wants to ask the user)"));
    }
    return Status::success();
}

}  // namespace pellora::platform
