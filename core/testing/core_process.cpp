#include "core/testing/core_process.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kyv::core::testing {

std::string Frame(std::string_view body) { return fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body); }

Core::Core(const char* which, std::vector<std::string> args, std::vector<std::string> env) {
    std::signal(SIGPIPE, SIG_IGN);
    platform::process::Options o;
    o.argv = {std::getenv(which)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    auto c = platform::process::Child::Spawn(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    child_ = std::move(*c);
}

Core::~Core() {
    if (!child_->TryWait()) child_->Kill();
}

void Core::SendRaw(std::string_view bytes) { (void)child_->WriteStdin(bytes); }
void Core::Send(const Json& body) { Send(std::string_view(json::Write(body))); }
void Core::CloseStdin() { child_->CloseStdin(); }

std::optional<std::string> Core::ReadBody(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto hdr_end = buf_.find("\r\n\r\n");
        if (hdr_end != std::string::npos) {
            std::string header = buf_.substr(0, hdr_end);
            EXPECT_TRUE(header.starts_with("Content-Length: ")) << header;
            std::size_t n = std::stoul(header.substr(16));
            EXPECT_EQ(fmt::format("Content-Length: {}", n), header);
            if (buf_.size() >= hdr_end + 4 + n) {
                std::string body = buf_.substr(hdr_end + 4, n);
                buf_.erase(0, hdr_end + 4 + n);
                return body;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{child_->stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[65536];
        ssize_t r = ::read(child_->stdout_fd(), chunk, sizeof chunk);
        if (r <= 0) return std::nullopt;
        buf_.append(chunk, static_cast<std::size_t>(r));
    }
}

Json Core::Read(std::chrono::milliseconds timeout) {
    auto b = ReadBody(timeout);
    EXPECT_TRUE(b) << "no frame";
    if (!b) return Json();
    auto j = json::Parse(*b);
    EXPECT_TRUE(j) << *b;
    return j ? *j : Json();
}

void Core::ExpectNoFrame(std::chrono::milliseconds wait) {
    auto b = ReadBody(wait);
    EXPECT_FALSE(b) << *b;
}

int Core::Wait() {
    auto s = child_->WaitFor(20s);
    EXPECT_TRUE(s) << "core did not exit";
    if (!s) return -1;
    char chunk[4096];
    ssize_t r;
    while ((r = ::read(child_->stderr_fd(), chunk, sizeof chunk)) > 0) err_.append(chunk, static_cast<std::size_t>(r));
    EXPECT_EQ(err_.find("ThreadSanitizer"), std::string::npos) << err_;
    return *s;
}

std::multiset<std::string> Core::ThreadNames() {
    std::multiset<std::string> names;
    for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", child_->pid()))) {
        std::ifstream f(t.path() / "comm");
        std::string n;
        std::getline(f, n);
        names.insert(n);
    }
    return names;
}

std::string Core::RestOfOutput() {
    std::string out = buf_;
    char chunk[65536];
    ssize_t r;
    while ((r = ::read(child_->stdout_fd(), chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(r));
    return out;
}

std::string ReadFile(const char* path) {
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f) << path;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

Json ReadManifest() {
    auto j = json::Parse(ReadFile(std::getenv("KYV_CORE_MANIFEST")));
    EXPECT_TRUE(j);
    return j ? *j : Json();
}

Json Binding() {
    Json m = ReadManifest()["binding"];
    Json pack = Json::object();
    pack["profile"] = m["profile"];
    pack["pack_id"] = m["pack"]["pack_id"];
    pack["version"] = m["pack"]["version"];
    pack["content_sha256"] = m["pack"]["content_sha256"];
    pack["core_contract"] = m["core_contract"];
    pack["tool_contract"] = m["tool_contract"];
    Json b = Json::object();
    b["contract"] = m["contract"];
    b["profile"] = m["profile"];
    b["pack"] = pack;
    return b;
}

Json Req(Json id, std::string method, std::optional<Json> params) {
    Json r = Json::object();
    r["id"] = std::move(id);
    r["method"] = std::move(method);
    if (params) r["params"] = std::move(*params);
    return r;
}

Json InitParams(Json binding) {
    Json p = Json::object();
    p["product_core"] = std::move(binding);
    return p;
}

void Initialize(Core& c) {
    c.Send(Req(1, "initialize", InitParams()));
    Json a = c.Read();
    ASSERT_TRUE(a.contains("result")) << a.dump();
}

Json Scope(uint64_t epoch, std::string principal) {
    return Json{{"product", "todo"}, {"environment", "production"}, {"principal", principal},
                {"resource", "todo-list"}, {"epoch", epoch}};
}

Json OpenParams(Json scope, std::optional<uint64_t> host_timeout_ms) {
    Json p = Json::object();
    p["scope"] = std::move(scope);
    p["origin"] = "https://api.example.com";
    p["provider"] = {{"protocol", "openai_chat"}, {"model", "m1"}, {"response_mode", "json"}};
    p["authorization"] = "byok";
    if (host_timeout_ms) p["limits"] = {{"host_timeout_ms", *host_timeout_ms}};
    return p;
}

std::string OpenSession(Core& c, Json id, Json scope, std::optional<uint64_t> host_timeout_ms) {
    c.Send(Req(id, "session/open", OpenParams(std::move(scope), host_timeout_ms)));
    Json a = c.Read();
    EXPECT_TRUE(a.contains("result")) << a.dump();
    return a["result"].value("session_id", "");
}

std::string Reason(const Json& answer) {
    if (!answer.contains("error")) return "<no error: " + answer.dump() + ">";
    return answer["error"]["data"].value("reason", "");
}

}  // namespace kyv::core::testing
