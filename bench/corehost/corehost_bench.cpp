// The core host's own costs, each beside a limit measured in the same run:
// - starting a core (pairing check, digest, launch, handshake) against `sha256sum` of the core
//   plus a bare spawn of the core answering one initialize frame over pipes;
// - sending a provider request to an instant local fake against a plain libcurl POST.
#include <curl/curl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/stats.h"
#include "common/framing.h"
#include "common/json.h"
#include "platform/process/process.h"
#include "testing/provider/fake_provider.h"
#include "todo/pro/corehost/compiled.h"
#include "todo/pro/corehost/host.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace corehost = kyv::todo::pro::corehost;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Ends the whole run with status 1. Being noreturn, it lets callers use a result straight after
// the failed case has been ruled out, as in `if (!c) Die(...)` followed by `(*c)->`.
[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// The figure covers launching the tool, hashing the core's file and collecting its output, since
// the clock runs from before Run until after its status is checked.
double Sha256sum() {
    kyv::platform::process::Options o;
    o.argv = {"sha256sum", KYV_CORE_BIN};
    auto t0 = Steady::now();
    auto r = kyv::platform::process::Run(o, "", 20s);
    if (!r || r->status != 0) Die("sha256sum failed");
    return Ms(Steady::now() - t0);
}

// The clock runs from before the spawn until one whole frame has been read back. Closing stdin and
// waiting for the child come after the reading, so shutdown adds nothing to the figure.
double BareSpawnAndInitialize(const std::string& frame) {
    kyv::platform::process::Options o;
    o.argv = {KYV_CORE_BIN, "--stdio"};
    // Set to an empty list here, where Sha256sum leaves the field untouched.
    o.env = std::vector<std::string>{};
    o.pipe_stderr = false;
    auto t0 = Steady::now();
    auto c = kyv::platform::process::Child::Spawn(o);
    if (!c) Die(c.error().message);
    (void)(*c)->WriteStdin(frame);
    kyv::framing::FrameReader in((*c)->stdout_fd(), {.dialect = kyv::framing::Dialect::kHost, .buffer = 65536});
    auto f = in.Next();
    double ms = Ms(Steady::now() - t0);
    // Only the arrival of a frame with a body is checked; what the core answered is not looked at.
    if (f.outcome != kyv::framing::FrameReader::Outcome::kBody) Die("no initialize answer");
    (*c)->CloseStdin();
    (*c)->Wait();
    return ms;
}

// Each round takes one sample of all three costs back to back, so a slow spell of the machine
// falls on the start and on its limit alike.
void Startup(int runs) {
    corehost::Launcher launcher(corehost::Pairing(std::string(corehost::CompiledManifest())));
    auto pinned = launcher.pairing().LoadPinned("");
    if (!pinned) Die(pinned.error().message);
    // The frame is built once from the pinned manifest's parameters, before any timing, so the
    // bare figure holds no JSON work on the sending side.
    std::string init = kyv::framing::Text(kyv::json::Write(
        kyv::Json{{"id", 1}, {"method", "initialize"}, {"params", pinned->ExpectedInitializeParams()}}));
    corehost::TransportConfig catalogue;
    catalogue.Kind = "catalog";
    std::vector<double> start, sha, bare;
    auto start_once = [&] {
        auto t0 = Steady::now();
        auto h = launcher.Start(kyv::Context::Background(), nullptr, KYV_CORE_BIN, "", catalogue);
        // Read before the error check and before Close, so only Start itself is counted.
        double ms = Ms(Steady::now() - t0);
        if (!h) Die(h.error().message);
        (*h)->Close();
        return ms;
    };
    (void)start_once();  // warm the page cache
    for (int i = 0; i < runs; ++i) {
        start.push_back(start_once());
        sha.push_back(Sha256sum());
        bare.push_back(BareSpawnAndInitialize(init));
    }
    // The limit adds two separate medians. With a start of 15.6 ms, a hash of 10 ms and a bare
    // spawn of 5 ms, the report shows a limit of 15.00 ms, a ratio of 1.040 and +0.60 ms.
    double ours = kyv::bench::Median(start), limit = kyv::bench::Median(sha) + kyv::bench::Median(bare);
    std::printf("core start: Start %.2f ms; limit: sha256sum %.2f ms + bare spawn and initialize %.2f ms = %.2f ms\n",
                ours, kyv::bench::Median(sha), kyv::bench::Median(bare), limit);
    std::printf("  ratio %.3f, %+.2f ms over the limit (goal: within 1 ms) (medians of %d runs)\n", ours / limit,
                ours - limit, runs);
}

// Returning the full byte count tells libcurl that the data was taken; any other count makes it
// abort the transfer with a write error. Without a callback libcurl would print the answers on
// stdout, among the results.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

void Send(int runs) {
    kyv::testing::FakeProvider provider;
    provider.SetInstant(true);
    corehost::TransportConfig byok;
    byok.Kind = "byok";
    byok.Origin = provider.url();
    byok.BasePath = "/v1";
    byok.APIKey = "sk-bench";
    byok.HTTP = kyv::todo::pro::network::Client(std::make_shared<kyv::todo::pro::network::Transport>(), 300s,
                                                kyv::todo::pro::network::RefuseRedirects("redirect"));
    corehost::WireRequest wire{"/chat/completions", {{"content-type", "application/json"}},
                               R"({"model":"m","messages":[{"role":"user","content":"Say pong"}]})", "json"};

    // One easy handle serves all the plain POSTs, because libcurl keeps the connection in the
    // handle. A new handle per call would add a TCP connect to each sample.
    CURL* curl = curl_easy_init();
    std::string url = provider.url() + "/v1/chat/completions";
    curl_slist* headers = nullptr;
    for (const char* h : {"Content-Type: application/json", "Accept: application/json", "Authorization: Bearer sk-bench"})
        headers = curl_slist_append(headers, h);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl keeps the pointer and does not copy the list, so it may be freed only after the last
    // transfer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // This also turns the request into a POST. The body is not copied and its length is taken with
    // strlen, so `wire.body` must stay unchanged while the handle is in use.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, wire.body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    // An empty string turns proxies off, including those named in environment variables such as
    // http_proxy.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");

    auto ours_once = [&] {
        auto t0 = Steady::now();
        auto r = corehost::send(byok, kyv::Context::Background(), &wire, "", 30s);
        double ms = Ms(Steady::now() - t0);
        if (!r || r->status != 200) Die(r ? "status " + std::to_string(r->status) : r.error().message);
        return ms;
    };
    auto curl_once = [&] {
        auto t0 = Steady::now();
        if (curl_easy_perform(curl) != CURLE_OK) Die("libcurl POST failed");
        return Ms(Steady::now() - t0);
    };
    // Fifty untimed rounds come first, so that connection set-up and first-use costs stay out of
    // the samples.
    for (int i = 0; i < 50; ++i) {
        (void)ours_once();
        (void)curl_once();
    }
    std::vector<double> ours, plain;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(ours_once());
        plain.push_back(curl_once());
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    double o = kyv::bench::Median(ours), p = kyv::bench::Median(plain);
    std::printf("provider send: send %.3f ms; limit: plain libcurl POST on a kept connection %.3f ms\n", o, p);
    // With medians of 0.250 ms and 0.100 ms this prints a ratio of 2.50 and +0.150 ms. The goal is
    // about the difference, not the ratio.
    std::printf("  ratio %.2f, %+.3f ms over the limit (goal: under 0.3 ms more) (medians of %d runs)\n", o / p, o - p,
                runs);
}

}  // namespace

int main() {
    // Writing to a core that has already exited then gives an error on the write instead of
    // killing the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Startup(30);
    Send(2000);
    return 0;
}
