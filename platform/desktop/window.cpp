#include "platform/desktop/window.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kyv::platform::desktop {
namespace {

// Reports file drops with the id of the element under them (or of its nearest ancestor with one).
constexpr const char* kDropScript = R"JS((() => {
  const hasFiles = (e) => !!e.dataTransfer && Array.prototype.indexOf.call(e.dataTransfer.types, 'Files') >= 0;
  document.addEventListener('dragover', (e) => { if (hasFiles(e)) e.preventDefault(); }, true);
  document.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    const el = e.target && e.target.closest ? e.target.closest('[id]') : null;
    window.webkit.messageHandlers.kyvDrop.postMessage(el ? el.id : '');
  }, true);
})();)JS";

}  // namespace

bool DisplayAvailable() {
    const char* ui = std::getenv("KYV_UI");
    if (ui != nullptr && std::string_view(ui) == "headless") return false;
    auto set = [](const char* n) {
        const char* v = std::getenv(n);
        return v != nullptr && *v != '\0';
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

struct Window::Impl {
    WindowOptions opts;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string origin;
    std::atomic<bool> quit{false};
    bool running = false;

    std::mutex drop_mu;
    std::vector<std::string> dropped;
    // Reading dropped files runs off the UI thread; the window joins these before it goes, so no
    // drop outlives what its handler refers to.
    struct DropWorker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<DropWorker> drop_workers;

    bool InOrigin(std::string_view uri) const {
        return uri == origin || (uri.size() > origin.size() && uri.substr(0, origin.size()) == origin &&
                                 (uri[origin.size()] == '/' || uri[origin.size()] == '?' || uri[origin.size()] == '#'));
    }

    static gboolean OnDecide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer self) {
        auto* m = static_cast<Impl*>(self);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string u = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && m->InOrigin(u)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        if (m->InOrigin(u)) {
            webkit_web_view_load_uri(m->view, u.c_str());  // a new-window link of our own stays here
        } else if (m->opts.open_external && !u.empty()) {
            m->opts.open_external(u);
        }
        return TRUE;
    }

    static void OnDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer self) {
        auto* m = static_cast<Impl*>(self);
        gchar** uris = gtk_selection_data_get_uris(data);
        if (uris == nullptr) return;
        std::vector<std::string> paths;
        for (gchar** u = uris; *u != nullptr; ++u) {
            gchar* p = g_filename_from_uri(*u, nullptr, nullptr);
            if (p != nullptr) {
                paths.emplace_back(p);
                g_free(p);
            }
        }
        g_strfreev(uris);
        std::lock_guard lk(m->drop_mu);
        m->dropped = std::move(paths);
    }

    static void OnDropMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* m = static_cast<Impl*>(self);
        JSCValue* v = webkit_javascript_result_get_js_value(result);
        gchar* s = jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
        std::string id = s ? s : "";
        g_free(s);
        std::vector<std::string> paths;
        {
            std::lock_guard lk(m->drop_mu);
            // The view fetches a drag's data when it enters, so the latest data belongs to this drop.
            paths.swap(m->dropped);
        }
        if (paths.empty() || !m->opts.on_files_dropped) return;
        std::lock_guard lk(m->drop_mu);
        std::erase_if(m->drop_workers, [](DropWorker& w) {
            if (!*w.done) return false;
            w.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread t([fn = m->opts.on_files_dropped, id = std::move(id), paths = std::move(paths), done] {
            fn(id, paths);
            *done = true;
        });
        m->drop_workers.push_back({std::move(t), std::move(done)});
    }

    static gboolean QuitIdle(gpointer self) {
        auto* m = static_cast<Impl*>(self);
        if (m->running) gtk_main_quit();
        return G_SOURCE_REMOVE;
    }

    struct Message {
        Impl* m;
        std::string title, text;
    };
    // Not modal: the page goes on while the message is open.
    static gboolean MessageIdle(gpointer data) {
        std::unique_ptr<Message> msg(static_cast<Message*>(data));
        if (msg->m->window == nullptr) return G_SOURCE_REMOVE;
        GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(msg->m->window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                              GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", msg->text.c_str());
        gtk_window_set_title(GTK_WINDOW(d), msg->title.c_str());
        g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(d);
        return G_SOURCE_REMOVE;
    }

    static gboolean PresentIdle(gpointer self) {
        auto* m = static_cast<Impl*>(self);
        if (m->window == nullptr) return G_SOURCE_REMOVE;
        GtkWindow* w = GTK_WINDOW(m->window);
        gtk_widget_show(m->window);
        gtk_window_deiconify(w);
        gtk_window_unmaximize(w);
        gtk_window_present(w);
        return G_SOURCE_REMOVE;
    }
};

Result<std::unique_ptr<Window>> Window::Create(WindowOptions opts) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    std::unique_ptr<Window> w(new Window());
    w->impl_ = std::make_unique<Impl>();
    Impl& m = *w->impl_;
    m.opts = std::move(opts);

    WebKitWebContext* context = nullptr;
    if (!m.opts.data_dir.empty()) {
        std::string data = m.opts.data_dir + "/data", cache = m.opts.data_dir + "/cache";
        WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(mgr);
        g_object_unref(mgr);
    }
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(kDropScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(ucm, "script-message-received::kyvDrop", G_CALLBACK(Impl::OnDropMessage), &m);
    webkit_user_content_manager_register_script_message_handler(ucm, "kyvDrop");

    if (context != nullptr) {
        m.view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
        g_object_unref(context);
    } else {
        m.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
    }
    g_object_unref(ucm);
    GdkRGBA white{1.0, 1.0, 1.0, 1.0};
    webkit_web_view_set_background_color(m.view, &white);
    WebKitSettings* settings = webkit_web_view_get_settings(m.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(m.view, "decide-policy", G_CALLBACK(Impl::OnDecide), &m);
    g_signal_connect(m.view, "drag-data-received", G_CALLBACK(Impl::OnDragData), &m);

    m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m.window), m.opts.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(m.window), m.opts.width, m.opts.height);
    gtk_window_set_position(GTK_WINDOW(m.window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(m.window), TRUE);
    gtk_container_add(GTK_CONTAINER(m.window), GTK_WIDGET(m.view));
    g_signal_connect(m.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* impl = static_cast<Impl*>(self);
                         impl->window = nullptr;
                         if (impl->running) gtk_main_quit();
                     }),
                     &m);
    return w;
}

