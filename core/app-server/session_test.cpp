/*
 * Exercises product sessions from opening to cancellation inside one process, without a real host.
 * A fixture hands one callback record store to both the host request side and the session table,
 * so a test can watch records disappear when sessions end. Opening is driven by JSON edited from a
 * valid object, and refusals are compared by their exact text. For host calls the test plays the
 * host itself: it takes the outbound end, admits the request and delivers the answer while another
 * thread blocks in Call. The catalog test stands apart and pins the JSON text of a whole catalog.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app-server/catalog.h"
#include "core/app-server/host_rpc.h"
#include "core/app-server/session_open.h"

namespace kyv::core::app_server {
namespace {

using namespace std::chrono_literals;

ProductScope Scope(uint64_t epoch, std::string principal = "p") {
    return ProductScope{"todo", "production", std::move(principal), "todo-list", epoch};
}

Json ScopeJson(uint64_t epoch = 5) {
    return Json{{"product", "todo"}, {"environment", "production"}, {"principal", "p"}, {"resource", "r"}, {"epoch", epoch}};
}

// Tools and limits are left out on purpose: the plain open below must succeed without them and
// fall back to the defaults.
Json OpenParams() {
    return Json{{"scope", ScopeJson()},
                {"origin", "https://api.example.com"},
                {"provider", Json{{"protocol", "anthropic_messages"}, {"model", "m"}, {"response_mode", "sse"}}},
                {"authorization", "managed"}};
}

// Members are initialised in declaration order, so callbacks has to stay first: host and table are
// both built from it and must see the same store.
struct Fixture {
    std::shared_ptr<CallbackRecords> callbacks = std::make_shared<CallbackRecords>();
    std::shared_ptr<HostRequests> host =
        std::make_shared<HostRequests>(HostRequests{std::make_shared<HostRpc>(), callbacks});
    SessionTable table{callbacks};

    // Fills in only the id and scope and skips the checks of OpenSession. The session is not in
    // the table until the test inserts it.
    std::shared_ptr<ProductSession> Session(const std::string& id, ProductScope scope) {
        auto s = std::make_shared<ProductSession>();
        s->session_id = id;
        s->scope = std::move(scope);
        return s;
    }
    // Puts a record straight into the store, without any host request. The epoch is fixed at 5,
    // whatever the scope of the session named.
    void Record(int64_t id, const std::string& session, const std::string& reference) {
        std::lock_guard lock(callbacks->mu);
        callbacks->records[id] = Json{{"session_id", session}, {"epoch", 5}, {"reference", reference}};
    }
};

TEST(SessionTable, EpochsSupersedeAndRefuse) {
    Fixture f;
    auto a = f.Session("a", Scope(5));
    auto b = f.Session("b", Scope(5));
    // Two sessions with the same scope and the same epoch live side by side; only a newer epoch
    // pushes them out.
    ASSERT_TRUE(f.table.insert(a));
    ASSERT_TRUE(f.table.insert(b));
    EXPECT_TRUE(f.table.get("a", Scope(5)) && f.table.get("b", Scope(5)));
    f.Record(1, "a", "x");
    // This record names a session the table never held, so it must survive the purge that the
    // newer epoch triggers.
    f.Record(2, "other", "y");
    // Epoch 6 under the same scope key cancels both sessions of epoch 5, takes them out of the
    // table and drops record 1, which belongs to "a".
    ASSERT_TRUE(f.table.insert(f.Session("c", Scope(6))));
    // The flags are read through the pointers the test kept, as a thread still working for a
    // superseded session would read them.
    EXPECT_TRUE(a->cancelled->load() && b->cancelled->load());
    EXPECT_FALSE(f.table.get("a", Scope(5)));
    EXPECT_EQ(f.callbacks->records.size(), 1u);
    EXPECT_TRUE(f.callbacks->records.contains(2));

    // After this close no session of epoch 6 is left, yet epoch 5 is still refused below: the
    // table remembers the highest epoch beyond the life of its sessions.
    EXPECT_TRUE(f.table.close("c", Scope(6)));
    auto stale = f.table.insert(f.Session("d", Scope(5)));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "stale scope epoch; late result dropped");
    // Another principal has its own epochs.
    EXPECT_TRUE(f.table.insert(f.Session("e", Scope(1, "q"))));

    // Another epoch or resource finds nothing and closes nothing.
    ProductScope other_resource = Scope(1, "q");
    other_resource.resource = "x";
    // A lookup needs the exact epoch, so even a newer one than the session's finds nothing.
    EXPECT_FALSE(f.table.get("e", Scope(2, "q")));
    EXPECT_FALSE(f.table.get("e", other_resource));
    EXPECT_FALSE(f.table.close("e", other_resource));
    EXPECT_TRUE(f.table.get("e", Scope(1, "q")));
    // The key is a JSON array, so a quote inside a member is escaped and cannot shift the border
    // between members. The epoch is not part of it, which is what lets different epochs be
    // compared under one key.
    EXPECT_EQ(ScopeKey(Scope(1, "q\"")), R"(["todo","production","q\"","todo-list"])");
}

// Successful opens all use the same scope and epoch in one table, so none of them supersedes an
// earlier one.
TEST(SessionOpen, LimitsAndRefusals) {
    Fixture f;
    auto open = [&](const Json& p) { return OpenSession(p, PackProfile::kTodo, f.host, f.table); };
    // Indexing by JSON pointer creates a member that is missing, so this both replaces members
    // such as "/origin" and adds ones such as "/limits".
    auto with = [](const char* ptr, Json v) {
        Json p = OpenParams();
        p[Json::json_pointer(ptr)] = std::move(v);
        return p;
    };
    auto r = open(OpenParams());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(json::Write((*r)["surface"]),
              R"({"embedding":false,"image_input":true,"structured_json":true,"text":true,"tool_session":true})");
    auto s = f.table.get((*r)["session_id"], *DeserializeProductScope(ScopeJson()));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->max_tool_rounds, 8u);
    EXPECT_EQ(s->max_auth_refreshes, 1u);
    EXPECT_EQ(s->host_timeout_ms, 300000u);
    EXPECT_EQ(s->protocol, WireProtocol::AnthropicMessages);
    EXPECT_EQ(s->response_mode, ResponseMode::Sse);
    EXPECT_EQ(s->pack.prompt.size(), 708u);
    // Session and bridge hold the same flag, not two copies, so cancelling the session also
    // reaches its host calls.
    EXPECT_EQ(s->cancelled, s->bridge.cancelled);

    // Limits above a cap are lowered, not refused: 40 rounds become 16, 9 refreshes become 3 and
    // 900000 ms become 600000.
    auto capped = open(with("/limits", Json{{"max_tool_rounds", 40}, {"max_auth_refreshes", 9}, {"host_timeout_ms", 900000}}));
    ASSERT_TRUE(capped);
    auto cs = f.table.get((*capped)["session_id"], *DeserializeProductScope(ScopeJson()));
    EXPECT_EQ(cs->max_tool_rounds, 16u);
    EXPECT_EQ(cs->max_auth_refreshes, 3u);
    EXPECT_EQ(cs->host_timeout_ms, 600000u);
    EXPECT_NE((*capped)["session_id"], (*r)["session_id"]);

    // The array forms and one-member enum objects read like the plain forms.
    Json arrays = Json::array({Json::array({"todo", "production", "p", "r", 5}), "http://127.0.0.1:8080/",
                               Json::array({Json{{"openai_responses", nullptr}}, "m", "json"}), "byok",
                               Json::array({Json{{"name", "t"}, {"description", ""}, {"parameters_schema", Json::object()}}}),
                               Json::array({nullptr, 2, nullptr})});
    // A null for a single limit is accepted, while a null for the whole of limits is refused
    // below. The second open runs only on failure, since the streamed message is evaluated only
    // then.
    EXPECT_TRUE(open(arrays)) << open(arrays).error().message;

    // The reasons mark two stages: "malformed" when the JSON cannot be read into the params, the
    // others when it was read but a value is refused. Epoch -5 does not fit the unsigned field and
    // is malformed; epoch 0 is read and then refused as outside.
    const std::string malformed = "malformed session/open params";
    const std::string outside = "target resource outside session scope";
    const std::string tool = "domain tool is ungranted or arguments violate schema";
    const std::string not_http = "session origin must be an http(s) URL";
    Json extra = OpenParams();
    extra["x"] = 1;
    // Both declarations are valid on their own, so the repeated name is the one ground for
    // refusal.
    Json dup_tools = with("/tools", Json::array({Json{{"name", "a"}, {"description", ""}, {"parameters_schema", true}},
                                                 Json{{"name", "a"}, {"description", ""}, {"parameters_schema", true}}}));
    // 4294967296 is one more than a uint32_t holds and is malformed, whereas the 9 above was
    // merely capped. 1.0 is refused although it is whole, because it is not written as an integer.
    // The array form must be complete: a provider of two elements lacks its response mode.
    const std::vector<std::pair<Json, std::string>> cases = {
        {with("/limits", Json{{"host_timeout_ms", 0}}), outside},
        {with("/limits", Json{{"max_auth_refreshes", 4294967296ull}}), malformed},
        {with("/limits", Json{{"max_tool_rounds", -1}}), malformed},
        {with("/limits", Json{{"max_tool_rounds", 1.0}}), malformed},
        {with("/limits", Json{{"x", 1}}), malformed},
        {with("/limits", nullptr), malformed},
        {with("/tools", nullptr), malformed},
        {with("/provider/protocol", "anthropic"), malformed},
        {with("/provider/extra", 1), malformed},
        {with("/scope/extra", 1), malformed},
        {with("/scope/epoch", -5), malformed},
        {with("/authorization", "Managed"), malformed},
        {extra, malformed},
        {Json::array({ScopeJson(), "https://a.com", Json::array({"openai_chat", "m"}), "byok"}), malformed},
        {with("/scope/product", "mail"), outside},
        {with("/scope/epoch", 0), outside},
        {with("/scope/principal", "  "), outside},
        {with("/provider/model", " "), outside},
        {with("/tools", Json::array({Json{{"name", " "}, {"description", ""}, {"parameters_schema", true}}})), tool},
        {with("/tools", Json::array({Json{{"name", "t"}, {"description", ""}, {"parameters_schema", 5}}})), tool},
        {dup_tools, tool},
        {with("/origin", "ftp://a.com"), not_http},
        {with("/origin", "HTTPS://a.com"), not_http},
    };
    for (const auto& [params, reason] : cases) {
        auto e = open(params);
        // Has to be an ASSERT: the next line reads error(), which is valid only on a failed
        // result.
        ASSERT_FALSE(e) << params.dump();
        EXPECT_EQ(e.error().message, reason) << params.dump();
    }
    auto absent = OpenSession(std::nullopt, PackProfile::kTodo, f.host, f.table);
    EXPECT_EQ(absent.error().message, "session/open params are required");
}

TEST(SessionOpen, Origins) {
    for (std::string ok : {"https://api.example.com", "https://api.example.com/", "http://localhost:8080",
                           "http://127.0.0.1:1234", "http://[::1]:8080", "https://a-b.example_c.com:8443/"}) {
        EXPECT_TRUE(OriginMatchesUrl(ok)) << ok;
    }
    for (std::string bad : {"https://api.example.com/v1", "https://api.example.com:443", "http://a.com:80",
                            "https://API.example.com", "https://user@a.com", "https://user:pw@a.com", "https://a.com?q",
                            "https://a.com#f", "https://", "https://a.com:", "https://a.com:99999", "https://a.com:0080",
                            "http://0x7f.1", "http://127.1", "http://[0:0::1]", "https://a com"}) {
        EXPECT_FALSE(OriginMatchesUrl(bad)) << bad;
    }
}

TEST(SessionOpen, ReferenceParams) {
    // The spaces around the id are kept as sent; only an id of nothing but whitespace, such as the
    // tab below, counts as empty.
    auto ok = ParseSessionRefParams(Json::array({" s ", ScopeJson()}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->session_id, " s ");
    EXPECT_EQ(ParseSessionRefParams(std::nullopt).error().message, "session reference params are required");
    EXPECT_EQ(ParseSessionRefParams(Json{{"session_id", "s"}}).error().message, "malformed session reference params");
    EXPECT_EQ(ParseSessionRefParams(Json{{"session_id", "s"}, {"scope", ScopeJson()}, {"x", 1}}).error().message,
              "malformed session reference params");
    EXPECT_EQ(ParseSessionRefParams(Json{{"session_id", "\t"}, {"scope", ScopeJson()}}).error().message,
              "session id must not be empty");
}

TEST(HostRpc, StampsAnswersAndCancel) {
    Fixture f;
    auto session = f.Session("s", Scope(5));
    ASSERT_TRUE(f.table.insert(session));
    // The outbound end can be taken once; the second attempt below gets nothing.
    auto outbound = f.host->rpc->TakeOutbound();
    ASSERT_TRUE(outbound);
    EXPECT_FALSE(f.host->rpc->TakeOutbound());

    auto stamp = Json{{"session_id", "s"}, {"epoch", 5}, {"reference", "r"}};
    std::optional<Result<Json>> got;
    // Call blocks until it is answered, so it needs its own thread. The main thread reads got only
    // after the join, so it needs no lock.
    std::thread caller([&] {
        got = f.host->rpc->Call("product/tool@dispatch", Json{{"callback", stamp}}, *session->cancelled,
                                std::chrono::steady_clock::now() + 20s);
    });
    auto req = outbound->Recv();
    ASSERT_TRUE(req);
    EXPECT_EQ(std::get<int64_t>(req->id), HostRpc::kFirstId);
    EXPECT_TRUE(AdmitHostRequest(*req, *f.host->rpc, f.table, *f.callbacks));
    // Member order does not count; 7 and 7.0 differ.
    EXPECT_TRUE(StampEqual(stamp, Json{{"reference", "r"}, {"epoch", 5u}, {"session_id", "s"}}));
    EXPECT_FALSE(StampEqual(Json(7), Json(7.0)));
    // The echoed stamp has its members in another order and must still be accepted as the one that
    // was sent.
    Json answer = Json{{"callback", Json{{"reference", "r"}, {"epoch", 5}, {"session_id", "s"}}}, {"ok", true}};
    DeliverHostAnswer(Response{req->id, answer, std::nullopt, std::nullopt}, *f.host->rpc, *f.callbacks);
    caller.join();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((**got)["ok"], true);
    EXPECT_TRUE(f.callbacks->records.empty());

    // A cancelled session's request is not admitted and its caller ends through the flag.
    std::thread second([&] {
        got = f.host->rpc->Call("m", Json{{"callback", stamp}}, *session->cancelled, std::chrono::steady_clock::now() + 20s);
    });
    auto req2 = outbound->Recv();
    // Closing after Recv covers the moment when a request has left the caller but is not yet
    // admitted. The close sets the flag, which ends the waiting Call long before its 20 seconds
    // are up.
    ASSERT_TRUE(f.table.close("s", Scope(5)));
    EXPECT_FALSE(AdmitHostRequest(*req2, *f.host->rpc, f.table, *f.callbacks));
    second.join();
    EXPECT_EQ(got->error().message, "turn cancelled while waiting for the IDE host");
    // The cancelled call has withdrawn its id, so nobody is waiting for a late answer to it.
    EXPECT_FALSE(f.host->rpc->IsPending(std::get<int64_t>(req2->id)));

    // Once the loop's end is gone, calls fail at once.
    outbound.reset();
    // This flag stays false and the deadline is far off, so only the closed channel can end the
    // call.
    std::atomic<bool> never{false};
    auto closed = f.host->rpc->Call("m", Json::object(), never, std::chrono::steady_clock::now() + 20s);
    EXPECT_EQ(closed.error().message, "IDE host request channel is closed");
}

TEST(HostRpc, PurgeByReference) {
    Fixture f;
    f.Record(1, "a", "x");
    f.Record(2, "b", "x");
    f.Record(3, "a", "y");
    {
        std::lock_guard lock(f.callbacks->mu);
        // A record that is not an object has no reference to compare; the purge must step over it
        // and leave it in place.
        f.callbacks->records[4] = Json::array({"x"});
    }
    // The match is on the reference alone, so records of both session "a" and session "b" go.
    PurgeReferenceRecords(*f.callbacks, "x");
    EXPECT_EQ(f.callbacks->records.size(), 2u);
    EXPECT_TRUE(f.callbacks->records.contains(3) && f.callbacks->records.contains(4));
}

TEST(Catalog, OptionalMembersAndOrder) {
    // Only the id is set, and the expected text for this provider is just {"id":"p"}: unset
    // members are left out, not written as null or empty.
    ModelProvider bare{.id = "p"};
    ModelProvider full{.id = "q", .name = "Q", .website = "https://q", .api_key_env = "Q_KEY",
                       .endpoints = {{"plan", "https://q/v1", EndpointFormat::kAnthropic}}, .default_models = {"m"}};
    ModelPreset preset;
    preset.id = "m";
    preset.plan = "plan";
    preset.context_window = 200000;
    preset.format = EndpointFormat::kOpenAIResponses;
    preset.supports_tools = true;
    // An empty but present list of reasoning levels is written as [], while the second model's
    // unset one is left out. The same goes for supports_vision: false is written when set.
    // context_window is written even when it is 0.
    preset.plan_models = {PlanModel{.model_id = "x", .label = "X", .reasoning_levels = std::vector<std::string>{}},
                          PlanModel{.model_id = "y", .label = "Y", .context_window = 5, .supports_vision = false}};
    // The variables are given as B, A and expected as A, B.
    BundledMcpServer ts{.name = "n", .type = "stdio", .args = {"a"}, .envs = {{"B", "2"}, {"A", "1"}}, .enabled = true};
    ts.auth = McpServerAuth{.type = "bearer", .headers = {{"h", "v"}}};
    preset.bundled_mcp = {ts};
    std::string out = WriteValue(CatalogToJson(ModelCatalog{{bare, full}, {preset}}));
    EXPECT_EQ(out,
              R"({"allow_custom_model":true,"allow_custom_provider":true,"presets":[{"bundled_mcp":[{"args":["a"],"auth":{"headers":{"h":"v"},"type":"bearer"},"enabled":true,"envs":{"A":"1","B":"2"},"name":"n","type":"stdio"}],"context_window":200000,"format":"openai_responses","id":"m","plan":"plan","plan_models":[{"context_window":0,"label":"X","model_id":"x","reasoning_levels":[]},{"context_window":5,"label":"Y","model_id":"y","supports_vision":false}],"supports_image_generation":false,"supports_reasoning_effort":false,"supports_speech_synthesis":false,"supports_tools":true,"supports_video_generation":false,"supports_vision":false}],"providers":[{"id":"p"},{"api_key_env":"Q_KEY","default_models":["m"],"endpoints":[{"api_base":"https://q/v1","format":"anthropic","plan":"plan"}],"id":"q","name":"Q","website":"https://q"}]})");
}

}  // namespace
}  // namespace kyv::core::app_server
