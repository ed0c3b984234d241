// The window under a virtual X server (ctest label xvfb): its dialogs, asked for from other threads,
// shown on the toolkit's thread, and answered "nothing chosen" when the window's run ends; the
// entries of its right-click menus.
#include "platform/desktop/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

// Last: Xlib defines macros (Status, Bool, None) that clash with our names.
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None

namespace kyv::platform::desktop {
namespace {

// Reports the titles of top-level windows as the X server maps them.
class MapWatcher {
public:
    MapWatcher() : d_(XOpenDisplay(nullptr)) {
        if (d_ != nullptr) {
            XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
            XSync(d_, 0);
        }
    }
    ~MapWatcher() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    // Blocks until a window with this title is mapped.
    void WaitFor(const std::string& title) {
        for (;;) {
            XEvent ev;
            XNextEvent(d_, &ev);
            if (ev.type != MapNotify) continue;
            char* name = nullptr;
            if (XFetchName(d_, ev.xmap.window, &name) && name != nullptr) {
                std::string n = name;
                XFree(name);
                if (n == title) return;
            }
        }
    }

private:
    Display* d_;
};

TEST(WindowDialogs, ShowOnTheWindowAndEndWithIt) {
    WindowOptions o;
    o.title = "dialog test window";
    auto w = Window::Create(o);
    ASSERT_TRUE(w) << w.error().message;
    MapWatcher maps;
    ASSERT_TRUE(maps.ok());

    std::promise<Result<std::string>> folder, save;
    std::thread asker([&] {
        folder.set_value((*w)->ChooseFolder({"Pick a folder (test)"}));
        save.set_value((*w)->ChooseSaveFile({"Save (test)", "shot.png", "PNG Images (*.png)", "*.png"}));
    });
    std::thread driver([&] {
        maps.WaitFor("Pick a folder (test)");
        // The folder dialog is up and its caller waits; the window's end answers it.
        EXPECT_TRUE((*w)->ShowMessage("Message (test)", "body"));
        maps.WaitFor("Message (test)");
        (*w)->Quit();
    });
    ASSERT_TRUE((*w)->Run("http://127.0.0.1:9/"));
    driver.join();
    auto chosen = folder.get_future().get();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, "");
    asker.join();
    // Asked for after the run: answered at once.
    auto late = save.get_future().get();
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, "");
    EXPECT_EQ(*(*w)->ChooseFolder({}), "");
    EXPECT_FALSE((*w)->ShowMessage("too late", "nothing shows"));
}

// A page of the window's origin whose picture is a blob URL, as the page's task pictures are, and whose
// words are selected as the menu over them is asked for.
constexpr const char* kMenuPage = R"HTML(<!doctype html><body style="margin:0">
<img id="pic" style="position:absolute;left:0;top:0;width:200px;height:200px">
<a href="/archive" style="position:absolute;left:300px;top:20px;font-size:40px">Archive</a>
<a href="https://example.invalid/" style="position:absolute;left:300px;top:120px;font-size:40px">Away</a>
<iframe sandbox="" srcdoc="<p>frame</p>" style="position:absolute;left:0;top:300px;width:200px;height:150px"></iframe>
<p id="words" style="position:absolute;left:300px;top:220px;margin:0;font-size:40px">Selected words</p>
<script>
const words = document.getElementById('words');
words.addEventListener('contextmenu', () => getSelection().selectAllChildren(words));
const c = document.createElement('canvas');
c.width = c.height = 20;
c.getContext('2d').fillRect(0, 0, 20, 20);
c.toBlob((b) => {
  const img = document.getElementById('pic');
  img.onload = () => (document.title = 'ready');
  img.src = URL.createObjectURL(b);
});
</script>)HTML";

