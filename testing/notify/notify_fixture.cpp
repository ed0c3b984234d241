/*
 * Spawns the server binary as a child process, waits until it prints "ready", then drives it over
 * the session bus. Control methods pass through Impl::Call, which makes one blocking D-Bus call
 * and hands back the reply or an error; those without an answer go by way of Control. Impl owns
 * both the child and the bus connection, so dropping the NotifyServer, or failing halfway through
 * Start, also ends the server.
 */
#include "testing/notify/notify_fixture.h"

#include <cstdlib>

#include <poll.h>
#include <unistd.h>

#include <gio/gio.h>

#include "platform/process/process.h"

namespace kyv::testing {

struct NotifyServer::Impl {
    std::unique_ptr<platform::process::Child> child;
    GDBusConnection* conn = nullptr;

    // Copes with a half-built Impl, since Start can fail before either member is set. SIGTERM lets
    // the server leave its main loop; Kill follows only if it is still running after 10 seconds.
    ~Impl() {
        if (conn) g_object_unref(conn);
        if (child) {
            ::kill(child->pid(), SIGTERM);
            if (!child->WaitFor(std::chrono::seconds(10))) child->Kill();
        }
    }

    // The caller owns the returned variant and must unref it. A floating `params` is consumed by
    // the call, and a reply whose type differs from `reply_type` comes back as an error.
    Result<GVariant*> Call(const char* method, GVariant* params, const char* reply_type) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.Notifications", "/org/kyv/test/Notifications",
                                                  "org.kyv.test.Notifications", method, params,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                  &err);
        if (!r) {
            std::string m = err->message;
            g_error_free(err);
            return fail("test notification server: " + m);
        }
        return r;
    }

    // A control method without an answer.
    Status Control(const char* method, GVariant* params) {
        auto r = Call(method, params, "()");
        KYV_TRY(r);
        g_variant_unref(*r);
        return ok();
    }
};

NotifyServer::NotifyServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NotifyServer::~NotifyServer() = default;

Result<std::unique_ptr<NotifyServer>> NotifyServer::Start(std::vector<std::string> args) {
    const char* bin = std::getenv("KYV_NOTIFY_SERVER");
    if (!bin || !*bin) return fail("KYV_NOTIFY_SERVER must name the test notification server");
    platform::process::Options o;
    o.argv = {bin};
    for (auto& a : args) o.argv.push_back(std::move(a));
    o.pipe_stdin = false;
    o.pipe_stderr = false;
    auto impl = std::make_unique<Impl>();
    auto child = platform::process::Child::Spawn(o);
    KYV_TRY(child);
    impl->child = std::move(*child);
    // "ready" once it owns the name.
    std::string out;
    // One read may bring only part of the line, say "rea" and then "dy\n", so the output is
    // gathered before searching. The 10 seconds apply to each wait, not to the whole start.
    while (out.find("ready\n") == std::string::npos) {
        pollfd p{impl->child->stdout_fd(), POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return fail("test notification server did not start");
        char buf[64];
        ssize_t n = read(impl->child->stdout_fd(), buf, sizeof buf);
        if (n <= 0) return fail("test notification server ended: " + out);
        out.append(buf, static_cast<std::size_t>(n));
    }
    GError* err = nullptr;
    impl->conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!impl->conn) {
        std::string m = err->message;
        g_error_free(err);
        return fail("session bus: " + m);
    }
    // GIO's shared bus connection ends the process by default when the bus goes away; the test
    // must outlive that.
    g_dbus_connection_set_exit_on_close(impl->conn, FALSE);
    return std::unique_ptr<NotifyServer>(new NotifyServer(std::move(impl)));
}

Result<Json> NotifyServer::Calls() {
    auto r = impl_->Call("Calls", nullptr, "(s)");
    KYV_TRY(r);
    const gchar* text = nullptr;
    // "&s" borrows the text from the reply, so it is parsed before the unref.
    g_variant_get(*r, "(&s)", &text);
    auto j = json::Parse(text);
    g_variant_unref(*r);
    return j;
}

Status NotifyServer::Click(uint32_t id, const std::string& action) {
    return impl_->Control("Click", g_variant_new("(us)", id, action.c_str()));
}
Status NotifyServer::SetFailure(const std::string& message) {
    return impl_->Control("SetFailure", g_variant_new("(s)", message.c_str()));
}
Status NotifyServer::SetHang(bool hang) { return impl_->Control("SetHang", g_variant_new("(b)", hang)); }
Status NotifyServer::HoldInfo(bool hold) { return impl_->Control("HoldInfo", g_variant_new("(b)", hold)); }
Status NotifyServer::ReleaseInfo() { return impl_->Control("ReleaseInfo", nullptr); }

// Held calls count too, so a test can wait until a call has arrived before it releases it.
Result<uint32_t> NotifyServer::InfoCalls() {
    auto r = impl_->Call("InfoCalls", nullptr, "(u)");
    KYV_TRY(r);
    guint32 n = 0;
    g_variant_get(*r, "(u)", &n);
    g_variant_unref(*r);
    return n;
}

}  // namespace kyv::testing
