/*
 * Shows the bridge's page in a WebKitGTK view inside one GTK window and runs the main loop for it.
 * Create builds the window and connects the signals; Run sets the origin that links are judged by,
 * loads the page and blocks until the window closes or Quit is called. Other threads queue idle
 * callbacks to the loop: dialogs through Ask, which returns a future, state and size calls through
 * OnUI, which stops waiting after five seconds. A file drop arrives in two halves, paths from GTK
 * and an element id from the page's script, which Impl joins and hands to a worker thread.
 */
#include "platform/desktop/window.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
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

// What a right-click was over, as far as the menu's entries go: a link or picture of the page's own
// (an address of its origin, or a blob URL only the page can read).
struct MenuTarget {
    // All three stay false when there is no hit test result, so the copy entries are then kept. A
    // picture inside a link can set two of them at once.
    bool own_link = false;
    bool own_image = false;
    bool own_media = false;
};

// Entries the view offers that lead nowhere here: the window opens no other window and shows no
// download (one lands unseen in the home folder), and the page's own addresses open nowhere but in
// this window (a browser given one has no session to show it with).
bool LeadsNowhere(WebKitContextMenuAction a, const MenuTarget& t) {
    // The window and download entries go whatever the target, the copy entries only when the
    // address is the page's own: copying a link to another site stays. Anything else, custom items
    // included, is kept.
    switch (a) {
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
            return true;
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
            return t.own_link;
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
            return t.own_image;
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
            return t.own_media;
        default:
            return false;
    }
}

// Collects first and removes afterwards, because removing an entry during the walk would change
// the list that i->next is read from.
void DropDeadEntries(WebKitContextMenu* menu, const MenuTarget& target) {
    std::vector<WebKitContextMenuItem*> dead;
    for (GList* i = webkit_context_menu_get_items(menu); i != nullptr; i = i->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
        if (LeadsNowhere(webkit_context_menu_item_get_stock_action(item), target)) dead.push_back(item);
    }
    for (auto* item : dead) webkit_context_menu_remove(menu, item);
}

}  // namespace

