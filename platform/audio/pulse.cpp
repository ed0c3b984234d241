// The sound server's record stream over libpulse's threaded main loop: the stream's read callback
// runs on the loop's thread; Stop takes the loop's lock to end the stream, then stops the loop from
// the calling thread, which therefore must not be the loop's own.
#include <pulse/pulseaudio.h>

#include <mutex>

#include "platform/audio/audio.h"

namespace kyv::platform::audio {
namespace {

// A chunk of about 100 ms per callback.
constexpr uint32_t kFragmentBytes = kSampleRate / 10 * 2;

// One recording. Open builds the loop, the context and the stream in that order, and Stop takes
// them down in reverse. Open does not clean up after a failure: what it had built stays in the
// members, and Stop checks each one, so a half-opened device can be stopped too.
class PulseDevice final : public Device {
public:
    explicit PulseDevice(DataFn fn) : fn_(std::move(fn)) {}
    ~PulseDevice() override { Stop(); }

    Status Open() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return fail("sound server: no main loop");
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "kyv-todo");
        if (!ctx_) return fail("sound server: no context");
        pa_context_set_state_callback(ctx_, &PulseDevice::signal, this);
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail(lastError());
        // Taken before the loop's thread starts, so that thread can run no callback until
        // connectLocked waits and thereby lets go of the lock.
        pa_threaded_mainloop_lock(loop_);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_unlock(loop_);
            return fail("sound server: the main loop did not start");
        }
        // Tells Stop that there is a thread to lock against and to join; an Open that failed
        // earlier leaves nothing but objects to free.
        started_ = true;
        Status st = connectLocked();
        pa_threaded_mainloop_unlock(loop_);
        return st;
    }

    // Callbacks run with the loop's lock held, so once Stop has that lock none is in progress, and
    // clearing them keeps others from following. A second caller waits on stopMu_ and then finds
    // loop_ null.
    void Stop() override {
        std::lock_guard lk(stopMu_);
        if (!loop_) return;
        if (started_) pa_threaded_mainloop_lock(loop_);
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (ctx_) {
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
            ctx_ = nullptr;
        }
        if (started_) {
            // Released first because stopping joins the loop's thread, which needs this lock to
            // finish; holding it here would deadlock.
            pa_threaded_mainloop_unlock(loop_);
            pa_threaded_mainloop_stop(loop_);
        }
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

private:
    // Under the loop's lock: waits for the context, then opens and starts the record stream.
    Status connectLocked() {
        // The wait gives up the lock while it sleeps and holds it again on return. A wake-up says
        // only that something changed, so the state is read afresh each round; a failed or
        // terminated context ends the loop, since it can no longer become ready.
        for (;;) {
            pa_context_state_t s = pa_context_get_state(ctx_);
            if (s == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(s)) return fail(lastError());
            pa_threaded_mainloop_wait(loop_);
        }
        const pa_sample_spec format{PA_SAMPLE_S16LE, static_cast<uint32_t>(kSampleRate), 1};
        stream_ = pa_stream_new(ctx_, "voice input", &format, nullptr);
        if (!stream_) return fail(lastError());
        pa_stream_set_state_callback(stream_, &PulseDevice::signal, this);
        pa_stream_set_read_callback(stream_, &PulseDevice::readable, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        // 16,000 / 10 samples of two bytes make 3,200 bytes. With PA_STREAM_ADJUST_LATENCY the
        // server also tries to set the source's latency to suit this size.
        attr.fragsize = kFragmentBytes;
        if (pa_stream_connect_record(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) return fail(lastError());
        for (;;) {
            pa_stream_state_t s = pa_stream_get_state(stream_);
            if (s == PA_STREAM_READY) return ok();
            if (!PA_STREAM_IS_GOOD(s)) return fail(lastError());
            pa_threaded_mainloop_wait(loop_);
        }
    }

    // Reads the error from the context, so it has to be called before Stop clears ctx_.
    std::string lastError() const {
        return std::string("sound server: ") + pa_strerror(ctx_ ? pa_context_errno(ctx_) : PA_ERR_UNKNOWN);
    }

    static void signal(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<PulseDevice*>(self)->loop_, 0); }
    static void signal(pa_stream*, void* self) { pa_threaded_mainloop_signal(static_cast<PulseDevice*>(self)->loop_, 0); }
    // Drains what is buffered, on the loop's thread. The view given to fn_ is valid only until the
    // drop, so a receiver that keeps the bytes must copy them.
    static void readable(pa_stream* s, size_t, void* self) {
        auto* d = static_cast<PulseDevice*>(self);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0) return;
            if (n == 0) return;
            if (data) d->fn_(std::string_view(static_cast<const char*>(data), n));  // a hole has no data
            // A hole is dropped as well: without that, the next peek would return the same
            // fragment again.
            pa_stream_drop(s);
        }
    }

    DataFn fn_;
    std::mutex stopMu_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool started_ = false;
};

class PulseBackend final : public Backend {
public:
    Result<std::unique_ptr<Device>> Record(DataFn fn) override {
        auto d = std::make_unique<PulseDevice>(std::move(fn));
        if (auto st = d->Open(); !st) {
            d->Stop();
            return fail(st.error());
        }
        return std::unique_ptr<Device>(std::move(d));
    }
};

}  // namespace

std::shared_ptr<Backend> SoundServer() { return std::make_shared<PulseBackend>(); }

}  // namespace kyv::platform::audio
