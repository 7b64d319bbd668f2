// GLib's headers name a struct field "signals", which Qt's keyword macro would rewrite, so they
// come before any Qt header.
#include <libsecret/secret.h>

#include "platform/linux/libsecret/SecretServiceStore.h"

#include "platform/Log.h"
#include "platform/linux/bus/SessionBusAddress.h"

#include <functional>
#include <memory>

namespace pellora::platform {

namespace {

// After a cancel, how long a call may take to report back before it is left to itself.
constexpr gint64 kCancelGraceUs = 250 * 1000;

// Gives back one reference. unique_ptr does not call its deleter for a null pointer, so an empty
// Ref needs no check.
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
// Takes over a reference the caller already owns; a borrowed object needs g_object_ref first, as
// in onCallReady.
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

// The state of one asynchronous call, shared with its completion callback. A call that does
// not report back in time is abandoned: its callback then frees the state.
struct PendingCall {
    Ref<GObject> source;
    // Set when the call completes, whether it succeeded or failed: only the call's finish function
    // tells which.
    Ref<GAsyncResult> result;
    // Set when await gives up; from then on the callback is the one to delete this object.
    bool abandoned = false;
};

// GLib lends both objects for the length of the callback only, so references are taken for await's
// caller, who needs them afterwards.
void onCallReady(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingCall*>(data);
    if (pending->abandoned) {
        delete pending;
        return;
    }
    if (source != nullptr) {
        pending->source.reset(G_OBJECT(g_object_ref(source)));
    }
    pending->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
}

using CallStarter = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// libsecret's asynchronous calls on a private main context, pushed as the thread's default
// while this object lives: completions arrive only there, so nothing else of the thread (the
// Qt event loop included) runs meanwhile, and every call ends by a common deadline.
class BoundedCalls {
public:
    // The deadline is fixed here, on the monotonic clock, so a change of the system time does not
    // move it. Calls share it: with a timeout of 5 s, a first call that takes 2 s leaves 3 s for
    // those after it.
    explicit BoundedCalls(std::chrono::milliseconds timeout)
        : context_(g_main_context_new()),
          cancellable_(g_cancellable_new()),
          deadline_(g_get_monotonic_time() +
                    std::chrono::duration_cast<std::chrono::microseconds>(timeout).count()),
          timeout_(timeout) {
        // GLib delivers a completion to the context that was the thread's default when the call
        // started, so this has to come before the first await.
        g_main_context_push_thread_default(context_);
    }
    // The pop must happen on the thread that pushed, and in reverse order of pushing; a local
    // variable in one function meets both.
    ~BoundedCalls() {
        g_main_context_pop_thread_default(context_);
        g_object_unref(cancellable_);
        g_main_context_unref(context_);
    }
    BoundedCalls(const BoundedCalls&) = delete;
    BoundedCalls& operator=(const BoundedCalls&) = delete;

    // Starts one call and waits for its completion. Nothing when the deadline passed first;
    // the call is cancelled then.
    std::unique_ptr<PendingCall> await(const CallStarter& start) {
        // A plain pointer, because who deletes it depends on how the wait ends: the caller, this
        // function or the late callback.
        auto* pending = new PendingCall;
        start(cancellable_, onCallReady, pending);
        iterateUntil(*pending, deadline_);
        if (!pending->result) {
            timedOut_ = true;
            // A cancelled call normally still completes, with an error. The short second wait lets
            // that happen, so that the state can be freed here.
            g_cancellable_cancel(cancellable_);
            iterateUntil(*pending, g_get_monotonic_time() + kCancelGraceUs);
        }
        // A completion that comes only in the grace time still counts as timed out. The flag is
        // never reset and the cancellable stays cancelled, so later calls on this object return
        // nothing as well.
        if (timedOut_) {
            if (pending->result) {
                delete pending;
            } else {
                // The callback still holds this pointer and may yet run, so deleting the state
                // here would leave it dangling.
                pending->abandoned = true;
            }
            return nullptr;
        }
        return std::unique_ptr<PendingCall>(pending);
    }

