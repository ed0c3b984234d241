#pragma once
// Sound input: a record stream of 16,000 samples a second, one channel, signed 16-bit
// little-endian, from the default source, handed to a data callback on the sound server's thread.
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace kyv::platform::audio {

inline constexpr int kSampleRate = 16000;

// Receives each chunk of recorded bytes, on the backend's own thread.
using DataFn = std::function<void(std::string_view bytes)>;

// An open recording. Stop ends it and releases the device; after it returns no callback runs.
// It is idempotent, and must not be called from the data callback.
class Device {
public:
    virtual ~Device() = default;
    virtual void Stop() = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // Opens the default source and starts recording into `fn`.
    virtual Result<std::unique_ptr<Device>> Record(DataFn fn) = 0;
};

// The desktop's sound server (PulseAudio protocol; the server the environment names, never
// started on demand).
std::shared_ptr<Backend> SoundServer();

}  // namespace kyv::platform::audio
