// A chat turn in the program as it starts, from SendChatRequest to its "pro:chat:delta", beside a
// limit measured in the same run: the core's start and handshake, the two session opens (the first
// with the task tools) and one tool/session call on the same fake provider over bare pipes.
// - a plain reply, the instant fake provider;
// - a reply after one create_todo round (scripted answers on both sides; the bare host's
//   dispatcher answers at once).
// The two sides run in turns, so drift of the machine hits both alike.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/signed_in.h"
#include "bench/stats.h"
#include "common/clock.h"
#include "platform/desktop/application.h"
#include "platform/keyring/keyring.h"
#include "testing/provider/fake_provider.h"
#include "todo/controller/controller.h"
#include "todo/db/init.h"
#include "todo/pro/account/testing/memory.h"
#include "todo/pro/ai/dispatcher.h"
#include "todo/pro/corehost/compiled.h"
#include "todo/pro/pro.h"

using namespace kyv;
using namespace kyv::todo;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::Die;

// Answers every tool call at once.
class InstantTools final : public pro::corehost::ToolDispatcher {
public:
    Result<std::string> Dispatch(const Context&, std::string_view, std::string_view) override { return std::string(R"({"id":1})"); }
};

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    bench::SignedInPro program("kyv-bench-chat", KYV_CORE_BIN);
    pro::proExt& ext = program.ext;
    platform::desktop::Application& app = program.app;

    // The page's view of the turn: the delta of each request id.
    std::mutex mu;
    std::condition_variable cv;
    std::string delivered;
    app.Subscribe([&](const platform::desktop::Event& e) {
        if (e.name != "pro:chat:delta" && e.name != "pro:chat:error") return;
        std::lock_guard lk(mu);
        delivered = e.data.value("requestId", "") + (e.name == "pro:chat:error" ? " error " + json::Write(e.data) : "");
        cv.notify_all();
    });

    kyv::testing::FakeProvider provider;
    const pro::corehost::TransportConfig byok = program.UseOwnKey(provider.url());

    pro::corehost::Launcher launcher(pro::corehost::Pairing(std::string(pro::corehost::CompiledManifest())));
    const auto tools = pro::ai::toolDeclarations();
    uint64_t epoch = 1000;
    auto bare = [&] {
        auto t0 = Steady::now();
        auto h = launcher.Start(Context::Background(), nullptr, KYV_CORE_BIN, "", byok, std::make_shared<InstantTools>());
        if (!h) Die(h.error().message);
        const pro::corehost::Scope scope{"todo", "production", "ann@example.com", "todo-list", ++epoch};
        auto chat = (*h)->OpenSession(Context::Background(), scope, {"openai_chat", "m", "json"}, tools, {8, 1, 300000});
        if (!chat) Die(chat.error().message);
        auto second = (*h)->OpenSession(Context::Background(), scope, {"openai_chat", "m", "json"}, {}, {0, 0, 300000});
        if (!second) Die(second.error().message);
        auto r = chat->ToolSession(Context::Background(), "task", R"({"date":"2026-01-01","user":"hi"})",
                                   R"({"output_format":"markdown"})", pro::ai::chatBudget(4096));
        if (!r) Die(r.error().message);
        double ms = Ms(Steady::now() - t0);
        (*h)->Close();
        return ms;
    };
    int n = 0;
    uint64_t conv = 0;
    auto turn = [&] {
        const std::string id = "bench-" + std::to_string(++n);
        auto t0 = Steady::now();
        auto c = ext.chat().SendChatRequest(conv, "hi", id);
        if (!c) Die(c.error().message);
        conv = *c;
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, 30s, [&] { return delivered.starts_with(id); })) Die("no delta for " + id);
        if (delivered != id) Die(delivered);
        double ms = Ms(Steady::now() - t0);
        lk.unlock();
        // The next turn starts once this one has ended.
        while (ext.chat().turns() != 0) std::this_thread::sleep_for(100us);
        return ms;
    };

    auto measure = [&](const char* what, bool tool_round) {
        auto script = [&] {
            if (!tool_round) return;
            provider.Next({.turn = {.calls = {{"c-" + std::to_string(n), "create_todo", R"({"content":"milk"})"}}}});
            provider.Next({.turn = {.text = "Noted."}});
        };
        provider.SetInstant(!tool_round);
        for (int i = 0; i < 3; ++i) {
            script();
            (void)turn();
            script();
            (void)bare();
        }
        const int runs = 50;
        std::vector<double> ours, limit;
        for (int i = 0; i < runs; ++i) {
            script();
            ours.push_back(turn());
            script();
            limit.push_back(bare());
        }
        double o = bench::Median(ours), l = bench::Median(limit);
        std::printf("%s: SendChatRequest to pro:chat:delta %.2f ms; limit: start, two session opens and tool/session on a "
                    "bare host %.2f ms\n",
                    what, o, l);
        std::printf("  ratio %.3f, %+.2f ms over the limit (goal: at most 3 ms more) (medians of %d turns)\n", o / l, o - l,
                    runs);
    };
    measure("plain reply (instant fake provider)", false);
    measure("one create_todo round", true);
    return 0;
}
