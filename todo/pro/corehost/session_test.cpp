// Sessions and product calls as the host sends them, and the model catalogue.
#include "todo/pro/corehost/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "todo/pro/corehost/testing/scripted_core.h"

namespace kyv::todo::pro::corehost {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedCore;

const Scope kScope{"todo", "production", "someone@example.com", "todo-list", 5};
// Four different numbers, so two swapped members would show in the compared text.
const Budget kBudget{65536, 4096, 2048, 16384};

// Varies only the two flags that OpenSession acts on; the other three are fixed.
Json Surface(bool tools, bool images) {
    return Json{{"image_input", images}, {"text", true}, {"structured_json", true}, {"tool_session", tools},
                {"embedding", false}};
}

// A host connected to a core that the test itself plays. Each request therefore needs someone on
// the core's side to answer it, which is what Exchange and the destructor arrange.
struct Scripted {
    ScriptedCore core;
    std::shared_ptr<Host> host;

    Scripted() {
        TransportConfig t;
        t.Kind = "byok";
        t.Origin = "https://api.example.com";
        t.APIKey = "sk-own-key";
        auto h = testing::StartRelay(core, {.transport = t});
        EXPECT_TRUE(h);
        host = *h;
    }
    ~Scripted() {
        // The core's side of the shutdown must already be running when Close is called, since
        // Close talks to it. The join comes last so that the thread is done before core is
        // destroyed.
        auto closing = testing::ServeClose(core);
        host->Close();
        closing.join();
    }
    // Runs `fn` while the core answers the one request it sends with `result`; gives what fn gave
    // and the request's params as the host wrote them.
    template <class F>
    auto Exchange(F fn, Json result) {
        // fn blocks until its request is answered, so it runs on a thread of its own while this
        // one plays the core. It must send exactly one request; calls that are refused locally are
        // made directly instead.
        auto running = std::async(std::launch::async, fn);
        auto request = core.Read();
        EXPECT_TRUE(request);
        std::string params = request ? json::Write((*request)["params"]) : "";
        if (request) core.Answer(*request, std::move(result));
        return std::pair{running.get(), params};
    }
    // Opens session "s-1", the id the other tests look for, without tools and by default without
    // image input.
    Session Open(bool images = false) {
        auto [s, params] = Exchange(
            [&] { return host->OpenSession(Context::Background(), kScope, {"openai_chat", "m", "json"}, {}, {}); },
            Json{{"session_id", "s-1"}, {"epoch", 5}, {"surface", Surface(false, images)}});
        EXPECT_TRUE(s);
        return *s;
    }
};

// Compares the complete params text, so a missing, extra or reordered member fails the case.
TEST(Sessions, OpenSendsWhatTheSessionNeeds) {
    Scripted c;
    ToolDeclaration add{"add_todo", "Adds a task", R"({"type":"object","properties":{"title":{"type":"string"}}})"};
    const std::string scope = json::Write(kScope.ToJson());
    struct Case {
        std::string name;
        std::vector<ToolDeclaration> tools;
        Limits limits;
        std::string params;
    };
    // The params column holds only what follows "authorization", so the first case, with nothing
    // optional, expects an empty tail.
    const std::vector<Case> cases = {
        {"no tools, no limits", {}, {}, ""},
        {"only a host time-out", {}, {0, 0, 300000}, R"(,"limits":{"host_timeout_ms":300000})"},
        {"tools and every limit", {add}, {4, 2, 1000},
         R"(,"tools":[{"name":"add_todo","description":"Adds a task","parameters_schema":{"type":"object","properties":{"title":{"type":"string"}}}}],)"
         R"("limits":{"max_tool_rounds":4,"max_auth_refreshes":2,"host_timeout_ms":1000})"},
    };
    for (const auto& k : cases) {
        auto [s, params] = c.Exchange(
            [&] {
                return c.host->OpenSession(Context::Background(), kScope, {"anthropic_messages", "m", "json"}, k.tools,
                                           k.limits);
            },
            Json{{"session_id", "s-" + k.name}, {"epoch", 9}, {"surface", Surface(true, false)}});
        // All cases share one host, so each gets its own session id. The epoch 9 differs from the
        // 5 in kScope, which lets the check below tell the two apart.
        ASSERT_TRUE(s) << s.error().message;
        // The origin and the authorization come from the fixture's TransportConfig, not from the
        // arguments of OpenSession.
        EXPECT_EQ(params, R"({"scope":)" + scope + R"(,"origin":"https://api.example.com","provider":{"protocol":"anthropic_messages","model":"m","response_mode":"json"},"authorization":"byok")" +
                              k.params + "}")
            << k.name;
        EXPECT_EQ(s->scope(), kScope) << "the scope as requested, not the epoch returned";
        EXPECT_TRUE(c.host->hasSession(s->ID()));
    }
}

// Covers a refusal before the request, then refusals based on the core's answer.
TEST(Sessions, OpenRefusals) {
    Scripted c;
    Scope mail = kScope;
    mail.product = "mail";
    // Called without Exchange because the scope check fails before anything is sent; waiting for a
    // request would find none.
    auto refused = c.host->OpenSession(Context::Background(), mail, {}, {}, {});
    EXPECT_EQ(refused ? "" : refused.error().message, "corehost: todo host can only open todo scopes");

    ToolDeclaration tool{"add_todo", "Adds a task", R"({"type":"object"})"};
    struct Case {
        Json result;
        std::string error;
    };
    // The first answer is well formed but lacks the tool surface that the declared tool needs. The
    // second has no session_id, and the third has one of the wrong type.
    const std::vector<Case> cases = {
        {Json{{"session_id", "s-1"}, {"epoch", 5}, {"surface", Surface(false, false)}},
         "corehost: core did not enable the tool session surface"},
        {Json{{"epoch", 5}, {"surface", Surface(true, false)}}, "corehost: malformed session/open result"},
        {Json{{"session_id", 1}}, "corehost: malformed session/open result"},
    };
    for (const auto& k : cases) {
        auto [s, params] = c.Exchange(
            [&] { return c.host->OpenSession(Context::Background(), kScope, {}, {tool}, {}); }, k.result);
        EXPECT_EQ(s ? "" : s.error().message, k.error);
    }
    // The first case did name "s-1", but the open failed before the state was stored.
    EXPECT_FALSE(c.host->hasSession("s-1"));
}

// Takes one session through its whole life, so the order of the steps counts: Cancel must leave it
// usable for the next Text, and Close comes last because it refuses everything after it.
TEST(Sessions, ProductCalls) {
    Scripted c;
    Session s = c.Open();
    // Both fragments frame the expected params: head opens the object and ends in a comma, budget
    // closes it, and each call puts its content and any overlay in between.
    const std::string head = R"({"session_id":"s-1","scope":)" + json::Write(kScope.ToJson()) + R"(,"source":"task",)";
    const std::string budget = R"("budget":{"context_tokens":65536,"reserved_output_tokens":4096,"max_output_tokens":2048,"l2_tokens":16384}})";
    // Leaves out completion_tokens and adds an unknown member, to show that the first stays unset
    // and the second is ignored.
    Json receipt = Json::parse(R"({"text":"done","tool_rounds":1,"tools":[{"tool":"add_todo","call_id":"c1","succeeded":true}],)"
                               R"("prompt_tokens":12,"audit":[{"kind":"transport"}],"extra":1})");

    auto [plain, plain_params] = c.Exchange([&] { return s.Text(Context::Background(), "task", "hi", "", kBudget); }, receipt);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(plain_params, head + R"("content":"hi",)" + budget);
    EXPECT_EQ(plain->text, "done");
    EXPECT_EQ(plain->tool_rounds, 1);
    ASSERT_EQ(plain->tools.size(), 1u);
    EXPECT_TRUE(plain->tools[0].succeeded);
    EXPECT_EQ(plain->prompt_tokens, 12);
    EXPECT_FALSE(plain->completion_tokens);
    // The audit comes back as JSON text, not as a parsed value.
    EXPECT_EQ(plain->audit, R"([{"kind":"transport"}])");

    // The overlay is JSON itself but travels as a string, hence the escaped quotes in the expected
    // text.
    auto [overlaid, overlay_params] = c.Exchange(
        [&] { return s.ToolSession(Context::Background(), "task", "hi", R"({"output_format":"markdown"})", kBudget); },
        receipt);
    EXPECT_TRUE(overlaid);
    EXPECT_EQ(overlay_params, head + R"("content":"hi","overlay":"{\"output_format\":\"markdown\"}",)" + budget);

    // A number where the text belongs must fail the whole receipt, not yield an empty text.
    auto [malformed, unused] = c.Exchange([&] { return s.Text(Context::Background(), "task", "hi", "", kBudget); },
                                          Json{{"text", 5}});
    EXPECT_EQ(malformed ? "" : malformed.error().message, "corehost: malformed contract result");

    // Open() left image input off, so this is refused without a request and needs no Exchange.
    auto images = s.TextWithImages(Context::Background(), "what is this", {{"image/png", "iVBOR"}}, kBudget);
    EXPECT_EQ(images ? "" : images.error().message, "corehost: packaged core does not support image input");

    // Cancel ends the session's host requests but not its calls.
    auto [cancelled, cancel_params] = c.Exchange([&] { return s.Cancel(Context::Background()); }, Json::object());
    EXPECT_TRUE(cancelled);
    // Goes through because Cancel neither sets the closed flag nor touches the context passed
    // here.
    auto [after, after_params] = c.Exchange([&] { return s.Text(Context::Background(), "task", "again", "", kBudget); }, receipt);
    EXPECT_TRUE(after);

    auto [closed, close_params] = c.Exchange([&] { return s.Close(Context::Background()); }, Json::object());
    EXPECT_TRUE(closed);
    EXPECT_FALSE(c.host->hasSession("s-1"));
    auto refused = s.Text(Context::Background(), "task", "hi", "", kBudget);
    EXPECT_EQ(refused ? "" : refused.error().message, "corehost: session is closed");
    // The error alone would not prove that the refusal was local, so this waits 100 ms for a
    // request that must not come.
    EXPECT_FALSE(c.core.Read(100ms)) << "a call on a closed session was sent";
}

// The counterpart to the refusal above: with image input on, the call goes out as an ordinary text
// completion with an extra member.
TEST(Sessions, ImagesGoWithSourceTask) {
    Scripted c;
    Session s = c.Open(true);
    auto [r, params] = c.Exchange(
        [&] { return s.TextWithImages(Context::Background(), "what is this", {{"image/png", "iVBOR"}}, kBudget); },
        Json{{"text", "a cat"}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(params.starts_with(R"({"images":[{"mime":"image/png","data":"iVBOR"}],"session_id":"s-1",)")) << params;
    // Content is followed directly by budget, which shows that an unused overlay is left out and
    // not sent empty.
    EXPECT_NE(params.find(R"("source":"task","content":"what is this","budget")"), std::string::npos) << params;
}

// Runs the whole path against a built core: launch, request, parse and the JSON written for the
// page. The locator passed in replaces the default CurrentPairing.
TEST(Catalogue, ReadFromTheRealCore) {
    Launcher launcher(testing::BuiltPairing());
    auto catalog = ReadModelCatalog(Context::WithTimeout(Context::Background(), 20s), launcher, [] {
        return Result<std::pair<std::string, std::string>>(std::pair{testing::CorePath(), std::string()});
    });
    ASSERT_TRUE(catalog) << catalog.error().message;
    EXPECT_FALSE(catalog->providers.empty());
    EXPECT_FALSE(catalog->presets.empty());
    EXPECT_TRUE(catalog->allow_custom_provider);
    std::string page = json::Write(catalog->ToJson());
    EXPECT_TRUE(page.starts_with(R"({"providers":[{"id":)")) << page.substr(0, 80);
    // Members the records do not name stay behind.
    EXPECT_EQ(page.find("api_key_env"), std::string::npos);
    EXPECT_EQ(page.find("bundled_mcp"), std::string::npos);
}

TEST(Catalogue, EmptyCataloguesAreRefusedAndTheCoreClosed) {
    ScriptedCore core;
    // ReadModelCatalog passes the core no environment of its own: the relay finds the test through
    // its home folder, the temporary folder.
    const char* tmp = std::getenv("TMPDIR");
    // The environment belongs to the whole process, so the old value is kept for restoring. An
    // unset variable and an empty one both end up as an empty string, and both are restored by
    // unsetting.
    std::string saved = tmp ? tmp : "";
    ::setenv("TMPDIR", core.dir().c_str(), 1);
    // ReadModelCatalog blocks until it is answered, so the core is played on another thread. A
    // failed ASSERT in here leaves only this lambda, not the test.
    std::thread player([&] {
        core.Handshake();
        auto request = core.Read();
        ASSERT_TRUE(request);
        EXPECT_EQ(json::Write(*request), R"({"id":2,"method":"model/catalog","params":{}})");
        // Valid JSON with one provider but no presets, so the read gets past parsing and fails on
        // the empty list.
        core.Answer(*request, Json::parse(R"({"providers":[{"id":"p"}],"allow_custom_model":true})"));
        // The shutdown arrives although the catalogue will be refused, because ReadModelCatalog
        // closes the host before it looks at the result.
        auto shutdown = core.Read();
        ASSERT_TRUE(shutdown);
        EXPECT_EQ((*shutdown)["method"], "shutdown") << "the catalogue core is closed all the same";
        core.Answer(*shutdown, Json::object());
        testing::PlayClose(core);
    });
    Launcher launcher(testing::RelayPairing());
    auto catalog = ReadModelCatalog(Context::Background(), launcher, [] {
        return Result<std::pair<std::string, std::string>>(std::pair{testing::RelayPath(), std::string()});
    });
    // Joined before TMPDIR is restored and while core still exists, since the thread uses core to
    // the end.
    player.join();
    if (saved.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", saved.c_str(), 1);
    EXPECT_EQ(catalog ? "" : catalog.error().message, "corehost: empty model catalogue");
}

TEST(Catalogue, ReadOnceForTheProcess) {
    std::atomic<int> reads{0};
    std::atomic<bool> failing{true};
    // Stands in for the real read and counts its runs. The deadline check shows that the cache
    // sets the time limit itself.
    ModelCatalogCache cache([&](const Context& ctx) -> Result<ModelCatalog> {
        ++reads;
        EXPECT_TRUE(ctx.deadline());
        // Keeps a read going long enough for the other callers to arrive while it runs.
        std::this_thread::sleep_for(50ms);
        if (failing) return fail("corehost: empty model catalogue");
        ModelCatalog c;
        c.providers.push_back({.id = "p"});
        return c;
    });
    auto first = cache.GetModelCatalog();
    EXPECT_EQ(first ? "" : first.error().message, "corehost: empty model catalogue");
    failing = false;
    std::vector<std::future<Result<ModelCatalog>>> callers;
    // Each caller gets its own thread, so they compete for the cache's lock rather than run in
    // turn.
    for (int i = 0; i < 4; ++i) callers.push_back(std::async(std::launch::async, [&] { return cache.GetModelCatalog(); }));
    for (auto& f : callers) EXPECT_TRUE(f.get());
    // One failed read plus one good read shared by four callers makes 2; a read for each caller
    // would make 5.
    EXPECT_EQ(reads, 2) << "a failed read is not kept; a good one is read once";
}

}  // namespace
}  // namespace kyv::todo::pro::corehost
