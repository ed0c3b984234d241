/*
 * Shows desktop notifications by calling the bus service synchronously and turns its click and
 * close signals into responses for a handler. Start connects, probes the server, reads its
 * capabilities, subscribes, and only then launches the loop thread on which signals arrive. Send
 * records the server's number for each notification that carries an id, and OnAction looks that
 * number up to recover the id and data. The handler and these records are shared between callers
 * and the loop thread under one mutex.
 */
#include "platform/notify/dbus.h"

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include <gio/gio.h>

namespace kyv::platform::notify {
namespace {

constexpr char kBusName[] = "org.freedesktop.Notifications";
constexpr char kObjectPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// The service's key of a click on the notification itself.
constexpr char kServiceDefaultAction[] = "default";
// Click data of this many shown notifications is kept; older ones can no longer be clicked through.
constexpr std::size_t kRemembered = 256;

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. Stripping
// drops the D-Bus error name GLib puts in front, leaving the service's own words.
std::string TakeMessage(GError* e) {
    if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
    std::string m = e->message ? e->message : "unknown error";
    g_error_free(e);
    return m;
}

// D-Bus strings must be valid UTF-8; anything else is replaced rather than refused.
std::string ValidUTF8(const std::string& s) {
    gchar* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
    std::string out = v;
    g_free(v);
    return out;
}

Error CallError(GError* e) {
    // Tested before TakeMessage, which frees the error.
    bool timed_out = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    std::string m = TakeMessage(e);
    if (timed_out) return Error("notification service timed out: " + m);
    return Error("notification service: " + m);
}

}  // namespace

Result<std::string> SessionBusAddress() {
    // A variable that is set but empty counts as unset and falls through to the runtime folder.
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
        std::string path = std::string(run) + "/bus";
        struct stat st{};
        // Only an existing socket is accepted, so a missing one gives "no session bus" here rather
        // than a connect error later.
        if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            // Some characters have a meaning in D-Bus addresses and must be escaped: a space in
            // the path becomes %20.
            gchar* escaped = g_dbus_address_escape_value(path.c_str());
            std::string addr = std::string("unix:path=") + escaped;
            g_free(escaped);
            return addr;
        }
    }
    return fail("no session bus");
}

// Signal callbacks hold a raw pointer to this object, so it must stay at one heap address and
// outlive the loop thread. The connection, context, loop and markup flag are set in Start and not
// changed while the thread runs.
struct DBusNotifier::Impl {
    DBusOptions opts;
    GDBusConnection* conn = nullptr;
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    guint sub_action = 0;
    guint sub_closed = 0;
    bool markup = false;  // the server reads bodies as markup

    struct Shown {
        std::string id;
        Json data;
    };
    // Held across a send, so a click that follows the service's answer at once finds the
    // notification recorded.
    std::mutex mu;
    ResponseHandler handler;
    // Keyed by the number the server gave, not by the program's id.
    std::map<uint32_t, Shown> shown;
    // The keys of shown, each once, oldest first; both containers must change together.
    std::deque<uint32_t> order;

    // Also runs on a half-built object when Start fails early, hence the check on each member.
    ~Impl() {
        if (loop) {
            // Quit from inside the loop: a quit before the loop started running would be lost.
            GSource* s = g_idle_source_new();
            g_source_set_callback(
                s,
                [](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop, nullptr);
            g_source_attach(s, ctx);
            g_source_unref(s);
        }
        // Joined before anything is released, since a callback on that thread may still be using
        // this object and the connection.
        if (thread.joinable()) thread.join();
        if (conn) {
            if (sub_action) g_dbus_connection_signal_unsubscribe(conn, sub_action);
            if (sub_closed) g_dbus_connection_signal_unsubscribe(conn, sub_closed);
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        if (loop) g_main_loop_unref(loop);
        if (ctx) g_main_context_unref(ctx);
    }

    // Blocks until the reply or the timeout. The caller owns the returned variant and must unref
    // it; a floating params is consumed by the call. A reply of another type than reply_type comes
    // back as an error.
    Result<GVariant*> Call(const char* method, GVariant* params, const char* reply_type) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(conn, kBusName, kObjectPath, kInterface, method, params,
                                                      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                      static_cast<gint>(opts.timeout.count()), nullptr, &err);
        if (!reply) return fail(CallError(err));
        return reply;
    }

    // The content of the reply is dropped: that one came at all is the proof of a working server.
    Status ServerAnswers() {
        auto r = Call("GetServerInformation", nullptr, "(ssss)");
        KYV_TRY(r);
        g_variant_unref(*r);
        return ok();
    }

    // The caller holds mu. A number the server uses again gets the new data but keeps its old
    // place in the queue.
    void Remember(uint32_t server_id, Shown s) {
        // Checked before the assignment below, which would itself create the entry.
        if (!shown.contains(server_id)) order.push_back(server_id);
        shown[server_id] = std::move(s);
        // With 256 remembered, the 257th pushes out the oldest.
        while (order.size() > kRemembered) {
            shown.erase(order.front());
            order.pop_front();
        }
    }

    // Copies what it needs under the lock and calls the handler after releasing it, so a handler
    // may itself call Send or OnResponse without deadlocking on mu.
    void OnAction(uint32_t server_id, const std::string& key) {
        Response r;
        ResponseHandler fn;
        {
            std::lock_guard lock(mu);
            auto it = shown.find(server_id);
            if (it == shown.end()) return;  // not ours, or long gone
            r.notification_id = it->second.id;
            r.data = it->second.data;
            fn = handler;
        }
        // The service's "default" becomes kDefaultAction; a button key such as "snooze" passes
        // unchanged.
        r.action = key == kServiceDefaultAction ? std::string(kDefaultAction) : key;
        if (fn) fn(r);
    }

    void OnClosed(uint32_t server_id) {
        std::lock_guard lock(mu);
        // The queue is searched only when the number was one of ours.
        if (shown.erase(server_id)) std::erase(order, server_id);
    }

    static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                         GVariant* params, gpointer user) {
        auto* self = static_cast<Impl*>(user);
        // The type is checked first because g_variant_get requires a format that matches the
        // value.
        if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const gchar* key = nullptr;
            // With &s the key points into params and is not freed here.
            g_variant_get(params, "(u&s)", &id, &key);
            self->OnAction(id, key ? key : "");
        } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
                   g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0, reason = 0;
            g_variant_get(params, "(uu)", &id, &reason);
            self->OnClosed(id);
        }
    }
};

