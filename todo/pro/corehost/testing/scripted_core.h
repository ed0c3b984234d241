#pragma once
// Test-only: the test plays the core behind the relay core (relay_core.cpp), frame by frame, and
// pairings that pin the relay or the real core.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "todo/pro/corehost/host.h"
#include "todo/pro/corehost/pairing.h"

namespace kyv::todo::pro::corehost::testing {

using namespace std::chrono_literals;

// Sanitized builds run several times slower, and a 16 MiB answer through them on a busy machine
// outlasts the plain build's waits.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kWaitScale = 5;
#else
inline constexpr int kWaitScale = 1;
#endif

// The built manifest with the size and SHA-256 of another executable.
std::string ManifestPinning(const std::string& executable);
// The pairing of the built core, and one that pins the relay core instead.
Pairing BuiltPairing();
Pairing RelayPairing();
// Paths of the built core and the relay core, from the test's environment.
std::string CorePath();
std::string RelayPath();

class ScriptedCore {
public:
    ScriptedCore();
    ~ScriptedCore();
    ScriptedCore(const ScriptedCore&) = delete;
    ScriptedCore& operator=(const ScriptedCore&) = delete;

    // The extra environment entry that points the relay here. Without it the relay looks in its
    // home folder, the host's temporary folder: dir().
    std::vector<std::string> Env() const { return {"KYV_RELAY_SOCKET=" + path_}; }
    const std::string& dir() const { return dir_; }
    // Waits for the relay to connect.
    bool Accept(std::chrono::milliseconds timeout = 20s * kWaitScale);

    // The next frame the host wrote, parsed; nothing at the end of its input or after the timeout.
    std::optional<Json> Read(std::chrono::milliseconds timeout = 20s * kWaitScale);
    // Whether the host's input to the core has ended (its standard input closed).
    bool WaitInputEnd(std::chrono::milliseconds timeout = 20s * kWaitScale);
    void Send(const Json& message);
    void SendRaw(std::string_view bytes);
    // Answers the initialize request that the host sends first; `result` replaces the right answer.
    void Handshake(std::optional<Json> result = std::nullopt);
    // The right initialize result for the built binding.
    static Json InitializeResult();
    // Answers `request` with `result`.
    void Answer(const Json& request, Json result);
    // Ends the relay: the core process exits.
    void Hangup();

private:
    void ReadFrames();

    std::string dir_, path_;
    int listen_ = -1, conn_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Json> frames_;
    bool ended_ = false;
};

// A connection that reaches nothing.
TransportConfig CatalogTransport();

struct RelayStart {
    std::shared_ptr<ModelObserver> observe;
    std::optional<TransportConfig> transport = CatalogTransport();
    std::shared_ptr<ToolDispatcher> dispatcher;
    Context ctx = Context::Background();
};
// Starts the relay core with the relay's pairing while `play` plays the core on another thread
// (by default: the right handshake), and gives what Start gave.
Result<std::shared_ptr<Host>> StartRelay(ScriptedCore& core, RelayStart opts = {},
                                         std::function<void(ScriptedCore&)> play = nullptr);
// Plays the core's side of a Close: answers "shutdown" and hangs up once the host has closed its
// input. ServeClose does it on a thread of its own.
void PlayClose(ScriptedCore& core);
std::thread ServeClose(ScriptedCore& core);

}  // namespace kyv::todo::pro::corehost::testing