// Right-clicks each place of the page in turn, through the display, and reads the menu the window
// would show there; the menu is then not shown.
struct MenuProbe {
    struct Place {
        std::string name;
        int x, y;
        std::optional<std::vector<int>> entries;  // stock actions
    };
    Window* window = nullptr;
    WebKitWebView* view = nullptr;
    std::vector<Place> places;
    bool loading = false;
    int ticks = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);

    Place* Waiting() {
        for (auto& p : places)
            if (!p.entries) return &p;
        return nullptr;
    }

    // A click sent again on a slow machine may bring a second menu: the menu goes to the place
    // that was clicked.
    static gboolean OnMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent* event, WebKitHitTestResult*, gpointer self) {
        auto* p = static_cast<MenuProbe*>(self);
        double x = 0, y = 0;
        if (event == nullptr || !gdk_event_get_coords(event, &x, &y)) return TRUE;
        for (auto& place : p->places) {
            if (std::abs(place.x - x) > 2 || std::abs(place.y - y) > 2) continue;
            place.entries.emplace();
            for (GList* i = webkit_context_menu_get_items(menu); i != nullptr; i = i->next)
                place.entries->push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(i->data)));
        }
        return TRUE;
    }

    static gboolean Tick(gpointer self) {
        auto* p = static_cast<MenuProbe*>(self);
        Place* place = p->Waiting();
        if (place == nullptr || std::chrono::steady_clock::now() > p->deadline) {
            p->window->Quit();
            return G_SOURCE_REMOVE;
        }
        const char* title = webkit_web_view_get_title(p->view);
        if (title == nullptr || std::string_view(title) != "ready") {
            if (!p->loading) webkit_web_view_load_html(p->view, kMenuPage, "http://127.0.0.1:9/");
            p->loading = true;
            return G_SOURCE_CONTINUE;
        }
        // A click a second; a menu that did not come gets another.
        if (p->ticks++ % 20 == 0) {
            int x = 0, y = 0;
            gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(p->view)), &x, &y);
            std::string click = "xdotool mousemove " + std::to_string(x + place->x) + " " +
                                std::to_string(y + place->y) + " click 3 mousemove 0 0";
            EXPECT_EQ(std::system(click.c_str()), 0) << click;
        }
        return G_SOURCE_CONTINUE;
    }
};

WebKitWebView* ViewOf(const std::string& title) {
    WebKitWebView* view = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* i = all; i != nullptr; i = i->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(i->data));
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(i->data));
        if (t != nullptr && title == t && child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(all);
    return view;
}

TEST(WindowMenu, OffersOnlyEntriesThatWork) {
    WindowOptions o;
    o.title = "menu test window";
    o.width = 800;
    o.height = 600;
    auto w = Window::Create(o);
    ASSERT_TRUE(w) << w.error().message;
    MenuProbe probe;
    probe.window = w->get();
    probe.view = ViewOf(o.title);
    ASSERT_NE(probe.view, nullptr);
    probe.places = {{"picture", 100, 100, {}}, {"own link", 340, 45, {}}, {"other link", 340, 145, {}},
                    {"selected text", 400, 240, {}}, {"frame", 100, 370, {}}, {"page", 600, 500, {}}};
    // Connected after the window's own handler: it sees the menu as the window leaves it.
    g_signal_connect(probe.view, "context-menu", G_CALLBACK(MenuProbe::OnMenu), &probe);
    g_timeout_add(50, MenuProbe::Tick, &probe);
    ASSERT_TRUE((*w)->Run("http://127.0.0.1:9/"));

    // Each place keeps the entries that work there and shows none that lead nowhere: no window is
    // ever opened and no download shown, and an address of the page's own (its link, a picture's
    // blob URL) opens in no other program.
    const std::set<int> nowhere = {
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,  WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
    };
    struct Expected {
        std::set<int> kept, gone;
    };
    const std::map<std::string, Expected> expected = {
        {"picture", {{WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD}, {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD}}},
        {"own link", {{WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK}, {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD}}},
        {"other link", {{WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD}, {}}},
        {"selected text", {{WEBKIT_CONTEXT_MENU_ACTION_COPY}, {}}},
        {"frame", {{WEBKIT_CONTEXT_MENU_ACTION_RELOAD}, {}}},
        {"page", {{WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_RELOAD}, {}}},
    };
    for (const auto& p : probe.places) {
        ASSERT_TRUE(p.entries) << p.name << ": no menu came";
        std::set<int> shown(p.entries->begin(), p.entries->end());
        const Expected& e = expected.at(p.name);
        for (int a : e.kept) EXPECT_TRUE(shown.contains(a)) << p.name << ": entry " << a << " is gone";
        for (int a : shown)
            EXPECT_FALSE(nowhere.contains(a) || e.gone.contains(a)) << p.name << ": entry " << a << " leads nowhere";
    }
}