Window::~Window() {
    if (!impl_) return;
    if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
    std::vector<Impl::DropWorker> workers;
    {
        std::lock_guard lk(impl_->drop_mu);
        workers.swap(impl_->drop_workers);
    }
    for (auto& w : workers) w.thread.join();
}

Status Window::Run(const std::string& start_url) {
    Impl& m = *impl_;
    if (m.quit) return ok();
    std::size_t path = start_url.find('/', start_url.find("://") + 3);
    m.origin = start_url.substr(0, path);
    if (!m.opts.icon_png.empty()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(m.opts.icon_png.data()),
                                    m.opts.icon_png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(m.window), icon);
        }
        g_object_unref(loader);
    }
    webkit_web_view_load_uri(m.view, start_url.c_str());
    gtk_widget_show_all(m.window);
    m.running = true;
    if (!m.quit) gtk_main();
    m.running = false;
    return ok();
}

void Window::Quit() {
    impl_->quit = true;
    g_idle_add(Impl::QuitIdle, impl_.get());
}

void Window::Present() {
    if (impl_->window != nullptr) g_idle_add(Impl::PresentIdle, impl_.get());
}

bool Window::ShowMessage(const std::string& title, const std::string& message) {
    if (impl_->window == nullptr) return false;
    g_idle_add(Impl::MessageIdle, new Impl::Message{impl_.get(), title, message});
    return true;
}

}  // namespace kyv::platform::desktop
