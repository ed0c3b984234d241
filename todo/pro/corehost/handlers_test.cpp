// The core's host requests as the host answers them: the ownership check, deadlines, the model
// facts and outcomes of provider requests, and tool dispatch. The test plays the core behind the
// relay, with one session open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "common/crypto.h"
#include "common/framing.h"
#include "todo/pro/corehost/session.h"
#include "todo/pro/corehost/testing/scripted_core.h"
#include "testing/provider/fake_provider.h"

namespace kyv::todo::pro::corehost {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedCore;

// The same values are written out in the JSON of Transport() and Dispatch() below; a change here
// without one there makes the host deny all requests.
const Scope kScope{"todo", "production", "someone@example.com", "todo-list", 5};

// The handlers run on threads of their own: everything the test shares with them is locked.
class Facts final : public ModelObserver {
public:
    Status Observe(const ModelFact& f) override {
        std::lock_guard lk(mu_);
        // Stored before the refusal is decided, so a report that fails is still in the list.
        seen_.push_back(f);
        if (f.State == refuse_) return fail("journal unavailable");
        return ok();
    }
    std::vector<std::string> States() {
        std::vector<std::string> out;
        // Adds the HTTP status when there is one, as in "response_received 401"; a status of 0
        // leaves just the state. The lock is taken inside Seen(), so it must not be held here.
        for (const auto& f : Seen()) out.push_back(f.State + (f.HTTPStatus ? " " + std::to_string(f.HTTPStatus) : ""));
        return out;
    }
    std::vector<ModelFact> Seen() {
        std::lock_guard lk(mu_);
        // Returns a copy, which the test can read while handlers go on reporting.
        return seen_;
    }
    // Forgets what was seen; from now on the report of `state` fails.
    void Reset(std::string refuse) {
        std::lock_guard lk(mu_);
        seen_.clear();
        refuse_ = std::move(refuse);
    }

private:
    std::mutex mu_;
    std::vector<ModelFact> seen_;
    std::string refuse_;
};

// Lets a test swap the tool's behaviour between requests. Set() must come before the first
// dispatch, because calling an empty std::function throws.
class Dispatcher final : public ToolDispatcher {
public:
    using Fn = std::function<Result<std::string>(const Context&, std::string_view, std::string_view)>;
    Result<std::string> Dispatch(const Context& ctx, std::string_view tool, std::string_view arguments) override {
        Fn fn;
        {
            std::lock_guard lk(mu_);
            // Copied under the lock and called outside it: some of these functions block for a
            // while, and Set() must not have to wait for them.
            fn = fn_;
        }
        return fn(ctx, tool, arguments);
    }
    void Set(Fn fn) {
        std::lock_guard lk(mu_);
        fn_ = std::move(fn);
    }

private:
    std::mutex mu_;
    Fn fn_;
};

// A host with one open session "s-1", the test playing the core.
struct Served {
    // Members are destroyed in reverse order, so the provider outlives the host that sends to it.
    kyv::testing::FakeProvider provider;
    std::shared_ptr<Facts> facts = std::make_shared<Facts>();
    std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>();
    ScriptedCore core;
    std::shared_ptr<Host> host;
    std::optional<Session> session;
    int64_t next_id = 100;

    explicit Served(std::string kind = "byok", bool with_dispatcher = true) {
        TransportConfig t;
        t.Kind = kind;
        t.Origin = provider.url();
        t.BasePath = "/v1";
        t.APIKey = "sk-own-key";
        t.HTTP = network::Client(std::make_shared<network::Transport>(), 300s,
                                 network::RefuseRedirects(std::string(kRedirectsRejected)));
        if (kind == "managed") {
            // The token never changes, so the tests with this kind look only at the ids.
            struct Fixed final : TokenSource {
                Result<std::string> Token(const Context&) override { return std::string("account-token"); }
            };
            t.Tokens = std::make_shared<Fixed>();
        }
        auto h = testing::StartRelay(core, {.observe = facts,
                                            .transport = t,
                                            .dispatcher = with_dispatcher ? dispatcher : nullptr});
        EXPECT_TRUE(h) << h.error().message;
        host = *h;
        // OpenSession() waits for the core's answer, and the core is played by this very thread.
        // It therefore runs on another one while the lines below read the request and answer it.
        auto opened = std::async(std::launch::async, [&] {
            return host->OpenSession(Context::Background(), kScope, {"openai_chat", "m", "json"}, {}, {});
        });
        auto open = core.Read();
        // The session id and epoch given here are the ones that the request builders below repeat.
        core.Answer(*open, Json::parse(R"({"session_id":"s-1","epoch":5,"surface":{"image_input":false,"text":true,)"
                                       R"("structured_json":true,"tool_session":false,"embedding":false}})"));
        auto s = opened.get();
        EXPECT_TRUE(s) << s.error().message;
        session = *s;
    }
    ~Served() {
        // Close() talks to the core too, so a helper thread has to be answering before it is
        // called.
        auto closing = testing::ServeClose(core);
        host->Close();
        closing.join();
    }

