// The real kyv-todo window beside a bare WebKitGTK window on a trivial page, on the X display
// named by DISPLAY (a virtual one: xvfb-run -a -s "-screen 0 1280x800x24 -noreset"), alternated
// run by run: the time from launch to the first task row on the screen (to the page's one line for
// the bare window), and the PSS of every process of each once its screen has settled, at 1,000
// and at 100,000 tasks.
//   bench_window [runs, default 3] [sizes, default 1000,100000]
// KYV_BENCH_TODO_BIN names another build of kyv-todo to measure (an earlier one, to compare).
// The bare window makes the real one's drawing choice (painting and compositing on the processor
// without a GPU); KYV_BENCH_BARE_DEFAULTS=1 leaves it the toolkit's own.
// Both show the same line, a run of full blocks; the screen is read until a long run of dark
// pixels appears, with the root window painted grey so that nothing else is dark.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bench/stats.h"
#include "common/crypto.h"
#include "todo/db/init.h"

// After the project's headers: Xlib defines Status and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace kyv;

namespace {

constexpr int kDarkRun = 150;  // pixels in a row, far longer than any glyph stroke

// The line both windows show: the content of the oldest task, and the bare page's text.
std::string Blocks() {
    std::string s;
    for (int i = 0; i < 24; ++i) s += "\u2588";
    return s;
}

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class ScreenReader {
public:
    ScreenReader() : dpy_(XOpenDisplay(nullptr)) {
        if (dpy_ == nullptr) return;
        root_ = DefaultRootWindow(dpy_);
        XWindowAttributes a;
        XGetWindowAttributes(dpy_, root_, &a);
        width_ = a.width, height_ = a.height;
        XSetWindowBackground(dpy_, root_, 0x808080);
        XClearWindow(dpy_, root_);
        XSync(dpy_, False);
    }
    ~ScreenReader() {
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }

    // Whether the screen holds a run of dark pixels; `hash` gets a digest of the whole screen,
    // `shown` whether anything covers the root window.
    bool Marked(std::size_t* hash = nullptr, bool* shown = nullptr) {
        XImage* img = XGetImage(dpy_, root_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), AllPlanes,
                                ZPixmap);
        if (img == nullptr) return false;
        bool found = false;
        std::size_t h = 1469598103934665603ull;
        if (shown != nullptr) *shown = false;
        for (int y = 0; y < height_ && (!found || hash != nullptr || shown != nullptr); y += 2) {
            int run = 0;
            for (int x = 0; x < width_; ++x) {
                unsigned long p = XGetPixel(img, x, y);
                if (hash != nullptr && (x & 7) == 0) h = (h ^ p) * 1099511628211ull;
                if (shown != nullptr && (p & 0xffffff) != 0x808080) *shown = true;
                bool dark = ((p >> 16) & 0xff) < 100 && ((p >> 8) & 0xff) < 100 && (p & 0xff) < 100;
                run = dark ? run + 1 : 0;
                if (run >= kDarkRun) found = true;
            }
        }
        XDestroyImage(img);
        if (hash != nullptr) *hash = h;
        return found;
    }

private:
    Display* dpy_ = nullptr;
    Window root_ = 0;
    int width_ = 0, height_ = 0;
};

// Starts `argv` with `env` added to ours, its output thrown away.
pid_t Launch(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1), dup2(null, 2);
    unsetenv("KYV_UI");
    for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// Every process started from `pid`, itself included.
std::vector<pid_t> Tree(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        children[ppid].push_back(std::stoi(name));
    }
    std::vector<pid_t> out{pid};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (pid_t c : children[out[i]]) out.push_back(c);
    return out;
}

// PSS in MiB of every process started from `pid`, by program name.
std::map<std::string, double> PssByName(pid_t pid) {
    std::map<std::string, double> out;
    for (pid_t p : Tree(pid)) {
        std::string name;
        std::getline(std::ifstream("/proc/" + std::to_string(p) + "/comm"), name);
        std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Pss:", 0) == 0) out[name] += static_cast<double>(std::stol(line.substr(4))) / 1024.0;
    }
    return out;
}

