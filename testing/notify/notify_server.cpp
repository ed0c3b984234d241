// A notification server for tests: owns org.freedesktop.Notifications on the session bus,
// records every Notify call and, on request, fails, never answers, or reports a click.
//
//   kyv-test-notify-server [--record FILE] [--markup] [--auto-click]
//
// It prints "ready" once it owns the name. Control methods, on the same bus name at
// /org/kyv/test/Notifications, interface org.kyv.test.Notifications:
//   Calls() -> s             the Notify calls so far, as a JSON array
//   Click(u id, s action)    emits ActionInvoked(id, action), then NotificationClosed(id, 2)
//   SetFailure(s message)    later Notify calls fail with this message (empty: succeed again)
//   SetHang(b hang)          later Notify calls get no answer
//   HoldInfo(b hold)         later GetServerInformation calls wait for ReleaseInfo
//   ReleaseInfo()            answers the GetServerInformation calls held so far
//   InfoCalls() -> u         how many GetServerInformation calls arrived
// --record appends each call to FILE as one JSON line; --markup advertises "body-markup";
// --auto-click clicks every notification that offers the "default" action once it is answered.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib-unix.h>
#include <nlohmann/json.hpp>

namespace {

// GDBus checks incoming calls against this text and rejects unknown methods or wrong argument
// types before OnCall runs, which is why the g_variant_get calls there need no type checks. A
// method added here also needs a branch in OnCall, or its callers get no answer. main picks the
// interfaces by position: 0 for notifications, 1 for control.
const char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.kyv.test.Notifications">
    <method name="Calls"><arg type="s" direction="out"/></method>
    <method name="Click"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
    <method name="SetFailure"><arg type="s" direction="in"/></method>
    <method name="SetHang"><arg type="b" direction="in"/></method>
    <method name="HoldInfo"><arg type="b" direction="in"/></method>
    <method name="ReleaseInfo"/>
    <method name="InfoCalls"><arg type="u" direction="out"/></method>
  </interface>
</node>)";

// All state of the server. It has no lock because the D-Bus handlers and the signal callbacks run
// on the main loop's thread.
struct Server {
    GDBusConnection* conn = nullptr;
    GMainLoop* loop = nullptr;
    std::string record_path;
    bool markup = false;
    bool auto_click = false;
    // Empty means that Notify succeeds.
    std::string failure;
    bool hang = false;
    // Starts at 1 because a replaces_id of 0 means "replaces nothing" in the notification
    // protocol.
    guint32 next_id = 1;
    nlohmann::json calls = nlohmann::json::array();
    std::vector<GDBusMethodInvocation*> held;  // unanswered while hanging
    bool hold_info = false;
    // GetServerInformation calls waiting for ReleaseInfo. Each entry still carries the reference
    // that answering it consumes.
    std::vector<GDBusMethodInvocation*> held_info;
    guint32 info_calls = 0;
};

// Without a destination the signal is broadcast to every subscriber. The floating `params` is
// consumed. The path is the public one even when a control call on the test object caused the
// signal.
void Emit(Server* s, const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(s->conn, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  signal, params, nullptr);
}

// Mimics a user's click: the action comes first, then the close with reason 2, dismissed by the
// user. The id is not checked against the calls recorded.
void Click(Server* s, guint32 id, const char* action) {
    Emit(s, "ActionInvoked", g_variant_new("(us)", id, action));
    Emit(s, "NotificationClosed", g_variant_new("(uu)", id, 2u));
}

// Consumes the invocation, so it must run exactly once for each.
void AnswerInfo(GDBusMethodInvocation* inv) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "kyv-test", "kyv", "1", "1.2"));
}

// The file is opened and closed for each call, so a reader finds the complete line as soon as the
// call is answered. If it can't be opened, the call is kept in memory only.
void Record(Server* s, const nlohmann::json& call) {
    s->calls.push_back(call);
    if (s->record_path.empty()) return;
    if (FILE* f = std::fopen(s->record_path.c_str(), "a")) {
        std::string line = call.dump() + "\n";
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

// Takes one of three ways, tried in this order: hang, failure, success. Each records the call
// before any answer goes out, so a client that has its reply will find the call in Calls().
void OnNotify(Server* s, GVariant* params, GDBusMethodInvocation* inv) {
    const gchar *app_name, *icon, *summary, *body;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions_it = nullptr;
    GVariantIter* hints_it = nullptr;
    // The "&s" strings point into `params` and are not freed here; the two arrays come back as
    // iterators that must be.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions_it, &hints_it,
                  &timeout);
    nlohmann::json actions = nlohmann::json::array(), hints = nlohmann::json::array();
    const gchar* a = nullptr;
    while (g_variant_iter_loop(actions_it, "&s", &a)) actions.push_back(a);
    // g_variant_iter_loop frees the previous `value` on each step and the last one when it runs
    // out, so leaving this loop early would leak one. Only the hint keys are kept.
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(hints_it, "{&sv}", &key, &value)) hints.push_back(key);
    g_variant_iter_free(actions_it);
    g_variant_iter_free(hints_it);

    nlohmann::json call = {{"app_name", app_name}, {"replaces_id", replaces}, {"app_icon", icon},
                           {"summary", summary},   {"body", body},            {"actions", actions},
                           {"hints", hints},       {"expire_timeout", timeout}};
    if (s->hang) {
        call["answered"] = false;
        Record(s, call);
        // The extra reference keeps the invocation alive until main releases it at exit.
        // SetHang(false) affects later calls only and does not answer these.
        s->held.push_back(static_cast<GDBusMethodInvocation*>(g_object_ref(inv)));
        return;
    }
    if (!s->failure.empty()) {
        call["failed"] = s->failure;
        Record(s, call);
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", s->failure.c_str());
        return;
    }
    // Only successful calls use up an id: a success, a failure and another success get 1, none and
    // 2. replaces_id is recorded but does not influence the id.
    guint32 id = s->next_id++;
    call["id"] = id;
    Record(s, call);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    bool clickable = false;
    // Actions are a flat list of key and label pairs, so only even positions are keys. With
    // ["default", "Open", "x"] position 0 is tested and the unpaired "x" is skipped. Writing i + 1
    // < size also keeps an empty list from wrapping around.
    for (std::size_t i = 0; i + 1 < actions.size(); i += 2)
        if (actions[i] == "default") clickable = true;
    // Clicks after the reply, because the client needs the id from it to recognise the signals.
    if (s->auto_click && clickable) Click(s, id, "default");
}