    // A provider request that the host accepts: authorization and origin are taken from the host's
    // own transport, the rest from the open session. The key is pasted in as it is, so it must not
    // contain characters that JSON escapes.
    Json Transport(std::string key = "k1") const {
        return Json::parse(R"({"attempt":1,"callback":{"epoch":5,"reference":")" + key +
                           R"(:attempt:1","session_id":"s-1"},"idempotency_key":")" + key +
                           R"(","tag":{"authorization":")" + host->transport().Kind +
                           R"(","environment":"production","epoch":5,"operation":"chat","origin":")" + provider.url() +
                           R"(","principal":"someone@example.com","product":"todo","resource":"todo-list","session_id":"s-1"},)"
                           R"("timeout_ms":30000,"wire":{"body":{"model":"m"},"headers":{"content-type":"application/json"},)"
                           R"("path":"/chat/completions","response_mode":"json"}})");
    }
    // A tool dispatch that the host accepts, with the timeout left open for the deadline tests.
    static Json Dispatch(int64_t timeout_ms = 30000) {
        return Json::parse(R"({"arguments":{"title":"Buy milk"},"call_id":"c-1","callback":{"epoch":5,"reference":"d-1",)"
                           R"("session_id":"s-1"},"dispatch_id":"d-1","scope":{"environment":"production","epoch":5,)"
                           R"("principal":"someone@example.com","product":"todo","resource":"todo-list"},"session_id":"s-1",)"
                           R"("timeout_ms":)" + std::to_string(timeout_ms) + R"(,"tool":"add_todo"})");
    }
    // Sends a host request as the core does and reads the host's answer.
    Json Ask(std::string_view method, const Json& params) { return AskText(method, json::Write(params, {.sort_keys = true})); }
    // Takes the params as text, so a test can control white space and send values that the
    // builders would not produce. It waits for the answer, which means that it suits only requests
    // that end by themselves.
    Json AskText(std::string_view method, const std::string& params_text) {
        int64_t id = next_id++;
        core.SendRaw(framing::Text(fmt::format(R"({{"id":{},"method":"{}","params":{}}})", id, method, params_text)));
        auto a = core.Read();
        EXPECT_TRUE(a);
        if (!a) return Json();
        // Proves that the frame just read answers this request and is not a message of another
        // kind.
        EXPECT_EQ((*a)["id"], id);
        return *a;
    }
    // The result without its id and callback, or the error's message.
    static std::string Outcome(Json answer) {
        if (answer.contains("error")) return "error: " + answer["error"].value("message", "");
        Json r = answer["result"];
        // The host adds the callback to each result; without it the outcomes can be compared as
        // short texts.
        r.erase("callback");
        return json::Write(r);
    }
};

const std::string kDenied = "error: corehost: tool dispatch denied by host ownership check";

