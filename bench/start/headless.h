#pragma once
// kyv-todo started headless for a benchmark: its environment in a throw-away home, and the start
// up to the first page served, with the session the page would hold.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include "platform/desktop/bridge.h"
#include "platform/process/process.h"

// Each benchmark's build names the kyv-todo beside it; a header compiled alone has none.
#ifndef KYV_TODO_BIN
#define KYV_TODO_BIN "kyv-todo"
#endif

namespace kyv::bench {

[[noreturn]] inline void Die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// The program built beside the benchmark, or KYV_TODO_BIN (another build, to compare with).
inline std::string ProgramPath() {
    const char* other = std::getenv("KYV_TODO_BIN");
    return other && *other ? other : KYV_TODO_BIN;
}

inline platform::process::Options ProgramOptions(const std::filesystem::path& home, std::vector<std::string> args) {
    platform::process::Options o;
    o.argv = {ProgramPath()};
    for (auto& a : args) o.argv.push_back(std::move(a));
    o.env = std::vector<std::string>{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "cfg").string(),
                                     "XDG_RUNTIME_DIR=" + home.string(), "KYV_UI=headless", "KYV_UI_PORT=0"};
    return o;
}

// A started program and what a page needs to call it.
struct Headless {
    std::unique_ptr<platform::process::Child> child;
    int port = 0;
    std::string secret;  // the secret header's value
    std::string origin;  // "Origin" header value
};

// Process start to the first page served; the program is left running.
inline Headless StartToFirstPage(const std::filesystem::path& home) {
    auto child = platform::process::Child::Spawn(ProgramOptions(home, {}));
    if (!child) Die("spawn: " + child.error().message);
    std::string line;
    char c;
    while (::read((*child)->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    auto pos = line.find("127.0.0.1:");
    if (pos == std::string::npos) Die("no start URL: " + line);
    Headless h;
    h.port = std::stoi(line.substr(pos + 10));
    std::string token = line.substr(line.find("token=") + 6);
    httplib::Client cli("127.0.0.1", h.port);
    cli.set_tcp_nodelay(true);
    auto page = cli.Get(("/?token=" + token).c_str());
    h.secret = token;
    h.origin = "http://127.0.0.1:" + std::to_string(h.port);
    if (!page || page->status != 200) Die("first page not served");
    h.child = std::move(*child);
    return h;
}

// Ends a program the way the desktop session does, and waits until it is gone.
inline void Stop(std::unique_ptr<platform::process::Child>& child) {
    if (!child) return;
    ::kill(child->pid(), SIGTERM);
    child->Wait();
    child.reset();
}

}  // namespace kyv::bench