    // Fractions of a second are kept: 1500 ms is shown as 1.5 s.
    QString timeoutReason() const {
        return QStringLiteral("the Secret Service did not answer within %1 s")
            .arg(std::chrono::duration<double>(timeout_).count());
    }

private:
    // Returns when the result is there or the deadline has passed; the caller looks at `result` to
    // know which. One iteration may run only the alarm or some inner step of the call, hence the
    // loop.
    void iterateUntil(const PendingCall& pending, gint64 deadline) {
        while (!pending.result) {
            // In microseconds, and rounded up to the timer's milliseconds: 400 left give 1 ms.
            // Rounding down would give 0, and the loop would spin until the deadline.
            const gint64 left = deadline - g_get_monotonic_time();
            if (left <= 0) {
                return;
            }
            // Wakes the wait below at the deadline.
            GSource* alarm = g_timeout_source_new(static_cast<guint>((left + 999) / 1000));
            g_source_set_callback(
                alarm, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(alarm, context_);
            g_main_context_iteration(context_, TRUE);
            // When something else ended the wait, the alarm is still attached; without this,
            // alarms would pile up in the context. The unref then drops the reference from its
            // creation.
            g_source_destroy(alarm);
            g_source_unref(alarm);
        }
    }

    GMainContext* context_;
    // One for all calls of this object, so cancelling it also affects any started later.
    GCancellable* cancellable_;
    gint64 deadline_;
    std::chrono::milliseconds timeout_;
    bool timedOut_ = false;
};

// The Secret Service on the process's shared session-bus connection. That connection would end
// the process when the bus goes away; it is told not to before libsecret gets to use it.
struct ServiceConnection {
    // Held while the service is in use: GLib shares the connection only as long as someone has a
    // reference to it, and a new one would again end the process on closing.
    Ref<GDBusConnection> bus;
    Ref<SecretService> service;
};

// Copies the text, so the error may be cleared afterwards.
QString messageOf(const GError* error) {
    return error != nullptr ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
}

// Opens the Secret Service; on failure, says why in `reason`.
bool openService(BoundedCalls& calls, ServiceConnection& connection, QString& reason) {
    // Checked first, because GLib autolaunches a bus when it finds none.
    if (!sessionBusAddress()) {
        reason = QStringLiteral("there is no session bus");
        return false;
    }
    auto connected =
        calls.await([&](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
            g_bus_get(G_BUS_TYPE_SESSION, cancel, ready, data);
        });
    if (!connected) {
        reason = calls.timeoutReason();
        return false;
    }
    GError* error = nullptr;
    connection.bus.reset(g_bus_get_finish(connected->result.get(), &error));
    if (!connection.bus) {
        reason = QStringLiteral("the session bus cannot be reached (%1)").arg(messageOf(error));
        g_clear_error(&error);
        return false;
    }
    g_dbus_connection_set_exit_on_close(connection.bus.get(), FALSE);

    // Without flags, neither a session nor the collections are asked for up front, which leaves
    // more of the deadline to the calls that follow.
    auto opened = calls.await([&](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancel, ready, data);
    });
    if (!opened) {
        reason = calls.timeoutReason();
        return false;
    }
    SecretService* service = secret_service_open_finish(opened->result.get(), &error);
    if (service == nullptr) {
        reason = QStringLiteral("the Secret Service cannot be opened (%1)").arg(messageOf(error));
        g_clear_error(&error);
        return false;
    }
    connection.service.reset(service);
    return true;
}

// Reading and writing both build their attributes here, so a read looks for just what a write
// stored. The table frees its keys and values with g_free, hence the g_strdup copies; the toUtf8
// temporaries are gone after their statement. The caller releases the table.
GHashTable* entryAttributes(const QString& service, const QString& account) {
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("service"), g_strdup(service.toUtf8().constData()));
    g_hash_table_insert(attributes, g_strdup("account"), g_strdup(account.toUtf8().constData()));
    return attributes;
}

}  // namespace

// Each timeout covers a whole read or write, the opening of the service included, not a single
// call.
SecretServiceStore::SecretServiceStore(Log& log, QString entryLabel,
                                       std::chrono::milliseconds readTimeout,
                                       std::chrono::milliseconds writeTimeout)
    : readProblems_(log),
      entryLabel_(std::move(entryLabel)),
      readTimeout_(readTimeout),
      writeTimeout_(writeTimeout) {}