// Starts from an accepted request and changes one member per case, so each denial is due to that
// member alone. The last case sends it unchanged.
TEST(Handlers, OnlyRequestsOfAnOwnedSessionAreServed) {
    Served s;
    // Builds the params afresh for each case, so the changes do not pile up.
    auto with = [&](std::function<void(Json&)> change) {
        Json p = s.Transport();
        change(p);
        return p;
    };
    struct Case {
        std::string name;
        Json params;
        std::string outcome;
    };
    // Only the start of the completed outcome, as the provider's default body is of no interest
    // here. The loop below therefore compares just as many characters as the expected text has.
    const std::string completed = R"({"outcome":"completed","response":{"body":")";
    // Values that read well but do not match are denied, while an epoch given as text cannot be
    // read and is called malformed. The session "s-2" is tried twice: in the callback alone, and
    // in the tag as well.
    const std::vector<Case> cases = {
        {"origin with a trailing slash", with([](Json& p) { p["tag"]["origin"] = p["tag"]["origin"].get<std::string>() + "/"; }), kDenied},
        {"another authorization", with([](Json& p) { p["tag"]["authorization"] = "managed"; }), kDenied},
        {"no request key", with([](Json& p) { p["idempotency_key"] = ""; }), kDenied},
        {"no wire", with([](Json& p) { p.erase("wire"); }), kDenied},
        {"another callback epoch", with([](Json& p) { p["callback"]["epoch"] = 6; }), kDenied},
        {"an empty callback reference", with([](Json& p) { p["callback"]["reference"] = ""; }), kDenied},
        {"a callback of another session", with([](Json& p) { p["callback"]["session_id"] = "s-2"; }), kDenied},
        {"a session never opened", with([](Json& p) { p["tag"]["session_id"] = "s-2"; p["callback"]["session_id"] = "s-2"; }), kDenied},
        {"another principal", with([](Json& p) { p["tag"]["principal"] = "other@example.com"; }), kDenied},
        {"an epoch of text", with([](Json& p) { p["tag"]["epoch"] = "5"; }), "error: malformed transport params"},
        {"owned", s.Transport(), completed},
    };
    for (const auto& c : cases) {
        std::string outcome = Served::Outcome(s.Ask("product/transport@send", c.params));
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << c.name;
    }
    // Denied requests keep the callback as received.
    Json denied = s.AskText("product/transport@send", R"({"callback": {"reference" : "", "x":[1]}})");
    // The callback comes back with its odd members kept and only the white space removed, although
    // the host could not use it.
    EXPECT_EQ(json::Write(denied["error"]["data"]),
              R"({"callback":{"reference":"","x":[1]},"reason":"corehost: tool dispatch denied by host ownership check"})");
    // Of all the requests so far, just the unchanged one reached the provider.
    EXPECT_EQ(s.provider.Requests().size(), 1u);

    // After Cancel the session's requests are refused, though the core may still hold it.
    auto cancelled = std::async(std::launch::async, [&] { return s.session->Cancel(Context::Background()); });
    // Cancel() waits for an answer from the core, so the test reads its request here and replies
    // below.
    auto cancel = s.core.Read();
    EXPECT_EQ(json::Write((*cancel)["params"]), R"({"session_id":"s-1","scope":)" + json::Write(kScope.ToJson()) + "}");
    s.core.Answer(*cancel, Json::object());
    EXPECT_TRUE(cancelled.get());
    // The same params were accepted before the cancel, so the session's state is the reason for
    // the denial.
    EXPECT_EQ(Served::Outcome(s.Ask("product/transport@send", s.Transport())), kDenied);
}

