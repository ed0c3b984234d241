#pragma once
// Voice input: the signed-in user dictates into the task input. One capture at a time records up
// to 20 seconds from the default microphone into memory; Finish checks that it is not silent and
// sends it to the hosted transcription endpoint under the capture id as its idempotency key. The
// microphone closes by itself after 20 seconds and an unfinished capture is discarded after 30.
// Recorded sound never leaves memory except in that request.
//
// Locks: the execution gate (or the close step's coreMu) before voiceMu_ before a capture's pcmMu.
// Timers are told apart by a number checked under voiceMu_, so a late one does nothing and no
// timer is ever waited for under the lock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "platform/audio/audio.h"
#include "platform/desktop/binding.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/ai/runtime.h"
#include "todo/pro/network/network.h"
#include "todo/pro/service/facilities.h"
#include "todo/pro/service/service.h"

namespace kyv::todo::pro::voice {

inline constexpr std::string_view kUnavailable = "TODO_VOICE_UNAVAILABLE";
inline constexpr std::string_view kMicrophone = "TODO_VOICE_MICROPHONE";
inline constexpr std::string_view kEmpty = "TODO_VOICE_EMPTY";
inline constexpr std::string_view kCredits = "TODO_VOICE_CREDITS";
inline constexpr std::string_view kPending = "TODO_VOICE_PENDING";
inline constexpr std::string_view kAccountChanged = "account changed";
inline constexpr std::string_view kTranscriptionPath = "/api/v1/products/managed/v1/audio/transcriptions";
inline constexpr std::size_t kMaxPCM = 640000;  // 20 s of 16 kHz mono 16-bit

// Runs functions after a delay on a thread of the timers, never on the caller's.
class Timers {
public:
    virtual ~Timers() = default;
    virtual void After(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
};

// The program's timers: one thread, a queue by due time on the steady clock. The destructor drops
// what is still due and waits for a function under way.
class ThreadTimers final : public Timers {
public:
    ThreadTimers();
    ~ThreadTimers() override;
    void After(std::chrono::nanoseconds delay, std::function<void()> fn) override;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
    bool stop_ = false;
    std::thread thread_;
};

// Timers on a fake clock: Advance moves the clock and runs what became due, in order, on the
// calling thread.
class ManualTimers final : public Timers {
public:
    explicit ManualTimers(FakeClock& clock) : clock_(clock) {}
    void After(std::chrono::nanoseconds delay, std::function<void()> fn) override;
    void Advance(std::chrono::nanoseconds d);

private:
    FakeClock& clock_;
    std::mutex mu_;
    std::multimap<int64_t, std::function<void()>> due_;  // by Unix nanoseconds
};

// Whether recorded bytes hold speech: at least a quarter of a second of whole samples, 160 of
// them louder than 96.
bool hasSpeech(std::string_view pcm);

class Voice {
public:
    using TokenFn = std::function<Result<std::string>(const Context&)>;
    using ClientFn = std::function<network::Client(std::chrono::milliseconds)>;
    struct Deps {
        Facilities f;
        ai::Runtime* runtime = nullptr;  // its execution gate
        std::shared_ptr<platform::audio::Backend> microphone;
        TokenFn token;
        ClientFn http;
        std::shared_ptr<Timers> timers;
    };
    explicit Voice(Deps deps);
    // Discards the capture.
    ~Voice();
    Voice(const Voice&) = delete;
    Voice& operator=(const Voice&) = delete;

    // Bound methods.
    Status StartTodoVoice(std::string_view capture_id, bool consent);
    Result<std::string> FinishTodoVoice(std::string_view capture_id);
    // "" discards any capture; the close step calls it so.
    void CancelTodoVoice(std::string_view capture_id);

    // Whether a capture occupies the slot.
    bool busy();

private:
    struct todoVoice {
        bool submitting = false;
        std::string id, user;
        Context ctx = Context::WithCancel(Context::Background());
        uint64_t timer = 0;  // the number of the capture's live timer; 0: none
        std::unique_ptr<platform::audio::Device> device;
        std::mutex pcmMu;
        std::string pcm;
    };
    using Capture = std::shared_ptr<todoVoice>;

    void capture(todoVoice& v, std::string_view input);
    // Under voiceMu_.
    void stopMicrophone(todoVoice& v);
    void discardLocked(const Capture& v);
    void arm(const Capture& v, std::chrono::nanoseconds delay, bool discard);
    Result<std::string> submitTodoVoice(const todoVoice& v, std::string_view pcm);
    bool sameAccount(const std::string& user);

    // Lets a timer that fires while the object goes away do nothing: a timer holds mu while it
    // works on the object, which the destructor takes to clear `alive`.
    struct Life {
        std::mutex mu;
        bool alive = true;
    };

    Deps deps_;
    std::shared_ptr<Life> life_ = std::make_shared<Life>();
    std::mutex voiceMu_;
    Capture voice_;
    uint64_t timers_ = 0;  // the last timer number given
};

// StartTodoVoice, FinishTodoVoice and CancelTodoVoice.
std::vector<platform::desktop::BoundMethod> VoiceMethods(Voice& v);

}  // namespace kyv::todo::pro::voice
