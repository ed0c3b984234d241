// Voice input's Finish, from the call to the transcription answer, for ten seconds of sound, beside
// a bare POST of the same body with the same client and headers to the same fake service: what
// the capture's own steps (the silence check, base64, the account checks) add (goal under 5 ms).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/stats.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/uuid.h"
#include "platform/desktop/application.h"
#include "testing/fake_service.h"
#include "todo/controller/controller.h"
#include "todo/db/init.h"
#include "todo/pro/account/testing/memory.h"
#include "todo/pro/pro.h"
#include "todo/pro/voice/voice.h"

using namespace kyv;
using namespace kyv::todo;

namespace {

// A microphone the benchmark speaks into.
struct Mic final : platform::audio::Backend {
    // The device holds a plain pointer, so the Mic has to outlive it. Stop clears the callback
    // under the Mic's lock: once it returns, no Say is still inside the callback and later ones do
    // nothing.
    struct Dev final : platform::audio::Device {
        Mic* mic;
        explicit Dev(Mic* m) : mic(m) {}
        void Stop() override {
            std::lock_guard lk(mic->mu);
            mic->fn = nullptr;
        }
    };
    std::mutex mu;
    platform::audio::DataFn fn;
    // There is one callback slot, so a second Record replaces the first one's callback.
    Result<std::unique_ptr<platform::audio::Device>> Record(platform::audio::DataFn f) override {
        std::lock_guard lk(mu);
        fn = std::move(f);
        return std::unique_ptr<platform::audio::Device>(std::make_unique<Dev>(this));
    }
    // The callback runs with the lock held. It must not call Stop or Record on this Mic from the
    // same thread, since the mutex is not recursive.
    void Say(std::string_view pcm) {
        std::lock_guard lk(mu);
        if (fn) fn(pcm);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
    auto home = bench::TempHome("kyv-bench-voice");
    kyv::testing::FakeService svc;
    // The spaces around the text are deliberate: the check on Finish expects "buy oat milk"
    // without them.
    svc.Reply("POST", std::string(pro::voice::kTranscriptionPath), 200, R"({"data":{"text":" buy oat milk "}})");
    ::setenv("KYV_ACCOUNT_BASE_URL", svc.url().c_str(), 1);
    auto db = db::InitializeDBAt(home.string(), "stable");
    if (!db) return 1;
    platform::desktop::Application app;
    controller::Controller tasks(*db);
    pro::account::testing::MemSecrets secrets;
    pro::Options opts;
    opts.secrets = secrets.Ops();
    pro::proExt ext({app, tasks, *db, SystemClock::instance()}, opts);
    const Time now = SystemClock::instance().Now();
    // The token expires an hour from now, well beyond the length of a run. Its value "at" is also
    // what the bare POST sends as its bearer token.
    pro::account::session s{"at", now.Add(std::chrono::hours(1)), "rt", "dev-1", "ann@example.com"};
    secrets.Set(ext.accounts().sessionEntry(), json::Write(s.ToJson()));
    pro::store::Store st(*db);
    pro::account::cachedProfile profile{now, pro::account::Profile{"u-1", "ann@example.com", "Ann", "", ""}, "dev-1"};
    // The order matters and || keeps it: the tables are migrated before the profile is written,
    // and both the session and the profile are stored before Startup. The user id then shows that
    // the stored profile was taken up.
    if (!st.AutoMigrate() || !st.settings.SetSetting(ext.accounts().profileKey(), json::Write(profile.ToJson())) ||
        !ext.Startup() || ext.accounts().GetState().UserID != "u-1") {
        std::fprintf(stderr, "the extension did not start signed in\n");
        return 1;
    }
    auto mic = std::make_shared<Mic>();
    // The extension owns the manager, so this pointer's deleter does nothing. It is valid only
    // while ext lives, which holds because ext is declared before voice and is destroyed after it.
    std::shared_ptr<pro::account::Manager> accounts(&ext.accounts(), [](pro::account::Manager*) {});
    auto client = [&ext](std::chrono::milliseconds limit) { return ext.service().networkHTTPClient(limit); };
    const pro::Facilities f{&ext.service(), std::make_shared<pro::store::Store>(*db), accounts, &tasks,
                            &SystemClock::instance()};
    pro::voice::Voice voice({f, &ext.runtime(), mic,
                             [&ext](const Context& ctx) { return ext.account().currentAccessToken(ctx); }, client,
                             std::make_shared<pro::voice::ThreadTimers>()});

    // Ten seconds of a 440 Hz tone.
    std::string pcm;
    // 160,000 samples at 16,000 a second make ten seconds, and two bytes each make 320,000 bytes,
    // low byte first. Sample 1 is 1375, or 0x055F, stored as 5F 05. The cast to unsigned keeps the
    // sign bits out of the shift for negative samples.
    for (int i = 0; i < 160000; ++i) {
        const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
        pcm.push_back(static_cast<char>(static_cast<uint16_t>(v) & 0xff));
        pcm.push_back(static_cast<char>(static_cast<uint16_t>(v) >> 8));
    }
    std::string id;
    bool failed = false;
    // The last of the three functions prepares a capture and sets the id that both sides send, so
    // it has to run before either of them. A failure on any side only sets the flag, and the exit
    // code is decided after the loop.
    auto p = bench::Alternate(
        runs,
        [&] {
            auto text = voice.FinishTodoVoice(id);
            if (!text || *text != "buy oat milk") {
                std::fprintf(stderr, "Finish: %s\n", text ? text->c_str() : text.error().message.c_str());
                failed = true;
            }
        },
        [&] {
            pro::network::Request req;
            req.Method = "POST";
            req.URL = svc.url() + std::string(pro::voice::kTranscriptionPath);
            req.Set("Authorization", "Bearer at");
            req.Set("Content-Type", "application/json");
            req.Set("Idempotency-Key", id);
            // The body is encoded here, within the bare side, so base64 and JSON writing count
            // towards the limit as well.
            req.Body = json::Write(Json{{"pcm", Base64Encode(pcm)}, {"consent", true}});
            auto res = client(std::chrono::seconds(25)).Do(std::move(req));
            if (!res || !res->body) {
                failed = true;
                return;
            }
            // The answer is read to its end, up to 32,768 bytes, so this side also covers the
            // whole exchange and not just the headers.
            auto body = res->body->ReadAll(32768);
            res->body->Close();
            failed |= !body || res->Status != 200;
        },
        [&] {
            // A capture that no Finish has used up, such as one prepared ahead of a bare POST, is
            // cancelled before the next one starts.
            if (voice.busy()) voice.CancelTodoVoice("");
            id = uuid::NewRandom();
            if (auto st = voice.StartTodoVoice(id, true); !st) {
                std::fprintf(stderr, "Start: %s\n", st.error().message.c_str());
                failed = true;
            }
            mic->Say(pcm);
        });
    // The last preparation may have left a capture open in the same way.
    voice.CancelTodoVoice("");
    if (failed) {
        std::fprintf(stderr, "a Finish or a bare POST failed\n");
        return 1;
    }
    std::printf("ten seconds of sound, %zu bytes of PCM\n", pcm.size());
    bench::PrintPaired("FinishTodoVoice to the answer", p, "bare POST of the same body");
    // The figures are in seconds, so 0.012 against 0.009 prints as 3.00 ms.
    std::printf("  difference %.2f ms (goal under 5 ms)\n", 1000 * (p.figure - p.limit));
    std::filesystem::remove_all(home);
    return 0;
}