// Returns nothing both when no entry matches and when the read failed; only a failure is noted,
// with its reason, in readProblems_. The service is opened anew for each read.
std::optional<QString> SecretServiceStore::readSecret(const QString& service,
                                                      const QString& account) {
    BoundedCalls calls(readTimeout_);
    ServiceConnection connection;
    QString reason;
    if (!openService(calls, connection, reason)) {
        readProblems_.note(service, account, reason);
        return std::nullopt;
    }
    GHashTable* attributes = entryAttributes(service, account);
    // Without SECRET_SEARCH_UNLOCK: a locked entry is found, but nothing asks to unlock it.
    auto searched =
        calls.await([&](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
            secret_service_search(connection.service.get(), nullptr, attributes,
                                  SECRET_SEARCH_LOAD_SECRETS, cancel, ready, data);
        });
    // Released before the outcome is looked at, so that the timeout path does not leak it.
    g_hash_table_unref(attributes);
    if (!searched) {
        readProblems_.note(service, account, calls.timeoutReason());
        return std::nullopt;
    }
    GError* error = nullptr;
    GList* items =
        secret_service_search_finish(connection.service.get(), searched->result.get(), &error);
    // An empty list is a null pointer too, so only the error tells a failed search from one that
    // found nothing.
    if (error != nullptr) {
        readProblems_.note(service, account,
                           QStringLiteral("the search failed (%1)").arg(messageOf(error)));
        g_clear_error(&error);
        return std::nullopt;
    }
    std::optional<QString> secret;
    if (items != nullptr) {
        // Without SECRET_SEARCH_ALL the search gives at most one item, so the first is all there
        // is.
        auto* item = SECRET_ITEM(items->data);
        // A locked item has no secret to give. The value returned is a reference of our own,
        // released below once its bytes are copied.
        SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
        if (value != nullptr) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            // Taken by length rather than up to a zero byte. An entry with an empty secret gives
            // an empty string, which differs from no entry.
            secret = QString::fromUtf8(bytes, static_cast<qsizetype>(length));
            secret_value_unref(value);
        } else if (secret_item_get_locked(item)) {
            reason = QStringLiteral("the keyring that holds the entry is locked");
        } else {
            reason = QStringLiteral("the entry's secret could not be loaded");
        }
        // Also releases the item, so it comes after the last use of it.
        g_list_free_full(items, g_object_unref);
    }
    // openService leaves the reason empty when it succeeds, so text here comes from one of the two
    // branches above.
    if (!reason.isEmpty()) {
        readProblems_.note(service, account, reason);
        return std::nullopt;
    }
    // Reached also when no entry matched: the service answered, so the read had no problem.
    readProblems_.clear();
    return secret;
}

// Opens the service, finds the default keyring, checks that it is unlocked and creates the entry,
// all under one deadline. The first step that fails ends the write with its reason in the returned
// Status.
Status SecretServiceStore::writeSecret(const QString& service, const QString& account,
                                       const QString& secret) {
    BoundedCalls calls(writeTimeout_);
    ServiceConnection connection;
    QString reason;
    if (!openService(calls, connection, reason)) {
        return Status::failure(QStringLiteral("The secret cannot be stored: %1.").arg(reason));
    }
    auto found = calls.await([&](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
        secret_collection_for_alias(connection.service.get(), SECRET_COLLECTION_DEFAULT,
                                    SECRET_COLLECTION_NONE, cancel, ready, data);
    });
    if (!found) {
        return Status::failure(
            QStringLiteral("The secret cannot be stored: %1.").arg(calls.timeoutReason()));
    }
    GError* error = nullptr;
    Ref<SecretCollection> collection(
        secret_collection_for_alias_finish(found->result.get(), &error));
    // Checked before the null collection below: an error means the lookup failed, while null
    // without an error means that no keyring has the default alias.
    if (error != nullptr) {
        const QString message = messageOf(error);
        g_clear_error(&error);
        return Status::failure(
            QStringLiteral("The secret cannot be stored: the default keyring cannot be "
                           "found (%1).")
                .arg(message));
    }
    if (!collection) {
        return Status::failure(
            QStringLiteral("The secret cannot be stored: there is no default keyring."));
    }
    // The user is told to unlock it; nothing here asks the keyring to do so.
    if (secret_collection_get_locked(collection.get())) {
        return Status::failure(
            QStringLiteral("The secret cannot be stored: the default keyring is locked. "
                           "Unlock it and save again."));
    }
    GHashTable* attributes = entryAttributes(service, account);
    const QByteArray label = entryLabel_.toUtf8();
    const QByteArray bytes = secret.toUtf8();
    // The length is that of the UTF-8 bytes, not of the QString: "é" is one character there and
    // two bytes here.
    SecretValue* value = secret_value_new(bytes.constData(), bytes.size(), "text/plain");
    auto created = calls.await([&](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
        // With REPLACE, an entry that has the same attributes is overwritten, so saving twice
        // leaves one entry, holding the newer secret.
        secret_item_create(collection.get(), nullptr, attributes, label.constData(), value,
                           SECRET_ITEM_CREATE_REPLACE, cancel, ready, data);
    });
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    if (!created) {
        return Status::failure(
            QStringLiteral("The secret cannot be stored: %1.").arg(calls.timeoutReason()));
    }
    // `error` is still null before this call, as GLib requires, because the earlier failure has
    // already returned.
    Ref<SecretItem> item(secret_item_create_finish(created->result.get(), &error));
    if (!item) {
        const QString message = messageOf(error);
        g_clear_error(&error);
        return Status::failure(
            QStringLiteral("The secret cannot be stored: the keyring refused it (%1).")
                .arg(message));
    }
    return Status::success();
}

}  // namespace pellora::platform