// Looks at the order of reports and sends: "dispatched" before the request goes out, and a second
// report when it has ended. Then it lets the observer fail at each of these points.
TEST(Handlers, ProviderRequestsAreJournalledAroundTheSend) {
    Served s;
    // A 401 from the provider is still a completed request to the host; the core gets the status
    // and decides.
    s.provider.Next({.status = 401, .body = R"({"error":"bad key"})"});
    // The body exactly as its text arrives, white space included.
    std::string text = json::Write(s.Transport(), {.sort_keys = true});
    // The compact body is 13 characters long. The spaces put into it would be lost if the host
    // parsed the body and wrote it again.
    text.replace(text.find(R"({"model":"m"})"), 13, R"({ "model" : "m" })");
    Json answer = s.AskText("product/transport@send", text);
    EXPECT_EQ(json::Write(answer["result"]),
              R"({"outcome":"completed","response":{"body":"{\"error\":\"bad key\"}","response_mode":"json","status":401},)"
              R"("callback":{"epoch":5,"reference":"k1:attempt:1","session_id":"s-1"}})");
    EXPECT_EQ(s.provider.Requests().back().body, R"({ "model" : "m" })");
    EXPECT_EQ(s.facts->States(), (std::vector<std::string>{"dispatched", "response_received 401"}));
    const ModelFact f = s.facts->Seen().back();
    EXPECT_EQ(f.Reference, "k1");
    EXPECT_EQ(f.SessionID, "s-1");
    EXPECT_EQ(f.scope, kScope);
    EXPECT_EQ(f.Origin, s.provider.url());
    EXPECT_EQ(f.Authorization, "byok");
    // Empty, since a server request id exists only for hosted requests.
    EXPECT_EQ(f.ServerRequestID, "");
    // The hash is over the body with its spaces, the same bytes that the provider received.
    EXPECT_EQ(f.RequestHash, Sha256Hex(R"(/chat/completions|json|{ "model" : "m" })"));
    EXPECT_EQ(f.Attempt, 1);

    struct Case {
        std::string name, refuse, path, outcome;
        std::vector<std::string> states;
    };
    const std::string unknown = R"({"outcome":"pending_unknown","request_ref":"k1"})";
    // The path "/embeddings" is refused inside send(), after the request was recorded. That makes
    // it a simple way to get a failed send, and the core is still told pending_unknown.
    const std::vector<Case> cases = {
        {"journal refuses the request", "dispatched", "/chat/completions",
         "error: unable to record model request before transport", {"dispatched"}},
        {"journal refuses the answer", "response_received", "/chat/completions", unknown,
         {"dispatched", "response_received 200"}},
        {"the send is refused", "", "/embeddings", unknown, {"dispatched", "pending_unknown"}},
        {"the send is refused and not journalled", "pending_unknown", "/embeddings",
         "error: model completion requires durable reconciliation", {"dispatched", "pending_unknown"}},
    };
    for (const auto& c : cases) {
        s.facts->Reset(c.refuse);
        // The provider's record is not cleared between cases, so the count before the request is
        // needed for the comparison below.
        std::size_t sent = s.provider.Requests().size();
        Json p = s.Transport();
        p["wire"]["path"] = c.path;
        EXPECT_EQ(Served::Outcome(s.Ask("product/transport@send", p)), c.outcome) << c.name;
        EXPECT_EQ(s.facts->States(), c.states) << c.name;
        // Only the case whose answer cannot be recorded gets as far as the provider. The others
        // stop at the first record or inside send().
        EXPECT_EQ(s.provider.Requests().size() - sent, c.refuse == "response_received" ? 1u : 0u) << c.name;
    }
}

// The id in the record must be the one the provider saw, so that the two can be matched later.
TEST(Handlers, HostedRequestsNameTheirServerRequest) {
    Served s("managed");
    EXPECT_TRUE(Served::Outcome(s.Ask("product/transport@send", s.Transport("k1"))).starts_with(R"({"outcome":"completed",)"));
    EXPECT_EQ(s.facts->Seen().back().ServerRequestID, "89d6e7a2-1230-5afb-9a71-3b913d79e16b");
    EXPECT_EQ(s.provider.Requests().back().Header("Idempotency-Key"), "89d6e7a2-1230-5afb-9a71-3b913d79e16b");
}

TEST(Handlers, AnswersNeverOverflowTheCoresFrames) {
    // 16 MiB of quotation marks, each escaped to two characters in the answer.
    Served s;
    // The body is exactly at the size limit, so send() accepts it. Escaped, it grows to 32 MiB,
    // and that is what goes over the budget.
    s.provider.Next({.body = std::string(kMaxResponseBody, '"')});
    EXPECT_EQ(Served::Outcome(s.Ask("product/transport@send", s.Transport())),
              R"({"outcome":"pending_unknown","request_ref":"k1"})");
    // The provider did answer, but the core never gets to see it, so no "response_received" may be
    // recorded.
    EXPECT_EQ(s.facts->States(), (std::vector<std::string>{"dispatched", "pending_unknown"}));
}

// This process's resident memory.
std::size_t Resident() {
    // The first two numbers in statm are the total and the resident size, both counted in pages.
    std::ifstream f("/proc/self/statm");
    std::size_t size = 0, pages = 0;
    f >> size >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Handlers, AnOversizedToolResultLeavesNoMemoryBehind) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
#endif
    constexpr std::size_t kMiB = 1024 * 1024;
    // Taken before the host exists, so the host's own memory has to be gone again as well.
    const std::size_t before = Resident();
    {
        Served s;
        // Half a million small members: the result is read through before it is found too large.
        s.dispatcher->Set([](const Context&, std::string_view, std::string_view) -> Result<std::string> {
            std::string out = "[";
            // Each member takes 36 characters plus the digits of its id, about 20.9 million bytes
            // in all.
            for (int i = 0; i < 500000; ++i) out += fmt::format(R"({{"id":{},"text":"a task of the list"}},)", i);
            // Turns the comma after the last member into the closing bracket, which makes the text
            // valid JSON.
            out.back() = ']';
            return out;
        });
        EXPECT_EQ(Served::Outcome(s.Ask("product/tool@dispatch", Served::Dispatch())),
                  R"({"outcome":"pending_unknown","request_ref":"d-1"})");
    }  // closed: its host requests have ended
    // Measured after the inner block, when the host and its handlers are gone and only memory that
    // was not given back remains.
    const std::size_t after = Resident();
    EXPECT_LT(after, before + 24 * kMiB) << "before " << before / kMiB << " MiB, after " << after / kMiB << " MiB";
}

