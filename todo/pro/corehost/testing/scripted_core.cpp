/*
 * Lets a test act as the core: it listens on a Unix socket in a temporary folder of its own, the
 * relay process connects there, and frames then pass between the host and the test. After Accept,
 * a reader thread parses what the host writes into a queue, from which Read takes it; Send writes
 * straight to the connection. The queue and the end flag are shared between the threads under one
 * mutex and condition variable. StartRelay plays the handshake on a second thread while the
 * launcher starts the relay.
 */
#include "todo/pro/corehost/testing/scripted_core.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/framing.h"
#include "common/protocol.h"
#include "common/uuid.h"
#include "core/testing/core_process.h"

namespace kyv::todo::pro::corehost::testing {

namespace fs = std::filesystem;

namespace {
// The host writes to the pipes of cores that may have ended; like kyv-todo, the tests take that
// as a write error, not as a signal that ends them.
[[maybe_unused]] const bool kIgnoresSigpipe = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();
}  // namespace

std::string CorePath() { return std::getenv("KYV_CORE_BIN"); }
std::string RelayPath() { return std::getenv("KYV_RELAY_CORE_BIN"); }

std::string ManifestPinning(const std::string& executable) {
    Json m = core::testing::ReadManifest();
    std::string bytes = core::testing::ReadFile(executable.c_str());
    m["binary"]["bytes"] = bytes.size();
    m["binary"]["sha256"] = Sha256Hex(bytes);
    return json::Write(m);
}

Pairing BuiltPairing() { return Pairing(core::testing::ReadFile(std::getenv("KYV_CORE_MANIFEST"))); }
Pairing RelayPairing() { return Pairing(ManifestPinning(RelayPath())); }

ScriptedCore::ScriptedCore() {
    // The random part keeps tests that run side by side apart, and its eight characters keep the
    // socket path short enough for sun_path.
    dir_ = (fs::temp_directory_path() / ("kyv-relay-" + uuid::NewRandom().substr(0, 8))).string();
    fs::create_directories(dir_);
    path_ = dir_ + "/core.sock";
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Once this returns, the relay can connect even if Accept has not been called yet; the
    // connection waits in the backlog.
    EXPECT_EQ(::listen(listen_, 4), 0);
}

ScriptedCore::~ScriptedCore() {
    // The shutdown ends the stream the reader thread blocks on, so the join returns; the
    // descriptor is closed after that, when no thread uses it.
    Hangup();
    if (reader_.joinable()) reader_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
    fs::remove_all(dir_);
}

bool ScriptedCore::Accept(std::chrono::milliseconds timeout) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return false;
    reader_ = std::thread([this] { ReadFrames(); });
    return true;
}

void ScriptedCore::ReadFrames() {
    // What the host writes, read as the core reads it.
    framing::FrameReader reader(conn_, {.dialect = framing::Dialect::kCore});
    // Next blocks without the lock, so Read can take queued frames meanwhile.
    for (;;) {
        auto f = reader.Next();
        std::lock_guard lk(mu_);
        if (f.outcome != framing::FrameReader::Outcome::kBody) {
            EXPECT_EQ(f.error, "");
            ended_ = true;
            cv_.notify_all();
            return;
        }
        auto j = json::Parse(f.body);
        EXPECT_TRUE(j) << f.body;
        // A body that does not parse is queued as null, so the test still sees that a frame came.
        frames_.push_back(j ? *j : Json());
        cv_.notify_all();
    }
}

std::optional<Json> ScriptedCore::Read(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // Frames queued before the end are still handed out after it: with two left, two calls give
    // them and the third gives nullopt at once.
    if (!cv_.wait_for(lk, timeout, [this] { return !frames_.empty() || ended_; }) || frames_.empty())
        return std::nullopt;
    Json f = std::move(frames_.front());
    frames_.pop_front();
    return f;
}

bool ScriptedCore::WaitInputEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [this] { return ended_; });
}

void ScriptedCore::SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ScriptedCore::Send(const Json& message) { SendRaw(framing::Text(json::Write(message, {.sort_keys = true}))); }

Json ScriptedCore::InitializeResult() {
    Json methods = Json::array();
    for (auto m : protocol::kMethods) methods.push_back(std::string(m));
    return Json{{"server_name", std::string(protocol::kServerName)},
                {"protocol_version", "v1"},
                {"methods", methods},
                {"product_core", core::testing::Binding()},
                {"execution_available", true}};
}

void ScriptedCore::Answer(const Json& request, Json result) {
    Send(Json{{"id", request["id"]}, {"result", std::move(result)}});
}

void ScriptedCore::Handshake(std::optional<Json> result) {
    ASSERT_TRUE(Accept());
    auto init = Read();
    ASSERT_TRUE(init);
    EXPECT_EQ((*init)["method"], "initialize");
    Answer(*init, result ? *result : InitializeResult());
}

void ScriptedCore::Hangup() {
    // Shutting down instead of closing keeps the descriptor valid for the reader thread, and a
    // second call from the destructor does no harm.
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
}

TransportConfig CatalogTransport() {
    TransportConfig c;
    c.Kind = "catalog";
    return c;
}

Result<std::shared_ptr<Host>> StartRelay(ScriptedCore& core, RelayStart opts, std::function<void(ScriptedCore&)> play) {
    // The lambda borrows `core` and `play`, so the join below must come before the return. If no
    // relay connects, the default player gives up after Accept's timeout.
    std::thread player([&] {
        if (play) play(core);
        else core.Handshake();
    });
    Launcher launcher(RelayPairing());
    auto h = launcher.Start(opts.ctx, std::move(opts.observe), RelayPath(), "", std::move(opts.transport),
                            std::move(opts.dispatcher), core.Env());
    player.join();
    return h;
}

void PlayClose(ScriptedCore& core) {
    // Other frames are dropped unanswered, and five seconds without a frame end the loop as the
    // end of input does.
    while (auto f = core.Read(5s))
        if ((*f)["method"] == "shutdown") core.Answer(*f, Json::object());
    core.Hangup();
}

std::thread ServeClose(ScriptedCore& core) {
    return std::thread([&core] { PlayClose(core); });
}

}  // namespace kyv::todo::pro::corehost::testing
