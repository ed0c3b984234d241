// The real core with an own-key connection to the fake provider: model requests of each wire
// format go out through the host, answers come back into the core's receipts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "todo/pro/corehost/session.h"
#include "todo/pro/corehost/testing/scripted_core.h"
#include "testing/provider/fake_provider.h"

namespace kyv::todo::pro::corehost {
namespace {

using namespace std::chrono_literals;

const Scope kScope{"todo", "production", "someone@example.com", "todo-list", 5};
const Budget kBudget{65536, 4096, 2048, 16384};

// Records the state of each model fact in order of arrival. It always reports success, so
// observing is never the reason a call fails here.
class Journal final : public ModelObserver {
public:
    Status Observe(const ModelFact& f) override {
        std::lock_guard lk(mu);
        states.push_back(f.State);
        return ok();
    }
    // Guards states, since calls made from several threads may report at the same time.
    std::mutex mu;
    std::vector<std::string> states;
};

// Starts a real core for each test and points its transport at the fake provider. Members are
// destroyed in reverse order, so the provider outlives the fixture's hold on the host.
struct OwnKey : ::testing::Test {
    kyv::testing::FakeProvider provider;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<Host> host;

    void SetUp() override {
        TransportConfig t;
        t.Kind = "byok";
        t.Origin = provider.url();
        // The paths expected in the tests start with this prefix, to which each wire format adds
        // its own ending.
        t.BasePath = "/api/v1/";
        t.APIKey = "sk-own-key";
        t.HTTP = network::Client(std::make_shared<network::Transport>(), 300s,
                                 network::RefuseRedirects(std::string(kRedirectsRejected)));
        auto h = Launcher(testing::BuiltPairing()).Start(Context::Background(), journal, testing::CorePath(), "", t);
        // If the start fails, host stays null; TearDown still runs and must allow for that.
        ASSERT_TRUE(h) << h.error().message;
        host = *h;
    }
    void TearDown() override {
        if (!host) return;
        // The host is closed before its exit status is read, so each test also checks that the
        // core ended with status 0.
        host->Close();
        EXPECT_EQ(host->exitStatus(), 0);
    }
    // Opens a session whose wire format is the given protocol; the model name "m1" is what a test
    // later looks for in the request body.
    Session Open(const std::string& protocol) {
        auto s = host->OpenSession(Context::Background(), kScope, {protocol, "m1", "json"}, {}, {});
        EXPECT_TRUE(s) << s.error().message;
        return *s;
    }
};

TEST_F(OwnKey, TextCompleteInEachWireFormat) {
    struct Case {
        std::string protocol, path;
    };
    const std::vector<Case> cases = {{"openai_chat", "/api/v1/chat/completions"},
                                     {"openai_responses", "/api/v1/responses"},
                                     {"anthropic_messages", "/api/v1/messages"}};
    for (const auto& c : cases) {
        Session s = Open(c.protocol);
        // The answer must be queued before the call, because Text returns only once the call has
        // ended.
        provider.Next({.turn = {.text = "pong from " + c.protocol}});
        auto r = s.Text(Context::WithTimeout(Context::Background(), 20s), "task", "Say pong", "", kBudget);
        ASSERT_TRUE(r) << c.protocol << ": " << r.error().message;
        EXPECT_EQ(r->text, "pong from " + c.protocol);
        const auto seen = provider.Requests().back();
        EXPECT_EQ(seen.path, c.path);
        // The Anthropic format carries the bare key in its own header, while the two OpenAI
        // formats send it as a bearer token.
        EXPECT_EQ(seen.Header(c.protocol == "anthropic_messages" ? "X-Api-Key" : "Authorization"),
                  c.protocol == "anthropic_messages" ? "sk-own-key" : "Bearer sk-own-key");
        EXPECT_NE(seen.body.find(R"("m1")"), std::string::npos) << seen.body;
        EXPECT_TRUE(s.Close(Context::Background()));
    }
    // One journal serves all three sessions. The calls run one after another, so their pairs of
    // states cannot interleave.
    EXPECT_EQ(journal->states, (std::vector<std::string>{"dispatched", "response_received", "dispatched",
                                                         "response_received", "dispatched", "response_received"}));
}

TEST_F(OwnKey, TwoCallsAtOnce) {
    Session s = Open("openai_chat");
    // Neither is answered before both are at the provider.
    provider.Next({.turn = {.text = "one"}, .together = 2});
    provider.Next({.turn = {.text = "two"}, .together = 2});
    // The async policy is needed: a deferred call would run only inside get(), so the first would
    // wait for a second request that had not been sent.
    auto a = std::async(std::launch::async, [&] { return s.Text(Context::Background(), "task", "first", "", kBudget); });
    auto b = std::async(std::launch::async, [&] { return s.Text(Context::Background(), "task", "second", "", kBudget); });
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra) << ra.error().message;
    ASSERT_TRUE(rb) << rb.error().message;
    std::vector<std::string> texts = {ra->text, rb->text};
    // Either call may receive either answer, so the texts are sorted before they are compared.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(provider.MostAtOnce(), 2) << "the two requests did not overlap";
}

TEST_F(OwnKey, AnOversizeAnswerIsPendingAndTheCoreLivesOn) {
    Session s = Open("openai_chat");
    // 16 MiB of line feeds: each is escaped to two characters in the answer frame.
    provider.Next({.body = std::string(kMaxResponseBody, '\n')});
    auto r = s.Text(Context::WithTimeout(Context::Background(), 60s * testing::kWaitScale), "task", "Say pong", "", kBudget);
    ASSERT_FALSE(r);
    // The error must be a CallError, as only that carries the state checked below.
    const CallError* e = AsCallError(r.error());
    ASSERT_NE(e, nullptr) << r.error().message;
    EXPECT_EQ(e->State, "pending_unknown") << r.error().message;
    EXPECT_EQ(journal->states.back(), "pending_unknown");
    // The failure concerns this one call: the host stays open, and the next call uses the same
    // session.
    EXPECT_FALSE(host->isClosed());

    // No answer is queued for this call; the test counts on the fake provider replying "pong" by
    // itself.
    auto again = s.Text(Context::WithTimeout(Context::Background(), 20s * testing::kWaitScale), "task", "Say pong", "", kBudget);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->text, "pong");
}

}  // namespace
}  // namespace kyv::todo::pro::corehost
