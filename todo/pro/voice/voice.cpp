/*
 * Records one dictation at a time and turns it into text through the transcription endpoint. Start
 * puts a capture into the single slot voice_ and arms a timer; the audio callback fills its
 * buffer; Finish takes the buffer out, checks it for sound and sends it, while Cancel or a timer
 * discards it. The slot and the capture's state change under voiceMu_, the buffer under pcmMu, and
 * the request runs with neither held, so Cancel can get in while it is under way.
 */
#include "todo/pro/voice/voice.h"

#include <cstring>
#include <shared_mutex>

#include "common/crypto.h"
#include "common/json.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "platform/desktop/bind.h"

namespace kyv::todo::pro::voice {
namespace {

using namespace std::chrono_literals;

constexpr auto kRecordFor = 20s;
constexpr auto kDiscardAfter = 10s;
constexpr auto kSendWithin = 25s;
constexpr std::size_t kMinBytes = 8000;
constexpr int kLoud = 96;
constexpr int kMinLoudSamples = 160;
constexpr std::size_t kAnswerLimit = 32768;

Error code(std::string_view c) { return Error(std::string(c)); }

// The standard text forms of a UUID: hyphenated, 32 digits, braced, or as a URN.
bool isUUID(std::string_view s) {
    if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) s.remove_prefix(9);
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() == 32) {
        std::string h(s);
        // Inserting from the right keeps the offsets to the left valid, giving groups of 8, 4, 4,
        // 4 and 12.
        h.insert(20, "-").insert(16, "-").insert(12, "-").insert(8, "-");
        return uuid::Parse(h).has_value();
    }
    return s.size() == 36 && uuid::Parse(s).has_value();
}

}  // namespace

// ---- timers ----

ThreadTimers::ThreadTimers() {
    thread_ = std::thread([this] {
        std::unique_lock lk(mu_);
        while (!stop_) {
            if (due_.empty()) {
                // Each wait goes back to the top of the loop, because a wake-up may mean a stop,
                // an earlier timer or nothing at all.
                cv_.wait(lk);
                continue;
            }
            auto first = due_.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                cv_.wait_until(lk, first->first);
                continue;
            }
            auto fn = std::move(first->second);
            due_.erase(first);
            // The function runs unlocked so that it can call After itself, as the timer made in
            // Voice::arm does.
            lk.unlock();
            fn();
            lk.lock();
        }
    });
}

ThreadTimers::~ThreadTimers() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
        due_.clear();
    }
    cv_.notify_all();
    // The join must come after mu_ is released, since the thread needs it to see stop_.
    thread_.join();
}

void ThreadTimers::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        due_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
    }
    cv_.notify_all();
}

void ManualTimers::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    due_.emplace(clock_.Now().UnixNanos() + delay.count(), std::move(fn));
}

void ManualTimers::Advance(std::chrono::nanoseconds d) {
    // The target is fixed before anything fires, because the loop moves the clock. Advancing 31 s
    // over a 20 s timer that sets a 10 s one runs both, at 20 s and 30 s, and ends at 31 s.
    const int64_t target = clock_.Now().UnixNanos() + d.count();
    // The clock passes each due time in turn, so a timer set by a timer counts from when it fired.
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lk(mu_);
            if (due_.empty() || due_.begin()->first > target) break;
            clock_.Set(Time::UnixNano(due_.begin()->first));
            fn = std::move(due_.begin()->second);
            due_.erase(due_.begin());
        }
        fn();
    }
    clock_.Set(Time::UnixNano(target));
}

// ---- capture ----

bool hasSpeech(std::string_view pcm) {
    if (pcm.size() < kMinBytes || pcm.size() % 2 != 0) return false;
    int loud = 0;
    for (std::size_t i = 0; i < pcm.size(); i += 2) {
        // Samples are little-endian; going through unsigned char keeps a low byte of 0x80 or more
        // from sign-extending into the high one.
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(pcm[i])) |
                                            static_cast<uint16_t>(static_cast<unsigned char>(pcm[i + 1]) << 8));
        if ((v < -kLoud || v > kLoud) && ++loud >= kMinLoudSamples) return true;
    }
    return false;
}

