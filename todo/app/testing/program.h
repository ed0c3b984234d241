#pragma once
// The real kyv-todo for process tests: started headless with its home and XDG folders in a
// temporary folder, reached through its bridge the way the page reaches it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/process/process.h"

namespace kyv::todo::app::testing {

// Whether a process of group `pgid` still runs. Zombies do not count: they hold no files any more,
// and those whose parent (a wrapper) went first wait for the system's reaper, which may be slow.
bool GroupRuns(pid_t pgid);

class Program {
public:
    struct Options {
        std::vector<std::string> env;  // extra "K=V" entries (PATH among them)
        std::string cwd;               // empty: the home folder
        std::string bin;               // empty: $KYV_TODO_BIN
        // A command the program is started through (its argument vector, the program's path
        // appended), e.g. a private keyring session. The wrapper and all it starts form a process
        // group of their own, which Stop and Kill signal as a whole.
        std::vector<std::string> wrapper;
    };
    // The page's event stream, read on a thread of its own from when Listen returns.
    class Events {
    public:
        struct Event {
            std::string name;
            Json data;
        };
        ~Events();
        std::vector<Event> All();
        // The data of the events of that name so far.
        std::vector<Json> Named(std::string_view name);
        // Waits until there are at least n events of that name; their data.
        std::vector<Json> Wait(std::string_view name, std::size_t n, std::chrono::milliseconds timeout);

    private:
        friend class Program;
        Events() = default;
        std::mutex mu_;
        std::condition_variable cv_;
        std::vector<Event> seen_;
        std::string buf_;
        bool attached_ = false;
        std::atomic<bool> stop_{false};
        void* client_ = nullptr;
        std::thread reader_;
    };
    // Starts kyv-todo (`$KYV_TODO_BIN` unless `bin` names another build) with HOME and XDG_*
    // below `home` and waits for its start URL.
    static Result<std::unique_ptr<Program>> Start(const std::filesystem::path& home, Options opts);
    static Result<std::unique_ptr<Program>> Start(const std::filesystem::path& home) { return Start(home, {}); }
    // Ends it as SIGTERM does and waits until it and, with a wrapper, every process of its group
    // have ended; what still runs after `grace` gets SIGKILL. The exit status (the wrapper's).
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(20));
    // Ends it at once, as a crash would: no shutdown hook runs. Returns once it has ended.
    void Kill();
    ~Program();

    // Calls a bound method by qualified name ("taskdeck/controller.Controller.AddTodo"); a failed
    // call gives the error text the page would see.
    Result<Json> Call(std::string_view name, Json args = Json::array());
    // The same by the method's numeric id, as the page calls some methods.
    Result<Json> CallID(std::string_view name, Json args = Json::array());
    // The same for "taskdeck/controller.Controller." + method.
    Result<Json> Controller(std::string_view method, Json args = Json::array());

    // Subscribes to the page's events; returns once the stream is open.
    Result<std::unique_ptr<Events>> Listen();

    int port() const { return port_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    const std::string& token() const { return token_; }

private:
    Program() = default;
    Result<Json> Post(std::string_view what, Json body);
    // Waits up to `limit` until the child and, with a wrapper, every process of its group ended.
    bool Ended(std::chrono::milliseconds limit);
    std::unique_ptr<platform::process::Child> child_;
    int port_ = 0;
    std::string token_;
    bool group_ = false;
};

}  // namespace kyv::todo::app::testing