DBusNotifier::DBusNotifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DBusNotifier::~DBusNotifier() = default;

// On each early return the Impl destructor releases whatever was set up so far.
Result<std::unique_ptr<DBusNotifier>> DBusNotifier::Start(DBusOptions opts) {
    std::string address = opts.bus_address;
    if (address.empty()) {
        auto a = SessionBusAddress();
        KYV_TRY(a);
        address = *a;
    }
    auto impl = std::make_unique<Impl>();
    // Moved only now, after the address was copied out of it.
    impl->opts = std::move(opts);
    GError* err = nullptr;
    impl->conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!impl->conn) return fail("connect to the session bus: " + TakeMessage(err));
    // Losing the bus must not end the whole process.
    g_dbus_connection_set_exit_on_close(impl->conn, FALSE);

    KYV_TRY(impl->ServerAnswers());
    auto caps = impl->Call("GetCapabilities", nullptr, "(as)");
    KYV_TRY(caps);
    GVariantIter* it = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(*caps, "(as)", &it);
    // With &s the loop variable borrows from the reply, so the reply is released only after the
    // loop.
    while (g_variant_iter_loop(it, "&s", &cap))
        if (g_strcmp0(cap, "body-markup") == 0) impl->markup = true;
    g_variant_iter_free(it);
    g_variant_unref(*caps);

    // Signals are dispatched on the context that is the thread default when subscribing.
    impl->ctx = g_main_context_new();
    impl->loop = g_main_loop_new(impl->ctx, FALSE);
    // Made the default just for subscribing, then popped, because the context can be owned by one
    // thread at a time and the loop thread needs it next.
    g_main_context_push_thread_default(impl->ctx);
    impl->sub_action = g_dbus_connection_signal_subscribe(impl->conn, kBusName, kInterface, "ActionInvoked",
                                                          kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          &Impl::OnSignal, impl.get(), nullptr);
    impl->sub_closed = g_dbus_connection_signal_subscribe(impl->conn, kBusName, kInterface, "NotificationClosed",
                                                          kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          &Impl::OnSignal, impl.get(), nullptr);
    g_main_context_pop_thread_default(impl->ctx);
    // Captures the pointers rather than impl, which is moved away below; Impl's references keep
    // both alive until the join.
    impl->thread = std::thread([ctx = impl->ctx, loop = impl->loop] {
        g_main_context_push_thread_default(ctx);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(ctx);
    });
    return std::unique_ptr<DBusNotifier>(new DBusNotifier(std::move(impl)));
}

// Answers true or an error, not false: there is no permission that could be denied.
Result<bool> DBusNotifier::CheckAuthorization() {
    KYV_TRY(impl_->ServerAnswers());
    return true;
}

Result<bool> DBusNotifier::RequestAuthorization() { return CheckAuthorization(); }

// May wait for a Send in progress. A click that already copied the old handler can still call it
// after this returns.
void DBusNotifier::OnResponse(ResponseHandler fn) {
    std::lock_guard lock(impl_->mu);
    impl_->handler = std::move(fn);
}

// Without an id the notification gets no click action and is not remembered.
Status DBusNotifier::Notify(const std::string& title, const std::string& message) {
    Notification n;
    n.title = title;
    n.body = message;
    return Send(n);
}

Status DBusNotifier::Send(const Notification& n) {
    // The service has no threads to group by; the id and data stay here for the click.
    std::string title = ValidUTF8(n.title);
    std::string body = ValidUTF8(n.body);
    // A markup server would read "a < b" as a tag, so it is sent "a &lt; b". The title is left as
    // it is.
    if (impl_->markup) {
        gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
        body = escaped;
        g_free(escaped);
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (!n.id.empty()) {
        // The list alternates key and label, so this pair is one action.
        g_variant_builder_add(&actions, "s", kServiceDefaultAction);
        g_variant_builder_add(&actions, "s", "Open");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The 0 asks for a new notification instead of replacing one, and -1 leaves the expiry to the
    // server. Both builders are consumed here.
    GVariant* params = g_variant_new("(susssasa{sv}i)", ValidUTF8(impl_->opts.app_name).c_str(), 0u, "", title.c_str(),
                                     body.c_str(), &actions, &hints, -1);

    // Signals on the loop thread wait for this lock meanwhile; the reply does not need that
    // thread, as GDBus receives it on its own worker.
    std::lock_guard lock(impl_->mu);
    auto reply = impl_->Call("Notify", params, "(u)");
    // After a failure or timeout nothing is remembered, so a click on a notification shown anyway
    // is ignored.
    KYV_TRY(reply);
    guint32 server_id = 0;
    g_variant_get(*reply, "(u)", &server_id);
    g_variant_unref(*reply);
    if (!n.id.empty()) impl_->Remember(server_id, {n.id, n.data});
    return ok();
}

}  // namespace kyv::platform::notify
