// The real kyv-todo, headless, called through its bridge the way the page calls ProService.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include <httplib.h>

#include "common/crypto.h"
#include "common/json.h"
#include "platform/desktop/binding.h"
#include "platform/desktop/bridge.h"
#include "platform/process/process.h"

namespace kyv::todo::pro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

TEST(ProProcess, ServiceShellThroughTheBridge) {
    fs::path home = fs::temp_directory_path() / ("kyv-pro-" + RandomHex(8));
    fs::create_directories(home / "cfg");
    platform::process::Options o;
    o.argv = {std::getenv("KYV_TODO_BIN")};
    o.env = std::vector<std::string>{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "cfg").string(),
                                     "XDG_RUNTIME_DIR=" + home.string(), "TZ=UTC", "KYV_UI=headless", "KYV_UI_PORT=0"};
    o.pipe_stderr = false;
    auto child = platform::process::Child::Spawn(o);
    ASSERT_TRUE(child);
    std::string line = ReadLine((*child)->stdout_fd());
    const std::string prefix = "KYV_UI_URL=http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    int port = std::stoi(line.substr(prefix.size()));
    std::string token = line.substr(line.find("token=") + 6);

    httplib::Client cli("127.0.0.1", port);
    httplib::Headers h = {{"Cookie", platform::desktop::SessionCookieName(port) + "=" + token},
                          {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    auto call = [&](std::string_view method, const Json& args) {
        uint32_t id = platform::desktop::MethodID("taskdeck-pro/pro/service.ProService." + std::string(method));
        auto r = cli.Post("/_kyv/call", h, json::Write(Json{{"id", id}, {"args", args}}), "application/json");
        EXPECT_TRUE(r);
        return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
    };
    EXPECT_EQ(call("Ping", Json::array()), std::make_pair(200, std::string(R"({"result":"pong"})")));
    // Until the extension's start-up attaches the store, the rest answers so.
    const std::string uninit = R"({"error":"pro service is not initialized"})";
    EXPECT_EQ(call("GetNetworkConfig", Json::array()).second, uninit);
    EXPECT_EQ(call("SaveNetworkConfig", Json::array({{{"proxyEnabled", false}, {"proxyUrl", ""}}})).second, uninit);
    EXPECT_EQ(call("CreateTodo", Json::array({"buy milk"})).second, uninit);
    // Lifecycle methods are not bound.
    EXPECT_EQ(call("Attach", Json::array()).first, 404);

    kill((*child)->pid(), SIGTERM);
    EXPECT_EQ((*child)->WaitFor(20s), 0);
    fs::remove_all(home);
}

}  // namespace
}  // namespace kyv::todo::pro
