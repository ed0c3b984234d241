#pragma once
// Test-only: drives a real core process over its pipes as the host does, with the records the
// host builds (binding from the pairing manifest, scopes, session params).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/process/process.h"

namespace kyv::core::testing {

using namespace std::chrono_literals;

std::string Frame(std::string_view body);

// One core process with its pipes; the binary is named by an environment variable.
class Core {
public:
    // The process starts with exactly the environment given.
    explicit Core(const char* which = "KYV_CORE_BIN", std::vector<std::string> args = {"--stdio"},
                  std::vector<std::string> env = {});
    ~Core();

    void SendRaw(std::string_view bytes);
    void Send(std::string_view body) { SendRaw(Frame(body)); }
    void Send(const char* body) { Send(std::string_view(body)); }
    void Send(const std::string& body) { Send(std::string_view(body)); }
    void Send(const Json& body);
    void CloseStdin();

    // The next frame body exactly as written, or nothing at the end of output or after the timeout.
    // Every frame must carry exactly the header "Content-Length: N".
    std::optional<std::string> ReadBody(std::chrono::milliseconds timeout = 20s);
    Json Read(std::chrono::milliseconds timeout = 20s);
    // Nothing more is written before the output closes or the wait ends.
    void ExpectNoFrame(std::chrono::milliseconds wait);

    // Waits for the exit; gives the status and keeps standard error.
    int Wait();
    const std::string& err() const { return err_; }
    // The names of the process's threads.
    std::multiset<std::string> ThreadNames();
    // What the core wrote that no Read took, once its output has ended.
    std::string RestOfOutput();

private:
    // Reads the core's frames on a thread of its own until its output ends.
    void ReadFrames();

    std::unique_ptr<platform::process::Child> child_;
    std::string err_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> frames_;  // whole frames, header included
    bool ended_ = false;
    std::string failure_;  // why the output could not be read as frames
};

std::string ReadFile(const char* path);
Json ReadManifest();
// The binding as the host builds it from the pairing manifest.
Json Binding();
Json Req(Json id, std::string method, std::optional<Json> params = std::nullopt);
Json InitParams(Json binding = Binding());
void Initialize(Core& c);
Json Scope(uint64_t epoch = 5, std::string principal = "local-connection");
Json OpenParams(Json scope, std::optional<uint64_t> host_timeout_ms = std::nullopt);
std::string OpenSession(Core& c, Json id, Json scope, std::optional<uint64_t> host_timeout_ms = std::nullopt);
// The "reason" of an error answer.
std::string Reason(const Json& answer);

}  // namespace kyv::core::testing