void Stop(pid_t pid) {
    kill(-pid, SIGTERM);
    auto end = Steady::now() + std::chrono::seconds(10);
    while (Steady::now() < end) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the web processes go with it
}

struct Sample {
    double shown_ms = 0;  // anything of the window on the screen
    double first_ms = 0;
    double pss_mib = 0;
    std::map<std::string, double> by_name;
};

// One launch: time to the dark line, then the PSS once the screen stayed the same for 2 s.
std::optional<Sample> Measure(ScreenReader& screen, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    if (screen.Marked()) {
        std::puts("the screen shows the line before the launch");
        return std::nullopt;
    }
    auto t0 = Steady::now();
    pid_t pid = Launch(argv, env);
    Sample s;
    for (;;) {
        bool shown = false;
        bool marked = screen.Marked(nullptr, s.shown_ms == 0 ? &shown : nullptr);
        if (shown && s.shown_ms == 0) s.shown_ms = Ms(Steady::now() - t0);
        if (marked) break;
        if (Steady::now() - t0 > std::chrono::seconds(120) || waitpid(pid, nullptr, WNOHANG) == pid) {
            std::printf("%s showed no line\n", argv[0].c_str());
            Stop(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    s.first_ms = Ms(Steady::now() - t0);
    std::size_t last = 0, now = 0;
    auto same_since = Steady::now();
    for (auto end = Steady::now() + std::chrono::seconds(120); Steady::now() < end;) {
        screen.Marked(&now);
        if (now != last) last = now, same_since = Steady::now();
        else if (Steady::now() - same_since > std::chrono::seconds(2)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    s.by_name = PssByName(pid);
    for (const auto& [name, mib] : s.by_name) s.pss_mib += mib;
    Stop(pid);
    return s;
}

fs::path NewHome() {
    fs::path home = fs::temp_directory_path() / ("kyv-bench-window-" + RandomHex(8));
    for (const char* d : {"cfg", "cache", "data", "run"}) fs::create_directories(home / d);
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    return home;
}

std::vector<std::string> HomeEnv(const fs::path& home) {
    return {"HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / "cfg").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "KYV_UI_PORT=0",
            "LANG=C.UTF-8",
            "TZ=UTC"};
}

// `n` open tasks; the oldest, the list's first row, is the line of blocks.
bool Fill(const fs::path& home, int n) {
    auto db = todo::db::InitializeDBAt((home / "cfg").string());
    if (!db) {
        std::printf("database: %s\n", db.error().message.c_str());
        return false;
    }
    auto seeded = (*db)->WriteTx([&](todo::db::Tx& tx) -> Status {
        auto r = tx.Exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
            "INSERT INTO todos (content, uuid, username, created_at, updated_at, completion_time_unknown, "
            "parent_uuid, project_uuid, priority, subtask_order, focus_order, focus_date, due_date, planned_date, "
            "is_only_local) "
            "SELECT CASE WHEN i = 0 THEN ? ELSE 'task ' || i || ' about topic ' || (i % 97) END, 'bench-' || i, "
            "'local', strftime('%Y-%m-%d %H:%M:%S+00:00', 1700000000 + i * 60, 'unixepoch'), "
            "strftime('%Y-%m-%d %H:%M:%S+00:00', 1700000000 + i * 60, 'unixepoch'), false, '', '', i % 3, 0, 0, "
            "'', '', '', false FROM n",
            {n, Blocks()});
        return r ? ok() : fail(r.error());
    });
    if (!seeded) std::printf("seed: %s\n", seeded.error().message.c_str());
    return static_cast<bool>(seeded);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    std::vector<int> sizes;
    {
        std::istringstream in(argc > 2 ? argv[2] : "1000,100000");
        for (std::string part; std::getline(in, part, ',');) sizes.push_back(std::stoi(part));
    }
    ScreenReader screen;
    if (!screen.ok()) {
        std::puts("no X display: run under xvfb-run -a -s \"-screen 0 1280x800x24 -noreset\"");
        return 2;
    }
    const std::string page = "<!doctype html><body style=\"margin:0;font:16px sans-serif\">"
                             "<div style=\"padding:200px 0 0 400px\">" + Blocks() + "</div></body>";
    const std::vector<std::string> bare_argv{BARE_WINDOW_BIN, page};
    const char* other = std::getenv("KYV_BENCH_TODO_BIN");
    const std::vector<std::string> todo_argv{other && *other ? other : KYV_TODO_BIN};
    fs::path bare_home = NewHome();
    std::vector<std::string> display;
    for (const char* v : {"DISPLAY", "XAUTHORITY"})
        if (const char* x = std::getenv(v)) display.push_back(std::string(v) + "=" + x);
    auto with = [&](std::vector<std::string> env) {
        env.insert(env.end(), display.begin(), display.end());
        return env;
    };

    std::vector<fs::path> homes;
    for (int n : sizes) {
        homes.push_back(NewHome());
        if (!Fill(homes.back(), n)) return 1;
    }
    // One untimed launch of each first: the toolkit's and the program's first-start work.
    (void)Measure(screen, bare_argv, with(HomeEnv(bare_home)));
    for (const auto& h : homes) (void)Measure(screen, todo_argv, with(HomeEnv(h)));

    std::vector<Sample> bare;
    std::vector<std::vector<Sample>> real(sizes.size());
    for (int r = 0; r < runs; ++r) {
        auto b = Measure(screen, bare_argv, with(HomeEnv(bare_home)));
        if (!b) return 1;
        bare.push_back(*b);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto s = Measure(screen, todo_argv, with(HomeEnv(homes[i])));
            if (!s) return 1;
            real[i].push_back(*s);
        }
    }
    auto med = [](const std::vector<Sample>& v, double Sample::* f) {
        std::vector<double> x;
        for (const auto& s : v) x.push_back(s.*f);
        return bench::Median(x);
    };
    // Median of the run-by-run ratios against the bare window of the same round.
    auto ratio = [&](const std::vector<Sample>& v, double Sample::* f) {
        std::vector<double> x;
        for (std::size_t r = 0; r < v.size(); ++r) x.push_back(v[r].*f / (bare[r].*f));
        return bench::Median(x);
    };
    double bare_first = med(bare, &Sample::first_ms), bare_pss = med(bare, &Sample::pss_mib);
    std::printf("window launch to its first line on the screen, and PSS of all its processes once settled "
                "(median of %d rounds, alternated)\n",
                runs);
    const char* defaults = std::getenv("KYV_BENCH_BARE_DEFAULTS");
    std::printf("  limit: bare WebKitGTK window on a trivial page (%s): %.0f ms (window shown at %.0f ms), %.1f MiB\n",
                defaults && *defaults ? "toolkit defaults" : "the real window's drawing choice", bare_first,
                med(bare, &Sample::shown_ms), bare_pss);
    // Where the memory is: each program's PSS in the median run of a series.
    auto parts = [](const std::vector<Sample>& v) {
        std::vector<Sample> sorted = v;
        std::sort(sorted.begin(), sorted.end(), [](const Sample& a, const Sample& b) { return a.pss_mib < b.pss_mib; });
        std::string out;
        for (const auto& [name, mib] : sorted[sorted.size() / 2].by_name) out += fmt::format(" {} {:.1f},", name, mib);
        if (!out.empty()) out.pop_back();
        return out;
    };
    std::printf("    by program (MiB):%s\n", parts(bare).c_str());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::printf("  kyv-todo, %d tasks: first task row %.0f ms (window shown at %.0f ms), ratio %.2f (goal under 1.5); "
                    "PSS %.1f MiB, ratio %.2f%s\n",
                    sizes[i], med(real[i], &Sample::first_ms), med(real[i], &Sample::shown_ms), ratio(real[i], &Sample::first_ms),
                    med(real[i], &Sample::pss_mib), ratio(real[i], &Sample::pss_mib),
                    i == 0 ? " (goal under 1.4)" : "");
        std::printf("    by program (MiB):%s\n", parts(real[i]).c_str());
        if (i > 0)
            std::printf("    PSS beside %d tasks: ratio %.2f (goal under 1.5)\n", sizes[0],
                        med(real[i], &Sample::pss_mib) / med(real[0], &Sample::pss_mib));
    }
    fs::remove_all(bare_home);
    for (const auto& h : homes) fs::remove_all(h);
    return 0;
}