// Serves both registered objects and tells them apart by interface. Each invocation must be
// answered once, here or later from a held list.
void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method, GVariant* params,
            GDBusMethodInvocation* inv, gpointer user) {
    auto* s = static_cast<Server*>(user);
    std::string m = method;
    if (std::strcmp(iface, "org.freedesktop.Notifications") == 0) {
        if (m == "GetServerInformation") {
            // Counted before the hold is checked, so InfoCalls also reports calls that are still
            // waiting.
            ++s->info_calls;
            if (s->hold_info) s->held_info.push_back(inv);
            else AnswerInfo(inv);
        } else if (m == "GetCapabilities") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&b, "s", "actions");
            g_variant_builder_add(&b, "s", "body");
            if (s->markup) g_variant_builder_add(&b, "s", "body-markup");
            g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
        } else if (m == "Notify") {
            OnNotify(s, params, inv);
        } else if (m == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(params, "(u)", &id);
            // Reason 3 is "closed by a CloseNotification call". The signal goes out even for an id
            // that was never given.
            Emit(s, "NotificationClosed", g_variant_new("(uu)", id, 3u));
            g_dbus_method_invocation_return_value(inv, nullptr);
        }
        return;
    }
    if (m == "Calls") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", s->calls.dump().c_str()));
    } else if (m == "Click") {
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(params, "(u&s)", &id, &action);
        Click(s, id, action);
        g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "SetFailure") {
        const gchar* msg = nullptr;
        g_variant_get(params, "(&s)", &msg);
        s->failure = msg;
        g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "HoldInfo") {
        gboolean hold = FALSE;
        g_variant_get(params, "(b)", &hold);
        // Turning the hold off leaves calls already held waiting; only ReleaseInfo answers them.
        s->hold_info = hold;
        g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "ReleaseInfo") {
        // Answering used up the references, so the list is cleared at once to keep a second
        // ReleaseInfo from touching them. The hold itself stays as set.
        for (auto* held : s->held_info) AnswerInfo(held);
        s->held_info.clear();
        g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "InfoCalls") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", s->info_calls));
    } else if (m == "SetHang") {
        gboolean hang = FALSE;
        g_variant_get(params, "(b)", &hang);
        s->hang = hang;
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
}

// Runs from the main loop rather than inside a signal handler, so calling GLib is allowed.
gboolean Quit(gpointer user) {
    g_main_loop_quit(static_cast<Server*>(user)->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    Server s;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A trailing --record without a file name matches no branch and ends in the usage message
        // with exit code 2.
        if (a == "--record" && i + 1 < argc) s.record_path = argv[++i];
        else if (a == "--markup") s.markup = true;
        else if (a == "--auto-click") s.auto_click = true;
        else {
            std::fprintf(stderr, "usage: %s [--record FILE] [--markup] [--auto-click]\n", argv[0]);
            return 2;
        }
    }
    GError* err = nullptr;
    s.conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!s.conn) {
        std::fprintf(stderr, "no session bus: %s\n", err->message);
        return 1;
    }
    g_dbus_connection_set_exit_on_close(s.conn, FALSE);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    if (!info) {
        std::fprintf(stderr, "introspection: %s\n", err->message);
        return 1;
    }
    static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
    // Both objects are registered before the name is requested, so whoever sees the name owned can
    // already reach them.
    g_dbus_connection_register_object(s.conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, &s,
                                      nullptr, &err);
    g_dbus_connection_register_object(s.conn, "/org/kyv/test/Notifications", info->interfaces[1], &vtable, &s,
                                      nullptr, &err);
    GVariant* reply = g_dbus_connection_call_sync(
        s.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!reply) {
        std::fprintf(stderr, "request name: %s\n", err->message);
        return 1;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1 /* PRIMARY_OWNER */) {
        std::fprintf(stderr, "org.freedesktop.Notifications is owned by another program\n");
        return 1;
    }
    std::printf("ready\n");
    // Stdout is fully buffered when it is a pipe; without the flush the parent would keep waiting
    // for "ready".
    std::fflush(stdout);

    // The loop must exist before the signal sources are added, since Quit uses it.
    s.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, Quit, &s);
    g_unix_signal_add(SIGINT, Quit, &s);
    g_main_loop_run(s.loop);
    for (auto* inv : s.held) g_object_unref(inv);
    g_main_loop_unref(s.loop);
    g_dbus_node_info_unref(info);
    g_object_unref(s.conn);
    return 0;
}