TEST(Handlers, DeadlinesComeFromTheRequest) {
    Served s;
    // Written on the handler's thread and read on this one. It holds plain ticks, as the duration
    // is put together again below.
    std::atomic<std::chrono::steady_clock::rep> left_ticks{0};
    s.dispatcher->Set([&](const Context& ctx, std::string_view, std::string_view) -> Result<std::string> {
        left_ticks = (*ctx.deadline() - std::chrono::steady_clock::now()).count();
        // The dispatcher ignores its deadline and returns at once. A result counts even when the
        // deadline has passed, so the case of 1 ms succeeds too.
        return std::string("{}");
    });
    const std::vector<std::pair<int64_t, std::chrono::seconds>> cases = {
        {0, 300s}, {-5, 300s}, {600001, 300s}, {600000, 600s}, {1, 1s}};
    // 0, -5 and 600001 lie outside the range and get the default of 300 s, while 600000 is the
    // largest value taken as it is.
    for (auto [timeout_ms, want] : cases) {
        EXPECT_EQ(Served::Outcome(s.Ask("product/tool@dispatch", Served::Dispatch(timeout_ms))),
                  R"({"outcome":"succeeded","result":{}})");
        std::chrono::steady_clock::duration left(left_ticks.load());
        // The time left may not exceed the timeout. It may fall short by up to two seconds, which
        // allows for a slow machine.
        EXPECT_LE(left, want) << timeout_ms;
        EXPECT_GT(left, want - 2s) << timeout_ms;
    }
}

