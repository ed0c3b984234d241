// Voice input: the silence rule, the capture's timers on a fake clock with a scripted microphone,
// the transcription request against the fake account service, and a tone recorded through a
// private sound server when one is installed.
#include "todo/pro/voice/voice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/crypto.h"
#include "common/uuid.h"
#include "platform/process/process.h"
#include "todo/pro/ai/testing/rig.h"

namespace kyv::todo::pro::voice {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ai::testing::Rig;

// n samples of one value, then `loud` samples of another.
std::string Samples(std::size_t n, int16_t value, std::size_t loud = 0, int16_t loud_value = 0) {
    // Writes the low byte first, as hasSpeech reads it. The cast to unsigned keeps the shift free
    // of sign bits: -97 becomes 9F FF.
    std::string out;
    auto put = [&](int16_t v) {
        out.push_back(static_cast<char>(static_cast<uint16_t>(v) & 0xff));
        out.push_back(static_cast<char>(static_cast<uint16_t>(v) >> 8));
    };
    for (std::size_t i = 0; i < n; ++i) put(value);
    for (std::size_t i = 0; i < loud; ++i) put(loud_value);
    return out;
}

TEST(VoiceSilence, Bounds) {
    struct Case {
        std::string name, pcm;
        bool speech;
    };
    // Each row sits right at a limit. The rows with 159 or 160 loud samples are padded to 4,000
    // samples, exactly 8,000 bytes, so only loudness can decide them. The -32768 row guards
    // against negating the sample in 16 bits, where it has no positive counterpart.
    const std::vector<Case> cases = {
        {"7,998 loud bytes", Samples(0, 0, 3999, 1000), false},
        {"8,001 bytes", Samples(0, 0, 4000, 1000) + "x", false},
        {"8,000 bytes of silence", Samples(4000, 0), false},
        {"159 loud samples", Samples(3841, 0, 159, 97), false},
        {"160 loud samples", Samples(3840, 0, 160, 97), true},
        {"160 at -97", Samples(3840, 0, 160, -97), true},
        {"160 at 96", Samples(3840, 0, 160, 96), false},
        {"160 at -96", Samples(3840, 0, 160, -96), false},
        {"160 at -32768", Samples(3840, 0, 160, -32768), true},
    };
    for (const auto& c : cases) EXPECT_EQ(hasSpeech(c.pcm), c.speech) << c.name;
}

// A microphone the test speaks into.
struct FakeMic final : platform::audio::Backend {
    struct Dev final : platform::audio::Device {
        FakeMic* mic;
        explicit Dev(FakeMic* m) : mic(m) {}
        void Stop() override {
            // Say holds the same mutex while it calls the function, so once Stop returns no sound
            // can still be on its way into the capture.
            std::lock_guard lk(mic->mu);
            mic->fn = nullptr;
        }
    };
    std::mutex mu;
    platform::audio::DataFn fn;
    bool broken = false;
    Result<std::unique_ptr<platform::audio::Device>> Record(platform::audio::DataFn f) override {
        std::lock_guard lk(mu);
        if (broken) return fail("no microphone");
        fn = std::move(f);
        return std::unique_ptr<platform::audio::Device>(std::make_unique<Dev>(this));
    }
    // The microphone counts as open from a successful Record until Stop, which lets tests see when
    // Voice closes it.
    bool Open() {
        std::lock_guard lk(mu);
        return fn != nullptr;
    }
    void Say(std::string_view pcm) {
        std::lock_guard lk(mu);
        // Called under mu, and the capture then takes pcmMu. Voice must therefore not hold pcmMu
        // while it stops the device, or the two orders could deadlock.
        if (fn) fn(pcm);
    }
};

// Joins a Voice to the fake account service, a fake clock and the fake microphone. A test calls
// Make first, then SignIn if it needs an account, and moves time with timers_->Advance; no capture
// timer fires by itself.
class VoiceTest : public pro::testing::ServiceTest {
protected:
    // Called by each test instead of a common setup, so that the sound server test can pass a real
    // backend.
    void Make(std::shared_ptr<platform::audio::Backend> backend = nullptr) {
        rig_ = std::make_unique<Rig>(store_);
        if (!backend) backend = mic_;
        voice_ = std::make_unique<Voice>(Voice::Deps{
            rig_->acct.facilities(), &rig_->runtime, backend,
            [this](const Context& ctx) { return rig_->acct.bridge->currentAccessToken(ctx); },
            [this](std::chrono::milliseconds limit) { return rig_->acct.pro->networkHTTPClient(limit); }, timers_});
        // Lets closing the runtime discard a capture; the sign-out test depends on this hook.
        rig_->runtime.SetCloseHooks({.cancelVoice = [this] { voice_->CancelTodoVoice(""); }});
        ASSERT_TRUE(rig_->app.Bind(pro::testing::Bound({VoiceMethods(*voice_)})));
    }
    void TearDown() override {
        // Voice goes first because its dependencies point into the rig.
        voice_.reset();
        rig_.reset();
        ServiceTest::TearDown();
    }
    // Signed in with the profile read, so the account has its user id.
    void SignIn() {
        // The profile reply has to be in place before RefreshAccount asks for it. Without the user
        // id, StartTodoVoice would refuse as not logged in.
        rig_->acct.svc.Reply("GET", "/api/v1/auth/me", 200, pro::testing::kProfile);
        rig_->SignIn();
        auto st = rig_->acct.bridge->RefreshAccount();
        ASSERT_TRUE(st) << st.error().message;
        ASSERT_EQ(st->UserID, "u-1");
    }
    // Leaves out sign-in and profile requests, so the counts in the tests are about dictations
    // alone.
    std::vector<kyv::testing::Recorded> Transcriptions() {
        std::vector<kyv::testing::Recorded> out;
        for (auto& r : rig_->acct.svc.Requests())
            if (r.path == kTranscriptionPath) out.push_back(r);
        return out;
    }
    // Declared before timers_, which keeps a reference to it.
    FakeClock clock_{Time::Unix(1'800'000'000)};
    std::shared_ptr<ManualTimers> timers_ = std::make_shared<ManualTimers>(clock_);
    std::shared_ptr<FakeMic> mic_ = std::make_shared<FakeMic>();
    std::unique_ptr<Rig> rig_;
    std::unique_ptr<Voice> voice_;
};

// 16,800 samples make 33,600 bytes, a little over a second, with 800 loud samples where 160 are
// enough.
const std::string kSpeech = Samples(16000, 0, 800, 3000);

// Follows the order of the checks in StartTodoVoice: id, consent, account, slot, microphone. Each
// call clears the obstacle of the one before, so every refusal is seen for its own reason.
TEST_F(VoiceTest, StartRefusals) {
    Make();
    const std::string id = uuid::NewRandom();
    EXPECT_EQ(rig_->Err("StartTodoVoice", {"not-a-uuid", true}), kUnavailable);
    EXPECT_EQ(rig_->Err("StartTodoVoice", {id, false}), kUnavailable);
    EXPECT_EQ(rig_->Err("StartTodoVoice", {id, true}), "not logged in");
    SignIn();
    mic_->broken = true;
    EXPECT_EQ(rig_->Err("StartTodoVoice", {id, true}), kMicrophone);
    // A microphone that fails to open must leave the slot free, or no later capture could start.
    EXPECT_FALSE(voice_->busy());
    mic_->broken = false;
    // The braced form is accepted as an id. Err returns "succeeded: null" for a bound method that
    // succeeds without a value.
    EXPECT_EQ(rig_->Err("StartTodoVoice", {"{" + id + "}", true}), "succeeded: null");
    // The id is valid and new, so only the occupied slot can cause this refusal.
    EXPECT_EQ(rig_->Err("StartTodoVoice", {uuid::NewRandom(), true}), kUnavailable);
    // Finishing with a foreign id fails without touching the capture, which the checks below still
    // find in place.
    EXPECT_EQ(rig_->Err("FinishTodoVoice", {uuid::NewRandom()}), kUnavailable);
    // Cancel with another id changes nothing; the empty id discards.
    EXPECT_EQ(rig_->Err("CancelTodoVoice", {uuid::NewRandom()}), "succeeded: null");
    EXPECT_TRUE(voice_->busy());
    EXPECT_EQ(rig_->Err("CancelTodoVoice", {""}), "succeeded: null");
    EXPECT_FALSE(voice_->busy());
    EXPECT_FALSE(mic_->Open());
}

TEST_F(VoiceTest, TimersAndTheRequest) {
    Make();
    SignIn();
    rig_->acct.svc.Reply("POST", std::string(kTranscriptionPath), 200, R"({"data":{"text":"  buy milk \n"}})");

    // Finish at 25 s still sends the 20 s recorded (the buffer holds no more).
    const std::string id = uuid::NewRandom();
    ASSERT_TRUE(voice_->StartTodoVoice(id, true));
    // Twenty repeats of kSpeech give 672,000 bytes, so the last 32,000 do not fit and must be
    // missing from the request.
    std::string said;
    while (said.size() < kMaxPCM + 4000) said += kSpeech;
    mic_->Say(said);
    // The first timer closes the microphone but keeps the capture, leaving ten more seconds to
    // finish it.
    timers_->Advance(20s);
    EXPECT_FALSE(mic_->Open());
    EXPECT_TRUE(voice_->busy());
    timers_->Advance(5s);
    auto text = voice_->FinishTodoVoice(id);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "buy milk");
    EXPECT_FALSE(voice_->busy());
    auto sent = Transcriptions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header("Idempotency-Key"), id);
    // The body has to hold exactly the first 640,000 bytes, which shows that the overflow is cut
    // from the end and not from the start.
    EXPECT_EQ(sent[0].body, json::Write(Json{{"pcm", Base64Encode(said.substr(0, kMaxPCM))}, {"consent", true}}));

