#include "todo/app/testing/program.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

#include <httplib.h>

#include "platform/desktop/bridge.h"

namespace kyv::todo::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads one byte at a time, so nothing after the newline is taken from the descriptor. End of file
// or an error ends the line as well, so a program that dies early yields whatever it had printed,
// perhaps nothing.
std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

}  // namespace

bool GroupRuns(pid_t pgid) {
    // A quick answer when the group is gone altogether. Success is not enough for a yes, since
    // zombies still count as members for kill; the scan of /proc below tells them apart.
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
    std::error_code ec;
    // Processes come and go while the folder is read.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(it->path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(f)), {});
        // "pid (comm) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
        const auto close = stat.rfind(')');
        // For "42 (a) b) S 1 40" the last ')' is the one after "b", and two characters on the text
        // reads "S 1 40": state S, parent 1, group 40.
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') return true;
    }
    return false;
}

Result<std::unique_ptr<Program>> Program::Start(const fs::path& home, Options opts) {
    const char* bin = opts.bin.empty() ? std::getenv("KYV_TODO_BIN") : opts.bin.c_str();
    if (!bin) return fail("KYV_TODO_BIN is not set");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    platform::process::Options o;
    o.argv = {bin};
    if (!opts.wrapper.empty()) {
        // setsid gives the wrapper a session and process group of its own. Ended, Stop and Kill
        // use the child's pid as the id of that group, so the two must stay the same.
        o.argv = {"setsid"};
        o.argv.insert(o.argv.end(), opts.wrapper.begin(), opts.wrapper.end());
        o.argv.push_back(bin);
    }
    o.env = std::vector<std::string>{"HOME=" + home.string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "XDG_CACHE_HOME=" + (home / "cache").string(),
                                     "XDG_DATA_HOME=" + (home / "data").string(),
                                     "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                     "TZ=UTC",
                                     "KYV_UI=headless",
                                     "KYV_UI_PORT=0"};
    // Added after the fixed entries above, which keep the program's files below home and let it
    // choose a free port.
    for (auto& e : opts.env) o.env->push_back(std::move(e));
    o.cwd = opts.cwd.empty() ? home.string() : opts.cwd;
    o.pipe_stdin = false;
    o.pipe_stderr = false;
    auto child = platform::process::Child::Spawn(o);
    KYV_TRY(child);
    std::unique_ptr<Program> p(new Program());
    p->child_ = std::move(*child);
    p->group_ = !opts.wrapper.empty();
    std::string line = ReadLine(p->child_->stdout_fd());
    const std::string prefix = "KYV_UI_URL=http://127.0.0.1:";
    std::size_t token_at = line.find("token=");
    // Returning here destroys p, whose destructor stops the child already running.
    if (line.rfind(prefix, 0) != 0 || token_at == std::string::npos)
        return fail("kyv-todo printed no start URL: " + line);
    p->port_ = std::stoi(line.substr(prefix.size()));
    p->token_ = line.substr(token_at + 6);
    return p;
}