// One case for each way a dispatch can end, followed by the requests that never reach the
// dispatcher and a dispatch cut off by a cancel.
TEST(Handlers, ToolOutcomes) {
    Served s;
    std::mutex mu;  // over seen and arguments
    DispatchID seen;
    std::string arguments;
    struct Case {
        std::string name;
        Dispatcher::Fn fn;
        int64_t timeout_ms;
        std::string outcome;
    };
    // Makes a tool that gives the same prepared result whatever it is asked.
    auto returns = [](Result<std::string> r) {
        return [r](const Context&, std::string_view, std::string_view) { return r; };
    };
    // A tool that does nothing until its context ends and then returns the reason, be it the
    // deadline or a cancel.
    auto waits = [](const Context& ctx, std::string_view, std::string_view) -> Result<std::string> {
        ctx.wait();
        return fail(*ctx.err());
    };
    // The error codes are wrapped in the tool's name, which shows that the host finds them inside
    // a wrapped error too. The valid result has spaces that are gone from the answer.
    const std::vector<Case> cases = {
        {"a result", [&](const Context& ctx, std::string_view, std::string_view args) -> Result<std::string> {
             std::lock_guard lk(mu);
             seen = std::any_cast<DispatchID>(*ctx.value(std::string(kDispatchKey)));
             arguments = args;
             return std::string(R"({ "id" : 7 })");
         }, 30000, R"({"outcome":"succeeded","result":{"id":7}})"},
        {"text that is not JSON", returns(std::string("created task 7")), 30000,
         R"({"outcome":"failed","reason":"tool result is not valid JSON"})"},
        {"denied", returns(fail(wrap("add_todo", ErrDispatchDenied()))), 30000, R"({"outcome":"denied"})"},
        {"outcome unknown", returns(fail(wrap("add_todo", ErrOutcomePendingUnknown()))), 30000,
         R"({"outcome":"pending_unknown","request_ref":"d-1"})"},
        {"failed", returns(fail("task not found")), 30000, R"({"outcome":"failed","reason":"task not found"})"},
        {"past its deadline", waits, 50, R"({"outcome":"pending_unknown","request_ref":"d-1"})"},
    };
    for (const auto& c : cases) {
        s.dispatcher->Set(c.fn);
        EXPECT_EQ(Served::Outcome(s.Ask("product/tool@dispatch", Served::Dispatch(c.timeout_ms))), c.outcome) << c.name;
    }
    {
        // The handler wrote these on its own thread, so they are read under the same lock.
        std::lock_guard lk(mu);
        EXPECT_EQ(seen.dispatch_id, "d-1");
        EXPECT_EQ(seen.call_id, "c-1");
        EXPECT_EQ(seen.session_id, "s-1");
        EXPECT_EQ(seen.scope, kScope);
        EXPECT_EQ(arguments, R"({"title":"Buy milk"})");
    }

    // An empty id can be read but does not identify a call, so it is denied and not malformed.
    Json no_call = Served::Dispatch();
    no_call["call_id"] = "";
    EXPECT_EQ(Served::Outcome(s.Ask("product/tool@dispatch", no_call)), kDenied);
    EXPECT_EQ(Served::Outcome(s.AskText("product/tool@dispatch", R"({"tool":7})")), "error: malformed dispatch params");

    // A dispatch still running when its session is cancelled is denied.
    std::promise<void> entered;
    s.dispatcher->Set([&](const Context& ctx, std::string_view tool, std::string_view args) {
        entered.set_value();
        return waits(ctx, tool, args);
    });
    // Sent by hand, because AskText() would wait for an answer that comes only after the cancel
    // below.
    int64_t id = s.next_id++;
    s.core.SendRaw(framing::Text(fmt::format(R"({{"id":{},"method":"product/tool@dispatch","params":{}}})", id,
                                             json::Write(Served::Dispatch()))));
    // Without this wait the cancel could arrive first, and the request would be denied at the
    // ownership check without ever running.
    entered.get_future().wait();
    auto cancelled = std::async(std::launch::async, [&] { return s.session->Cancel(Context::Background()); });
    Json denied, cancel;
    // The host's cancel request and the answer to the dispatch come from different threads, in
    // either order. Only the request has a "method", so that tells them apart.
    for (int i = 0; i < 2; ++i) {
        auto f = s.core.Read();
        ASSERT_TRUE(f);
        ((*f).contains("method") ? cancel : denied) = *f;
    }
    // Cancel() returns once this answer is in, so it has to come before the get() below.
    s.core.Answer(cancel, Json::object());
    EXPECT_TRUE(cancelled.get());
    EXPECT_EQ(denied["id"], id);
    EXPECT_EQ(Served::Outcome(denied), R"({"outcome":"denied"})");
}

TEST(Handlers, WithoutADispatcherToolCallsAreRefused) {
    // The request itself is valid; only the dispatcher is left out when the host is started.
    Served s("byok", false);
    EXPECT_EQ(Served::Outcome(s.Ask("product/tool@dispatch", Served::Dispatch())), "error: no domain dispatcher is installed");
}

TEST(Handlers, NoAnswerOnceTheCoreIsClosed) {
    Served s;
    // Shared with the handler, which may still be returning when the test ends.
    auto release = std::make_shared<std::promise<void>>();
    auto entered = std::make_shared<std::promise<void>>();
    auto entered_future = entered->get_future();
    // The tool blocks until the test releases it, which holds the answer back until the core
    // counts as closed.
    s.dispatcher->Set([entered, released = release->get_future().share()](const Context&, std::string_view,
                                                                         std::string_view) -> Result<std::string> {
        entered->set_value();
        released.wait();
        return std::string("{}");
    });
    s.core.SendRaw(framing::Text(R"({"id":100,"method":"product/tool@dispatch","params":)" +
                                 json::Write(Served::Dispatch()) + "}"));
    // The dispatch must be running before the stream is broken, otherwise there would be no late
    // answer to look for.
    entered_future.wait();
    s.core.SendRaw("garbage\r\n\r\n");  // the host stops reading: the core counts as closed
    // Waits in steps of 5 ms, at most 200 of them, so about a second. The check after the loop
    // fails the test if the host has not closed by then.
    for (int i = 0; i < 200 && !s.host->isClosed(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(s.host->isClosed());
    // From here on the tool can return its result, now that there is no core left to receive it.
    release->set_value();
    // Reading gives up after 300 ms; a frame within that time would be the answer that must not be
    // written.
    EXPECT_FALSE(s.core.Read(300ms)) << "an answer was written after the core closed";
}

}  // namespace
}  // namespace kyv::todo::pro::corehost