Voice::Voice(Deps deps) : deps_(std::move(deps)) {}

Voice::~Voice() {
    {
        // Taking life_->mu waits for a timer function already working on this object; one that
        // comes later sees alive false and returns.
        std::lock_guard lk(life_->mu);
        life_->alive = false;
    }
    CancelTodoVoice("");
}

bool Voice::busy() {
    std::lock_guard lk(voiceMu_);
    return voice_ != nullptr;
}

void Voice::capture(todoVoice& v, std::string_view input) {
    std::lock_guard lk(v.pcmMu);
    // The buffer never exceeds kMaxPCM, so the subtraction cannot wrap; once it is full, further
    // sound is dropped.
    v.pcm.append(input.substr(0, std::min(kMaxPCM - v.pcm.size(), input.size())));
}

// Does nothing when the device is already closed, as when Finish follows the 20 s timer. It runs
// under voiceMu_, which the audio callback never takes, so a Stop that waits for a callback cannot
// deadlock.
void Voice::stopMicrophone(todoVoice& v) {
    if (v.device) {
        v.device->Stop();
        v.device.reset();
    }
}

void Voice::discardLocked(const Capture& v) {
    v->timer = 0;
    v->ctx.cancel();
    stopMicrophone(*v);
    // CancelTodoVoice passes voice_ itself as v, so v may be null after this reset, which
    // therefore has to come last.
    if (voice_ == v) voice_.reset();
}

// Gives the capture a fresh number, which makes its earlier timers stale. Numbers start at 1, so
// setting timer to 0 disarms it. The function holds the capture weakly, so a pending timer does
// not keep the sound in memory.
void Voice::arm(const Capture& v, std::chrono::nanoseconds delay, bool discard) {
    const uint64_t n = v->timer = ++timers_;
    std::weak_ptr<todoVoice> weak = v;
    deps_.timers->After(delay, [this, life = life_, weak, n, discard] {
        std::lock_guard alive(life->mu);
        if (!life->alive) return;
        std::lock_guard lk(voiceMu_);
        Capture v = weak.lock();
        if (!v || voice_ != v || v->timer != n || v->submitting) return;
        if (discard) {
            discardLocked(v);
            return;
        }
        stopMicrophone(*v);
        // The second stage: 20 s of recording plus 10 s gives the discard at 30 s.
        arm(v, kDiscardAfter, true);
    });
}

Status Voice::StartTodoVoice(std::string_view capture_id, bool consent) {
    if (!isUUID(capture_id) || !consent) return fail(code(kUnavailable));
    // Held from the account check until the capture is in its slot, and taken before voiceMu_ to
    // keep the lock order.
    std::shared_lock gate(deps_.runtime->gate());
    const account::State st = deps_.f.accounts->GetState();
    if (!st.LoggedIn || st.UserID.empty()) return fail(std::string(ai::kNotLoggedIn));
    std::lock_guard lk(voiceMu_);
    if (voice_) return fail(code(kUnavailable));
    auto v = std::make_shared<todoVoice>();
    v->id = std::string(capture_id);
    v->user = st.UserID;
    // Reserving the full size up front means the append in the audio callback never reallocates.
    v->pcm.reserve(kMaxPCM);
    // The device only lives inside the record, which outlives it.
    auto device = deps_.microphone->Record([this, raw = v.get()](std::string_view in) { capture(*raw, in); });
    if (!device) {
        v->ctx.cancel();
        return fail(code(kMicrophone));
    }
    v->device = std::move(*device);
    voice_ = v;
    arm(v, kRecordFor, false);
    return ok();
}

void Voice::CancelTodoVoice(std::string_view capture_id) {
    std::lock_guard lk(voiceMu_);
    if (!voice_ || (!capture_id.empty() && capture_id != voice_->id)) return;
    discardLocked(voice_);
}

bool Voice::sameAccount(const std::string& user) {
    const account::State st = deps_.f.accounts->GetState();
    return st.LoggedIn && st.UserID == user;
}