    // Without Finish the capture is gone at 30 s.
    const std::string late = uuid::NewRandom();
    ASSERT_TRUE(voice_->StartTodoVoice(late, true));
    mic_->Say(kSpeech);
    // Both stages run within this one call, at 20 s and 30 s. The first capture's discard timer is
    // still queued too and fires 5 s in; it must not touch the new capture.
    timers_->Advance(31s);
    EXPECT_FALSE(voice_->busy());
    EXPECT_EQ(voice_->FinishTodoVoice(late).error().message, kUnavailable);

    // Silence is not sent.
    const std::string quiet = uuid::NewRandom();
    ASSERT_TRUE(voice_->StartTodoVoice(quiet, true));
    // 32,000 bytes are long enough, so the refusal comes from the missing loud samples.
    mic_->Say(Samples(16000, 0));
    EXPECT_EQ(voice_->FinishTodoVoice(quiet).error().message, kEmpty);
    // Still the one request from the first capture.
    EXPECT_EQ(Transcriptions().size(), 1u);

    // The service's answers.
    struct Case {
        int status;
        std::string body, want;
    };
    // Blank text counts as success with an empty result. A 200 that cannot be read gives the same
    // error as a 409, because in both cases the outcome is not known yet.
    for (const auto& c : std::vector<Case>{{200, R"({"data":{"text":"   "}})", ""},
                                           {200, "not json", std::string(kPending)},
                                           {401, "{}", "not logged in"},
                                           {402, "{}", std::string(kCredits)},
                                           {409, "{}", std::string(kPending)},
                                           {422, "{}", std::string(kEmpty)},
                                           {500, "{}", std::string(kUnavailable)}}) {
        rig_->acct.svc.Reply("POST", std::string(kTranscriptionPath), c.status, c.body);
        // Every round needs a new capture, since Finish gives up the old one whatever the answer
        // was.
        const std::string cid = uuid::NewRandom();
        ASSERT_TRUE(voice_->StartTodoVoice(cid, true));
        mic_->Say(kSpeech);
        auto got = voice_->FinishTodoVoice(cid);
        // Folds text and error into one string, so a single column covers both outcomes.
        EXPECT_EQ(got ? *got : got.error().message, c.want) << c.status << " " << c.body;
        EXPECT_FALSE(voice_->busy());
    }
}

TEST_F(VoiceTest, DiscardDuringCancelAndSignOut) {
    Make();
    SignIn();
    // The discard timer firing while Cancel runs: neither waits for the other forever.
    for (int i = 0; i < 50; ++i) {
        const std::string id = uuid::NewRandom();
        ASSERT_TRUE(voice_->StartTodoVoice(id, true));
        // Brings the capture to its second stage, so the next 10 s fire the discard timer.
        timers_->Advance(20s);
        // Whichever side takes voiceMu_ first discards the capture, and the other finds nothing
        // left to do. Fifty rounds give the threads a chance to meet in different orders.
        std::thread fire([&] { timers_->Advance(10s); });
        voice_->CancelTodoVoice(id);
        // Joined before the next round, because the thread moves the clock the next capture's
        // timers count from.
        fire.join();
        EXPECT_FALSE(voice_->busy());
    }
    // Signing out closes the microphone and discards the capture.
    const std::string id = uuid::NewRandom();
    ASSERT_TRUE(voice_->StartTodoVoice(id, true));
    mic_->Say(kSpeech);
    // Logout reaches the capture through the cancelVoice hook set in Make, not through a direct
    // call.
    ASSERT_TRUE(rig_->acct.bridge->Logout());
    EXPECT_FALSE(mic_->Open());
    EXPECT_FALSE(voice_->busy());
    EXPECT_EQ(voice_->FinishTodoVoice(id).error().message, kUnavailable);
}

// A private sound server whose default source is a pipe the test writes into.
class SoundServer {
public:
    // Returns false when the program is not found, cannot be started or does not become ready, and
    // the test is then skipped instead of failed.
    bool Start(const fs::path& dir) {
        dir_ = dir;
        auto bin = platform::process::LookPath("pulseaudio");
        if (!bin) return false;
        fs::create_directories(dir / "run");
        // The source uses the same format as the capture, 16 kHz mono with 16-bit little-endian
        // samples, so the tone is written as raw samples without a header.
        std::ofstream(dir / "default.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir / "native").string()
                                          << "\nload-module module-pipe-source source_name=mic file=" << (dir / "mic").string()
                                          << " format=s16le rate=16000 channels=1\nload-module module-null-sink\nset-default-source mic\n";
        platform::process::Options o;
        // Staying in the foreground keeps the server a direct child that the destructor can kill,
        // and an idle time of -1 stops it from exiting before a client connects.
        o.argv = {*bin, "-n", "-F", (dir / "default.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                  "--disable-shm=yes", "--system=no", "--use-pid-file=no"};
        o.env = std::vector<std::string>{"XDG_RUNTIME_DIR=" + (dir / "run").string(), "HOME=" + dir.string(),
                                         "PATH=/usr/bin:/bin"};
        o.pipe_stdin = false;
        o.pipe_stdout = false;
        o.pipe_stderr = false;
        auto c = platform::process::Child::Spawn(o);
        if (!c) return false;
        child_ = std::move(*c);
        // Waits up to 5 s, 100 steps of 50 ms, for both the socket and the pipe; either one alone
        // is not enough to record.
        for (int i = 0; i < 100 && !(fs::exists(dir / "native") && fs::exists(dir / "mic")); ++i)
            std::this_thread::sleep_for(50ms);
        return fs::exists(dir / "native") && fs::exists(dir / "mic");
    }
    std::string Address() const { return "unix:" + (dir_ / "native").string(); }
    fs::path Pipe() const { return dir_ / "mic"; }
    ~SoundServer() {
        // Null when Start gave up before the server was running.
        if (child_) {
            child_->Kill();
            // Reaps the killed process so that it does not stay behind as a zombie.
            child_->Wait();
        }
    }

private:
    fs::path dir_;
    std::unique_ptr<platform::process::Child> child_;
};

// A 440 Hz tone of that many seconds.
std::string Tone(double seconds) {
    std::string out;
    // One second gives 16,000 samples or 32,000 bytes. The peak of 8,000 is far above the 96 that
    // counts as loud.
    const int n = static_cast<int>(seconds * 16000);
    for (int i = 0; i < n; ++i) {
        const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
        out.push_back(static_cast<char>(static_cast<uint16_t>(v) & 0xff));
        out.push_back(static_cast<char>(static_cast<uint16_t>(v) >> 8));
    }
    return out;
}

// Runs the real audio backend in real time, while the capture timers stay on the fake clock, which
// nobody advances here, so neither the 20 s nor the 30 s limit can interfere.
TEST_F(VoiceTest, AToneThroughTheSoundServer) {
    SoundServer server;
    if (!server.Start(home_ / "pulse")) GTEST_SKIP() << "no sound server to start";
    // Has to be set before the capture starts, so that the audio client connects to the private
    // server and not to the user's own.
    setenv("PULSE_SERVER", server.Address().c_str(), 1);
    Make(platform::audio::SoundServer());
    SignIn();
    rig_->acct.svc.Reply("POST", std::string(kTranscriptionPath), 200, R"({"data":{"text":" a tone "}})");
    const std::string id = uuid::NewRandom();
    ASSERT_TRUE(voice_->StartTodoVoice(id, true));
    {
        // Opening a FIFO for writing blocks until a reader has it open, which is the server's side
        // here.
        int fd = ::open(server.Pipe().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string tone = Tone(1.0);
        // A second of tone, 32,000 bytes, fits into the default 64 KiB pipe buffer on Linux, so a
        // single write can take it whole.
        ASSERT_EQ(::write(fd, tone.data(), tone.size()), static_cast<ssize_t>(tone.size()));
        ::close(fd);
    }
    // The tone lasts one second; the extra half leaves time for it to pass through the server into
    // the capture.
    std::this_thread::sleep_for(1500ms);
    auto text = voice_->FinishTodoVoice(id);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "a tone");
    auto sent = Transcriptions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header("Idempotency-Key"), id);
    auto body = json::Parse(sent[0].body);
    ASSERT_TRUE(body);
    auto pcm = Base64Decode((*body)["pcm"].get<std::string>());
    ASSERT_TRUE(pcm);
    // Only loudness is checked, not the bytes, because the server's timing decides where in the
    // recording the tone starts and how much silence surrounds it.
    EXPECT_TRUE(hasSpeech(*pcm));

    // A server that is not there: the microphone cannot be opened.
    setenv("PULSE_SERVER", ("unix:" + (home_ / "missing").string()).c_str(), 1);
    // With no socket at that path the recording cannot open, and the slot must stay free just as
    // with the fake microphone.
    EXPECT_EQ(voice_->StartTodoVoice(uuid::NewRandom(), true).error().message, kMicrophone);
    EXPECT_FALSE(voice_->busy());
    // The environment belongs to the whole process, so the setting must not reach tests that run
    // later.
    unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace kyv::todo::pro::voice