// Painting without compositing is chosen only where OpenGL itself would run on the processor.
TEST(WindowGraphics, SoftwareWithoutARenderNodeOrWhenMesaIsToldSo) {
    namespace fs = std::filesystem;
    const char* was = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    fs::path dri = fs::temp_directory_path() / ("window-test-dri-" + std::to_string(::getpid()));
    struct Case {
        std::vector<std::string> nodes;  // files in the folder; none: no folder at all
        const char* libgl;               // LIBGL_ALWAYS_SOFTWARE, or unset
        bool software;
    };
    const Case cases[] = {
        {{}, nullptr, true},
        {{"card0"}, nullptr, true},
        {{"card0", "renderD128"}, nullptr, false},
        {{"renderD129"}, "0", false},
        {{"renderD128"}, "false", false},
        {{"renderD128"}, "1", true},
        {{"renderD128"}, "true", true},
        {{"renderD128"}, "yes", true},
    };
    for (const auto& c : cases) {
        fs::remove_all(dri);
        if (!c.nodes.empty()) fs::create_directories(dri);
        for (const auto& n : c.nodes) std::ofstream(dri / n).put('\n');
        if (c.libgl) setenv("LIBGL_ALWAYS_SOFTWARE", c.libgl, 1);
        else unsetenv("LIBGL_ALWAYS_SOFTWARE");
        EXPECT_EQ(SoftwareGraphics(dri.string()), c.software)
            << (c.nodes.empty() ? "no folder" : c.nodes.back()) << ", LIBGL_ALWAYS_SOFTWARE=" << (c.libgl ? c.libgl : "(unset)");
    }
    fs::remove_all(dri);
    if (saved) setenv("LIBGL_ALWAYS_SOFTWARE", saved->c_str(), 1);
    else unsetenv("LIBGL_ALWAYS_SOFTWARE");
}

// Where the page paints on the processor its layers are composited there too, not through OpenGL
// on a software rasteriser; with a GPU, or painting left to OpenGL by the environment, the view
// keeps the toolkit's own policy.
TEST(WindowGraphics, CompositesOnTheProcessorWhereItPaintsThere) {
    namespace fs = std::filesystem;
    const std::vector<std::string> vars = {"LIBGL_ALWAYS_SOFTWARE", "WEBKIT_SKIA_ENABLE_CPU_RENDERING"};
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto& v : vars) saved[v] = std::getenv(v.c_str()) ? std::optional<std::string>(std::getenv(v.c_str())) : std::nullopt;
    const std::string tag = std::to_string(::getpid());
    const fs::path gpu = fs::temp_directory_path() / ("window-test-gpu-" + tag);
    const fs::path none = fs::temp_directory_path() / ("window-test-no-gpu-" + tag);
    fs::create_directories(gpu);
    std::ofstream(gpu / "renderD128").put('\n');
    WebKitSettings* fresh = webkit_settings_new();
    const WebKitHardwareAccelerationPolicy toolkit = webkit_settings_get_hardware_acceleration_policy(fresh);
    g_object_unref(fresh);
    ASSERT_NE(toolkit, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    struct Case {
        const char* what;
        bool gpu;
        const char* cpu_rendering;  // WEBKIT_SKIA_ENABLE_CPU_RENDERING before the choice, or unset
        bool processor;
    };
    const Case cases[] = {
        {"no GPU", false, nullptr, true},
        {"no GPU, OpenGL painting asked for", false, "0", false},
        {"a GPU", true, nullptr, false},
        {"a GPU, processor painting asked for", true, "1", false},
    };
    for (const auto& c : cases) {
        unsetenv("LIBGL_ALWAYS_SOFTWARE");
        if (c.cpu_rendering) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", c.cpu_rendering, 1);
        else unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
        UseProcessorPainting((c.gpu ? gpu : none).string());
        EXPECT_EQ(ProcessorPainting(), c.processor) << c.what;
        WindowOptions o;
        o.title = "graphics test window";
        auto w = Window::Create(o);
        ASSERT_TRUE(w) << w.error().message;
        WebKitWebView* view = ViewOf(o.title);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)),
                  c.processor ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : toolkit)
            << c.what;
    }
    fs::remove_all(gpu);
    for (const auto& [v, value] : saved) {
        if (value) setenv(v.c_str(), value->c_str(), 1);
        else unsetenv(v.c_str());
    }
}

}  // namespace
}  // namespace kyv::platform::desktop
