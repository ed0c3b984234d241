// The assistant's calls in the program as it starts, each beside a limit measured in the same run:
// - a one-shot completion (mode 0, own key, the instant fake provider): connection settings and
//   key read, execution epoch, core start, session, the call, the journal rows and the release,
//   beside the bare host's Start, session/open, text/complete and Close of the same core;
// - the close step with 8 live runtimes beside one Close alone.
// The two sides run in turns, so drift of the machine hits both alike.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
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
#include "todo/pro/corehost/compiled.h"
#include "todo/pro/pro.h"

using namespace kyv;
using namespace kyv::todo;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::Die;

const pro::corehost::Budget kShort{4096, 1024, 1024, 2048};

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    bench::SignedInPro program("kyv-bench-ai", KYV_CORE_BIN);
    pro::proExt& ext = program.ext;

    kyv::testing::FakeProvider provider;
    provider.SetInstant(true);
    const pro::corehost::TransportConfig byok = program.UseOwnKey(provider.url());

    // The bare host: the same core, transport and session, nothing around them.
    pro::corehost::Launcher launcher(pro::corehost::Pairing(std::string(pro::corehost::CompiledManifest())));
    const pro::corehost::Scope scope{"todo", "production", "ann@example.com", "todo-list", 1};
    auto bare = [&] {
        auto t0 = Steady::now();
        auto h = launcher.Start(Context::Background(), nullptr, KYV_CORE_BIN, "", byok);
        if (!h) Die(h.error().message);
        auto session = (*h)->OpenSession(Context::Background(), scope, {"openai_chat", "m", "json"}, {}, {8, 1, 300000});
        if (!session) Die(session.error().message);
        auto r = session->Text(Context::Background(), "task", R"({"now":"2026-01-01T00:00:00Z","task":"Say pong"})", "", kShort);
        if (!r) Die(r.error().message);
        (*h)->Close();
        return Ms(Steady::now() - t0);
    };
    auto oneshot = [&] {
        auto t0 = Steady::now();
        auto r = ext.oneShot().actionText("Say pong");
        if (!r) Die(r.error().message);
        return Ms(Steady::now() - t0);
    };
    for (int i = 0; i < 3; ++i) {
        (void)bare();
        (void)oneshot();
    }
    const int runs = 30;
    std::vector<double> ours, limit;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(oneshot());
        limit.push_back(bare());
    }
    double o = bench::Median(ours), l = bench::Median(limit);
    std::printf("one-shot (mode 0, own key): %.2f ms; limit: Start, session/open, text/complete and Close on a bare host %.2f ms\n",
                o, l);
    std::printf("  ratio %.3f, %+.2f ms over the limit (goal: under 3 ms more) (medians of %d runs)\n", o / l, o - l, runs);

    // The close step.
    pro::ai::coreProvider p;
    p.kind = "byok";
    p.protocol = "openai_chat";
    p.origin = provider.url();
    p.basePath = "/v1";
    p.model = "m";
    p.maxOutput = 4096;
    p.apiKey = "sk-bench";
    p.principal = "ann@example.com";
    const int rounds = 10;
    std::vector<double> step, one;
    for (int i = 0; i < rounds; ++i) {
        std::vector<std::shared_ptr<pro::ai::coreRuntime>> live;
        for (int k = 0; k < 8; ++k) {
            auto rt = ext.runtime().coreRTFor(Context::Background(), p, pro::ai::CallMode::ConnectionTest);
            if (!rt) Die(rt.error().message);
            live.push_back(*rt);
        }
        auto t0 = Steady::now();
        ext.runtime().closeCoreRuntime();
        step.push_back(Ms(Steady::now() - t0));
        for (const auto& rt : live) ext.runtime().releaseCoreRuntime(rt);

        auto h = launcher.Start(Context::Background(), nullptr, KYV_CORE_BIN, "", byok);
        if (!h) Die(h.error().message);
        t0 = Steady::now();
        (*h)->Close();
        one.push_back(Ms(Steady::now() - t0));
    }
    double c = bench::Median(step), single = bench::Median(one);
    std::printf("close step with 8 live runtimes: %.2f ms; limit: one Close alone %.2f ms\n", c, single);
    std::printf("  ratio %.2f (goal: the step under 100 ms) (medians of %d rounds)\n", c / single, rounds);
    return 0;
}