// Looks only at the environment and opens no connection, so Create can still fail after a true
// answer.
bool DisplayAvailable() {
    const char* ui = std::getenv("KYV_UI");
    if (ui != nullptr && std::string_view(ui) == "headless") return false;
    auto set = [](const char* n) {
        const char* v = std::getenv(n);
        // A variable set to an empty string counts as unset.
        return v != nullptr && *v != '\0';
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

namespace {
// Set by UseProcessorPainting while the process has one thread; read by the windows made later.
std::atomic<bool> processor_painting{false};
}  // namespace

void UseProcessorPainting(const std::string& dri) {
    // Without a GPU, painting through OpenGL runs on a software rasteriser: its shader compiles,
    // textures and raster threads cost far more processor time and memory than painting the
    // layers' tiles on the processor directly. Read by the page's process, which inherits it.
    if (!SoftwareGraphics(dri)) {
        // Written although false is the initial value, so that the flag follows the last call and
        // not an earlier one.
        processor_painting = false;
        return;
    }
    // The final 0 keeps a value already in the environment, and the next line reads the result
    // back: a preset "0" gives false, an unset variable becomes "1" and gives true.
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    processor_painting = std::string_view(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) != "0";
}

bool ProcessorPainting() { return processor_painting; }

// The environment is asked first because it overrides the hardware: LIBGL_ALWAYS_SOFTWARE=1 gives
// true even with a render node present. Another value, such as "0", settles nothing and the
// devices decide.
bool SoftwareGraphics(const std::string& dri) {
    if (const char* soft = std::getenv("LIBGL_ALWAYS_SOFTWARE")) {
        std::string_view v(soft);
        if (v == "1" || v == "true" || v == "y" || v == "yes") return true;
    }
    std::error_code ec;
    // With an error code a missing directory yields no entries instead of throwing, so the answer
    // is true. An entry named renderD128 gives false; card0 does not count.
    for (const auto& e : std::filesystem::directory_iterator(dri, ec))
        if (e.path().filename().string().starts_with("renderD")) return false;
    return true;
}

// Callbacks hold its plain address, so it lives on the heap behind impl_ and does not move when
// the Window's pointer is handed on.
struct Window::Impl {
    // One dialog asked for from another thread; answered once, by the dialog or by the end of the run.
    struct DialogRequest {
        // Selects the fields that count: folder, save or message. A Message also borrows
        // folder.title for its own title.
        enum class Kind { Folder, Save, Message } kind;
        FolderDialog folder;
        SaveDialog save;
        std::string message;
        // Filled in by Ask before the request reaches the loop; the static dialog callbacks find
        // their Impl through it.
        Impl* owner = nullptr;
        // Null until the dialog is built, so CloseDialogs can meet a request that has no widget
        // yet.
        GtkWidget* widget = nullptr;
        bool answered = false;  // under the owner's dialog_mu
        // A promise throws when fulfilled twice, so each set_value goes with setting answered
        // under the same lock.
        std::promise<std::string> answer;
    };

    WindowOptions opts;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string origin;
    // Set by Quit and never cleared, so a Quit that comes before Run makes Run return at once.
    std::atomic<bool> quit{false};
    // True only around gtk_main. OnUI refuses calls outside it, and gtk_main_quit is called only
    // while it holds, as there is otherwise no loop to end.
    std::atomic<bool> running{false};

    std::mutex drop_mu;
    // Paths of the latest drag, waiting for the page's message that says where they landed.
    // drop_mu guards this and drop_workers.
    std::vector<std::string> dropped;
    // Reading dropped files runs off the UI thread; the window joins these before it goes, so no
    // drop outlives what its handler refers to.
    struct DropWorker {
        std::thread thread;
        // Shared with the thread, so the flag keeps its address when the vector moves its
        // elements.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<DropWorker> drop_workers;

    bool InOrigin(std::string_view uri) const {
        return uri == origin || (uri.size() > origin.size() && uri.substr(0, origin.size()) == origin &&
                                 (uri[origin.size()] == '/' || uri[origin.size()] == '?' || uri[origin.size()] == '#'));
    }

    // What the page's own frames show (a file preview's static render, a PDF it made): these load
    // nothing from anywhere.
    bool FrameOfThePage(std::string_view uri) const {
        return uri == "about:srcdoc" || uri == "about:blank" || OwnBlob(uri);
    }
    // A blob URL carries its maker's origin after the scheme, so the five characters of "blob:"
    // are cut off and the rest is judged like any other address.
    bool OwnBlob(std::string_view uri) const { return uri.starts_with("blob:") && InOrigin(uri.substr(5)); }
    // An address only this window can show.
    bool OwnAddress(const char* uri) const { return uri != nullptr && (InOrigin(uri) || OwnBlob(uri)); }

    // Lets navigations to the page's own addresses go ahead and stops the rest. A stopped address
    // of the origin is loaded in this view instead, another one goes to open_external.
    static gboolean OnDecide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer self) {
        auto* m = static_cast<Impl*>(self);
        // FALSE leaves response decisions to WebKit. This check has to precede the cast below,
        // which is valid only for these two types.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string u = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (m->InOrigin(u) || m->FrameOfThePage(u))) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        // The load comes back through OnDecide as a plain navigation and is let through there.
        if (m->InOrigin(u)) {
            webkit_web_view_load_uri(m->view, u.c_str());  // a new-window link of our own stays here
        } else if (m->opts.open_external && !u.empty()) {
            m->opts.open_external(u);
        }
        return TRUE;
    }

    // A menu left with no entry is not shown.
    static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer self) {
        auto* m = static_cast<Impl*>(self);
        MenuTarget target;
        if (hit != nullptr) {
            target.own_link = webkit_hit_test_result_context_is_link(hit) &&
                              m->OwnAddress(webkit_hit_test_result_get_link_uri(hit));
            target.own_image = webkit_hit_test_result_context_is_image(hit) &&
                               m->OwnAddress(webkit_hit_test_result_get_image_uri(hit));
            target.own_media = webkit_hit_test_result_context_is_media(hit) &&
                               m->OwnAddress(webkit_hit_test_result_get_media_uri(hit));
        }
        DropDeadEntries(menu, target);
        // TRUE from this signal keeps WebKit from showing the menu; FALSE shows what is left of
        // it.
        return webkit_context_menu_get_n_items(menu) == 0;
    }

    // First half of a drop: keeps the file paths until OnDropMessage brings the element's id. Each
    // new list replaces the one before, so a drag that never ended in a drop adds nothing to the
    // next.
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
        // Anything but a string counts as no id. g_free accepts null, so that case needs no
        // branch.
        gchar* s = jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
        std::string id = s ? s : "";
        g_free(s);
        std::vector<std::string> paths;
        {
            // The swap empties the stored list, so one drop's paths are delivered once. The scope
            // ends here because the same mutex is locked again below.
            std::lock_guard lk(m->drop_mu);
            // The view fetches a drag's data when it enters, so the latest data belongs to this drop.
            paths.swap(m->dropped);
        }
        if (paths.empty() || !m->opts.on_files_dropped) return;
        std::lock_guard lk(m->drop_mu);
        // Finished threads are collected at each drop, so they do not pile up over a long session.
        // The join is short, as setting done is the thread's last step, and it is needed because
        // destroying a joinable std::thread ends the process.
        std::erase_if(m->drop_workers, [](DropWorker& w) {
            if (!*w.done) return false;
            w.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The thread owns its copies of the handler, id and paths, since this callback returns
        // while the reading may still go on.
        std::thread t([fn = m->opts.on_files_dropped, id = std::move(id), paths = std::move(paths), done] {
            fn(id, paths);
            *done = true;
        });
        m->drop_workers.push_back({std::move(t), std::move(done)});
    }

    // Dialogs asked for and not yet answered; closed once the run has ended.
    std::mutex dialog_mu;
    // Never reset: a request made after the run is answered with "" at once instead of waiting for
    // a loop that has ended.
    bool dialogs_closed = false;
    std::vector<std::shared_ptr<DialogRequest>> dialogs;

    // Queues a dialog for the toolkit's thread and returns the future of its answer. Waiting on
    // that future from the toolkit's own thread would block the loop that has to show the dialog.
    std::future<std::string> Ask(std::shared_ptr<DialogRequest> req) {
        req->owner = this;
        auto answer = req->answer.get_future();
        // Held across the check and the insertion, so CloseDialogs either finds the request in the
        // list or has already set the flag tested here. No request can fall between the two and
        // wait for ever.
        std::lock_guard lk(dialog_mu);
        if (dialogs_closed) {
            req->answered = true;
            req->answer.set_value("");
            return answer;
        }
        dialogs.push_back(req);
        // GLib carries a bare pointer, so a shared_ptr on the heap holds the reference.
        // ShowDialogIdle frees it or hands it on to the dialog's signal.
        g_idle_add(ShowDialogIdle, new std::shared_ptr<DialogRequest>(std::move(req)));
        return answer;
    }

    // Answers a request and forgets it; false when it was answered already.
    bool Answer(const std::shared_ptr<DialogRequest>& req, std::string value) {
        std::lock_guard lk(dialog_mu);
        if (req->answered) return false;
        req->answered = true;
        req->answer.set_value(std::move(value));
        std::erase(dialogs, req);
        return true;
    }

    static void OnDialogResponse(GtkDialog* dialog, gint response, gpointer data) {
        auto* holder = static_cast<std::shared_ptr<DialogRequest>*>(data);
        // Copied so that the request outlives the list's reference, which Answer drops, and the
        // holder, which goes with the dialog.
        std::shared_ptr<DialogRequest> req = *holder;
        std::string chosen;
        // Cancelling or closing the dialog leaves chosen empty, the same answer as when the run
        // ends. A message gives "" however it is dismissed.
        if (req->kind != DialogRequest::Kind::Message && response == GTK_RESPONSE_ACCEPT) {
            if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                chosen = f;
                g_free(f);
            }
        }
        req->owner->Answer(req, std::move(chosen));
        req->widget = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dialog));
    }

    static gboolean ShowDialogIdle(gpointer data) {
        auto* holder = static_cast<std::shared_ptr<DialogRequest>*>(data);
        DialogRequest& req = **holder;
        Impl* m = req.owner;
        {
            std::lock_guard lk(m->dialog_mu);
            // The run ended while the request was still queued, so its caller already has an
            // answer. No signal owns the holder on this path, so it is freed here.
            if (req.answered) {
                delete holder;
                return G_SOURCE_REMOVE;
            }
        }
        GtkWindow* parent = m->window != nullptr ? GTK_WINDOW(m->window) : nullptr;
        GtkWidget* w = nullptr;
        switch (req.kind) {
            case DialogRequest::Kind::Folder:
                w = gtk_file_chooser_dialog_new(req.folder.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
                gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(w), FALSE);
                gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(w), TRUE);
                break;
            case DialogRequest::Kind::Save: {
                w = gtk_file_chooser_dialog_new(req.save.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
                gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(w), TRUE);
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(w), req.save.suggested_name.c_str());
                if (!req.save.filter_pattern.empty()) {
                    GtkFileFilter* f = gtk_file_filter_new();
                    gtk_file_filter_set_name(f, req.save.filter_label.c_str());
                    gtk_file_filter_add_pattern(f, req.save.filter_pattern.c_str());
                    // The chooser takes over the new filter's floating reference, so nothing is
                    // released here.
                    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(w), f);
                }
                break;
            }
            case DialogRequest::Kind::Message:
                // Passing the text as an argument to "%s" shows a percent sign in it as it is,
                // instead of reading it as a format.
                w = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                           req.message.c_str());
                gtk_window_set_title(GTK_WINDOW(w), req.folder.title.c_str());
                break;
        }
        req.widget = w;
        gtk_window_set_modal(GTK_WINDOW(w), parent != nullptr);
        // The handler owns the holder from here and frees it with the dialog.
        g_signal_connect_data(w, "response", G_CALLBACK(OnDialogResponse), holder,
                              +[](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<DialogRequest>*>(d); },
                              GConnectFlags(0));
        gtk_widget_show_all(w);
        return G_SOURCE_REMOVE;
    }

    // The toolkit is used on its own thread only: the page's calls arrive on bridge threads and
    // wait for the UI thread to run them.
    template <class T>
    Result<T> OnUI(std::function<Result<T>()> fn) {
        // Outside the run nothing would take the task from the queue, so the call fails without
        // waiting. On the toolkit's own thread the wait below would hold up its own task until the
        // limit passes.
        if (!running) return fail("the window is not shown");
        // The task can still run after its caller has given up, so fn must not refer to the
        // caller's locals; the methods below capture sizes and flags by value.
        auto task = new std::packaged_task<Result<T>()>(std::move(fn));
        auto answer = task->get_future();
        // Default priority puts the task ahead of GTK's resizing and redrawing, which run at lower
        // priorities. The notify function deletes the task when its source goes.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer t) -> gboolean {
                (*static_cast<std::packaged_task<Result<T>()>*>(t))();
                return G_SOURCE_REMOVE;
            },
            task, +[](gpointer t) { delete static_cast<std::packaged_task<Result<T>()>*>(t); });
        // A loop that has ended never runs the task; its caller must not wait for ever.
        if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            return fail("the window did not answer");
        // The result lies in state the future shares, so it remains after the task is deleted.
        return answer.get();
    }

    WindowState ReadState() const {
        WindowState s;
        s.window = true;
        // A closed window is reported as a state and not as an error; the sizes keep their
        // defaults.
        if (window == nullptr) {
            s.visible = false;
            return s;
        }
        gtk_window_get_size(GTK_WINDOW(window), &s.width, &s.height);
        s.visible = gtk_widget_get_visible(window);
        s.maximised = gtk_window_is_maximized(GTK_WINDOW(window));
        // There is no GdkWindow before the widget is realised; fullscreen then keeps its default.
        if (GdkWindow* g = gtk_widget_get_window(window))
            s.fullscreen = (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return s;
    }

    // At the end of the run, on the toolkit's thread: every open dialog goes, answering nothing.
    void CloseDialogs() {
        std::vector<std::shared_ptr<DialogRequest>> open;
        {
            std::lock_guard lk(dialog_mu);
            dialogs_closed = true;
            open.swap(dialogs);
            for (auto& r : open) {
                r->answered = true;
                r->answer.set_value("");
            }
        }
        for (auto& r : open)
            if (r->widget != nullptr) {
                GtkWidget* w = std::exchange(r->widget, nullptr);
                gtk_widget_destroy(w);
            }
    }

    static gboolean QuitIdle(gpointer self) {
        auto* m = static_cast<Impl*>(self);
        if (m->running) gtk_main_quit();
        return G_SOURCE_REMOVE;
    }

    static gboolean PresentIdle(gpointer self) {
        auto* m = static_cast<Impl*>(self);
        // The window may have been closed after Present queued this call.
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
    // Reports a display that cannot be opened, where gtk_init would end the program.
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    std::unique_ptr<Window> w(new Window());
    w->impl_ = std::make_unique<Impl>();
    Impl& m = *w->impl_;
    m.opts = std::move(opts);

    WebKitWebContext* context = nullptr;
    // A data_dir of /p gives /p/data and /p/cache. An empty one leaves context null, and the view
    // uses the default context.
    if (!m.opts.data_dir.empty()) {
        std::string data = m.opts.data_dir + "/data", cache = m.opts.data_dir + "/cache";
        WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(mgr);
        g_object_unref(mgr);
    }
    // The page and its files come from the program itself over loopback: the browser-sized memory
    // caches and the back/forward page cache would only hold memory.
    webkit_web_context_set_cache_model(context != nullptr ? context : webkit_web_context_get_default(),
                                       WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Injected at document start, so the capturing listeners are in place before the page's own
    // scripts run.
    WebKitUserScript* script = webkit_user_script_new(kDropScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    // The part after the colons and the name registered below must both match the one the drop
    // script posts to. Connecting first leaves no moment when a message has no listener.
    g_signal_connect(ucm, "script-message-received::kyvDrop", G_CALLBACK(Impl::OnDropMessage), &m);
    webkit_user_content_manager_register_script_message_handler(ucm, "kyvDrop");

    if (context != nullptr) {
        m.view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
        // The view keeps its own reference to the context, and to ucm below, so the ones from
        // creation are given up.
        g_object_unref(context);
    } else {
        m.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
    }
    g_object_unref(ucm);
    GdkRGBA white{1.0, 1.0, 1.0, 1.0};
    webkit_web_view_set_background_color(m.view, &white);
    WebKitSettings* settings = webkit_web_view_get_settings(m.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Compositing the painted layers is OpenGL too, on the same software rasteriser: its threads
    // took most of the page process's time at start, and more memory, for the same picture.
    if (ProcessorPainting())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(m.view, "decide-policy", G_CALLBACK(Impl::OnDecide), &m);
    g_signal_connect(m.view, "drag-data-received", G_CALLBACK(Impl::OnDragData), &m);
    g_signal_connect(m.view, "context-menu", G_CALLBACK(Impl::OnContextMenu), &m);

    m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m.window), m.opts.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(m.window), m.opts.width, m.opts.height);
    gtk_window_set_position(GTK_WINDOW(m.window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(m.window), TRUE);
    gtk_container_add(GTK_CONTAINER(m.window), GTK_WIDGET(m.view));
    // Runs when the user closes the window and when the destructor destroys it. Only the first
    // finds running true and ends the loop.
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
    // The window goes first, so no further drop can start a worker while the earlier ones are
    // joined.
    if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
    std::vector<Impl::DropWorker> workers;
    {
        // Moved out under the lock and joined without it. Each join waits for on_files_dropped to
        // return, so a long read delays the destructor.
        std::lock_guard lk(impl_->drop_mu);
        workers.swap(impl_->drop_workers);
    }
    for (auto& w : workers) w.thread.join();
}

Status Window::Run(const std::string& start_url) {
    Impl& m = *impl_;
    if (m.quit) return ok();
    std::size_t path = start_url.find('/', start_url.find("://") + 3);
    // Must precede the load, as OnDecide judges even the first navigation by it.
    m.origin = start_url.substr(0, path);
    if (!m.opts.icon_png.empty()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        // icon_png is only a view, so its bytes must still exist now, after Create. A picture that
        // does not decode leaves the window without this icon and the run goes on.
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(m.opts.icon_png.data()),
                                    m.opts.icon_png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            // The pixbuf belongs to the loader; the window takes its own reference before the
            // loader is released.
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(m.window), icon);
        }
        g_object_unref(loader);
    }
    webkit_web_view_load_uri(m.view, start_url.c_str());
    gtk_widget_show_all(m.window);
    // Set before quit is tested: an earlier Quit is seen by the test, and a later one leaves a
    // QuitIdle that the loop runs with running already true.
    m.running = true;
    if (!m.quit) gtk_main();
    // Cleared before the dialogs close, so new OnUI calls fail at once.
    m.running = false;
    m.CloseDialogs();
    return ok();
}

void Window::Quit() {
    impl_->quit = true;
    g_idle_add(Impl::QuitIdle, impl_.get());
}

void Window::Present() {
    if (impl_->window != nullptr) g_idle_add(Impl::PresentIdle, impl_.get());
}

Result<std::string> Window::ChooseFolder(const FolderDialog& d) {
    auto req = std::make_shared<Impl::DialogRequest>();
    req->kind = Impl::DialogRequest::Kind::Folder;
    req->folder = d;
    // Waits without a limit, since the user may take any time to choose; an empty string means
    // nothing was chosen.
    return impl_->Ask(std::move(req)).get();
}

Result<std::string> Window::ChooseSaveFile(const SaveDialog& d) {
    auto req = std::make_shared<Impl::DialogRequest>();
    req->kind = Impl::DialogRequest::Kind::Save;
    req->save = d;
    return impl_->Ask(std::move(req)).get();
}

Result<WindowState> Window::State() {
    return impl_->OnUI<WindowState>([m = impl_.get()]() -> Result<WindowState> { return m->ReadState(); });
}

Status Window::SetSize(int width, int height) {
    // The bool only fills OnUI's result type; what counts is whether an error came back.
    auto r = impl_->OnUI<bool>([m = impl_.get(), width, height]() -> Result<bool> {
        if (m->window == nullptr) return fail("the window is closed");
        gtk_window_resize(GTK_WINDOW(m->window), width, height);
        return true;
    });
    KYV_TRY(r);
    return ok();
}

Status Window::SetFullscreen(bool on) {
    auto r = impl_->OnUI<bool>([m = impl_.get(), on]() -> Result<bool> {
        if (m->window == nullptr) return fail("the window is closed");
        if (on) gtk_window_fullscreen(GTK_WINDOW(m->window));
        else gtk_window_unfullscreen(GTK_WINDOW(m->window));
        return true;
    });
    KYV_TRY(r);
    return ok();
}

Status Window::SetVisible(bool visible) {
    auto r = impl_->OnUI<bool>([m = impl_.get(), visible]() -> Result<bool> {
        if (m->window == nullptr) return fail("the window is closed");
        if (visible) {
            gtk_widget_show(m->window);
            gtk_window_present(GTK_WINDOW(m->window));
        } else {
            // Hiding, unlike closing, keeps the widget and the loop, so the window can be shown
            // again.
            gtk_widget_hide(m->window);
        }
        return true;
    });
    KYV_TRY(r);
    return ok();
}

bool Window::ShowMessage(const std::string& title, const std::string& message) {
    auto req = std::make_shared<Impl::DialogRequest>();
    req->kind = Impl::DialogRequest::Kind::Message;
    req->folder.title = title;
    req->message = message;
    {
        // The scope must end before Ask, which locks the same mutex; std::mutex cannot be locked
        // twice by one thread.
        std::lock_guard lk(impl_->dialog_mu);
        if (impl_->dialogs_closed) return false;
    }
    // A future that comes from a promise does not block when it is destroyed, so dropping it here
    // lets the caller go on.
    impl_->Ask(std::move(req));  // shown without waiting for the reader
    return true;
}

}  // namespace kyv::platform::desktop