Result<std::string> Voice::FinishTodoVoice(std::string_view capture_id) {
    Capture v;
    std::string pcm;
    {
        std::lock_guard lk(voiceMu_);
        // The id is compared as text in the form Start received, so a braced id must come back
        // braced. Unlike in Cancel, an empty id matches nothing.
        if (!voice_ || voice_->id != capture_id || voice_->submitting) return fail(code(kUnavailable));
        v = voice_;
        v->timer = 0;
        // The device stops before pcmMu is taken, because a callback it may wait for needs that
        // lock.
        stopMicrophone(*v);
        v->submitting = true;
        std::lock_guard data(v->pcmMu);
        pcm.swap(v->pcm);
    }
    // Whatever the outcome, the capture goes with this call.
    struct Discard {
        Voice& self;
        Capture v;
        ~Discard() {
            std::lock_guard lk(self.voiceMu_);
            // Cancel may have emptied the slot during the request and a new capture may have taken
            // it; that one must stay.
            if (self.voice_ == v) self.discardLocked(v);
        }
    } discard{*this, v};
    if (!sameAccount(v->user)) return fail(std::string(kAccountChanged));
    if (!hasSpeech(pcm)) return fail(code(kEmpty));
    return submitTodoVoice(*v, pcm);
}

Result<std::string> Voice::submitTodoVoice(const todoVoice& v, std::string_view pcm) {
    // One 25 s limit spans the token, the request and the final check, and it derives from the
    // capture's context, which discarding cancels.
    const Context ctx = Context::WithTimeout(v.ctx, kSendWithin);
    auto token = deps_.token(ctx);
    if (!token || ctx.done()) return fail(code(kUnavailable));
    network::Request req;
    req.Method = "POST";
    std::string_view base = deps_.f.accounts->client().BaseURL;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    req.URL = std::string(base) + std::string(kTranscriptionPath);
    req.Set("Authorization", "Bearer " + *token);
    req.Set("Content-Type", "application/json");
    req.Set("Idempotency-Key", v.id);
    req.Body = json::Write(Json{{"pcm", Base64Encode(pcm)}, {"consent", true}});
    req.Ctx = ctx;
    auto res = deps_.http(std::chrono::duration_cast<std::chrono::milliseconds>(kSendWithin)).Do(std::move(req));
    // From here on a missing or unreadable answer is pending rather than unavailable, since the
    // service may have received the sound.
    if (!res) return fail(code(kPending));
    struct Closer {
        network::Response& r;
        ~Closer() {
            if (r.body) r.body->Close();
        }
    } closer{*res};
    switch (res->Status) {
        case 200: break;
        case 401:
        case 403: return fail(std::string(ai::kNotLoggedIn));
        case 402: return fail(code(kCredits));
        case 409: return fail(code(kPending));
        case 422: return fail(code(kEmpty));
        default: return fail(code(kUnavailable));
    }
    if (!res->body) return fail(code(kPending));
    auto body = res->body->ReadAll(kAnswerLimit);
    if (!body) return fail(code(kPending));
    auto answer = json::Parse(*body);
    const Json* data = answer && answer->is_object() ? json::Member(*answer, "data") : nullptr;
    const Json* text = data && data->is_object() ? json::Member(*data, "text") : nullptr;
    if (!text || !text->is_string()) return fail(code(kPending));
    // Checked again after the wait, so a text is not handed to another account than the one that
    // spoke it.
    if (ctx.done() || !sameAccount(v.user)) return fail(std::string(kAccountChanged));
    return std::string(unicode::TrimSpace(text->get_ref<const std::string&>()));
}

std::vector<platform::desktop::BoundMethod> VoiceMethods(Voice& v) {
    using platform::desktop::Method;
    return {
        Method("StartTodoVoice", v, &Voice::StartTodoVoice),
        Method("FinishTodoVoice", v, &Voice::FinishTodoVoice),
        Method("CancelTodoVoice", v, &Voice::CancelTodoVoice),
    };
}

}  // namespace kyv::todo::pro::voice