bool Program::Ended(std::chrono::milliseconds limit) {
    // Taken before the first wait, so the child and the rest of its group share one limit: with 20
    // s, a wrapper that ends after 5 s leaves 15 s for the others.
    const auto end = std::chrono::steady_clock::now() + limit;
    if (!child_->WaitFor(limit)) return false;
    if (!group_) return true;
    // The wrapper may end before what it started (a keyring session ends at once on SIGTERM while
    // the program still closes its database): the stop lasts until none of the group is left.
    const pid_t pgid = child_->pid();
    while (GroupRuns(pgid)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

int Program::Stop(std::chrono::milliseconds grace) {
    // A second call, such as the destructor's after an explicit Stop, finds no child and returns
    // -1.
    if (!child_) return -1;
    // A negative pid makes kill address the whole process group.
    const pid_t target = group_ ? -child_->pid() : child_->pid();
    ::kill(target, SIGTERM);
    // A program that hangs on its way out is ended as a whole.
    if (!Ended(grace)) {
        ::kill(target, SIGKILL);
        (void)Ended(20s);
    }
    // Collects the exit status; the child must not be reset before this, since Ended and the
    // signals need its pid.
    const int st = child_->Wait();
    child_.reset();
    return st;
}

void Program::Kill() {
    if (!child_) return;
    ::kill(group_ ? -child_->pid() : child_->pid(), SIGKILL);
    (void)Ended(20s);
    child_->Wait();
    child_.reset();
}

Program::~Program() { Stop(); }

Result<Json> Program::Call(std::string_view name, Json args) {
    Json body = Json::object();
    body["name"] = std::string(name);
    body["args"] = std::move(args);
    return Post(name, std::move(body));
}

Result<Json> Program::CallID(std::string_view name, Json args) {
    Json body = Json::object();
    // Differs from Call only in naming the method by the number computed from its name; the name
    // itself still goes to Post for error texts.
    body["id"] = platform::desktop::MethodID(name);
    body["args"] = std::move(args);
    return Post(name, std::move(body));
}

Result<Json> Program::Post(std::string_view name, Json body) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(30, 0);
    httplib::Headers headers = {{platform::desktop::kSecretHeader, token_}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
    auto r = cli.Post("/_kyv/call", headers, json::Write(body), "application/json");
    // Three kinds of failure are told apart: no HTTP answer at all, a status other than 200, and a
    // 200 whose body carries "error". Only the last gives the program's own text, unprefixed.
    if (!r) return fail("call " + std::string(name) + ": " + httplib::to_string(r.error()));
    if (r->status != 200) return fail("call " + std::string(name) + ": HTTP " + std::to_string(r->status));
    auto reply = json::Parse(r->body);
    KYV_TRY(reply);
    if (reply->contains("error")) return fail((*reply)["error"].get<std::string>());
    return (*reply)["result"];
}

Result<std::unique_ptr<Program::Events>> Program::Listen() {
    std::unique_ptr<Events> ev(new Events());
    auto* cli = new httplib::Client("127.0.0.1", port_);
    // The stream may be silent for long stretches, so the read timeout is an hour instead of the
    // 30 seconds of a call.
    cli->set_read_timeout(3600, 0);
    ev->client_ = cli;
    // The thread keeps this raw pointer. It stays valid when ev is moved to the caller, because
    // the object itself does not move, and ~Events joins the thread before the members go.
    Events* e = ev.get();
    httplib::Headers headers = {{platform::desktop::kSecretHeader, token_}};
    ev->reader_ = std::thread([e, cli, headers] {
        cli->Get(
            "/_kyv/events", headers,
            [e](const httplib::Response&) {
                std::lock_guard lk(e->mu_);
                e->attached_ = true;
                e->cv_.notify_all();
                return true;
            },
            [e](const char* data, size_t n) {
                std::lock_guard lk(e->mu_);
                e->buf_.append(data, n);
                // A chunk may end in the middle of a frame or hold several. Frames end at a blank
                // line: after "data: {A}\n\ndata: {" the first is parsed and "data: {" waits in
                // buf_ for the next chunk.
                for (std::size_t end; (end = e->buf_.find("\n\n")) != std::string::npos;) {
                    std::string frame = e->buf_.substr(0, end);
                    e->buf_.erase(0, end + 2);
                    if (frame.rfind("data: ", 0) != 0) continue;
                    if (auto j = json::Parse(frame.substr(6)); j && j->is_object())
                        e->seen_.push_back({(*j)["name"].get<std::string>(), (*j)["data"]});
                }
                e->cv_.notify_all();
                // Returning false makes the client give up the stream.
                return !e->stop_;
            });
        std::lock_guard lk(e->mu_);
        e->attached_ = true;  // a stream that failed wakes the waiter too
        e->cv_.notify_all();
    });
    std::unique_lock lk(e->mu_);
    // On a timeout the lock, declared after ev, is released before ev is destroyed; the reader
    // needs the mutex to finish, and ~Events waits for it.
    if (!e->cv_.wait_for(lk, 10s, [e] { return e->attached_; })) return fail("the event stream did not open");
    return ev;
}

Program::Events::~Events() {
    // The order matters: the flag turns away further data, stop() breaks off a blocked read, and
    // the client is deleted only after the join because the thread still uses it.
    stop_ = true;
    static_cast<httplib::Client*>(client_)->stop();
    if (reader_.joinable()) reader_.join();
    delete static_cast<httplib::Client*>(client_);
}

std::vector<Program::Events::Event> Program::Events::All() {
    // The reader thread may append at any time, so callers get a copy made under the lock.
    std::lock_guard lk(mu_);
    return seen_;
}

std::vector<Json> Program::Events::Named(std::string_view name) {
    std::lock_guard lk(mu_);
    std::vector<Json> out;
    for (const auto& e : seen_)
        if (e.name == name) out.push_back(e.data);
    return out;
}

std::vector<Json> Program::Events::Wait(std::string_view name, std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    std::vector<Json> out;
    cv_.wait_for(lk, timeout, [&] {
        // The predicate runs on each wake, so the list is rebuilt from scratch. After a timeout it
        // holds the fewer than n events seen so far, and the caller has to check its size.
        out.clear();
        for (const auto& e : seen_)
            if (e.name == name) out.push_back(e.data);
        return out.size() >= n;
    });
    return out;
}

Result<Json> Program::Controller(std::string_view method, Json args) {
    return Call("taskdeck/controller.Controller." + std::string(method), std::move(args));
}

}  // namespace kyv::todo::app::testing
