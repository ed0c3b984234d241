/*
 * Checks send() and its helpers against a fake provider that records what reaches it. The fixture
 * builds a valid config of each networked kind and a valid wire; a test changes one thing, sends,
 * and then looks at the result and at the recorded requests. Accepted requests are compared header
 * by header, and refused ones must leave the record empty. Further tests queue special answers on
 * the provider first, and the provider gives them out in the order they were queued.
 */
#include "todo/pro/corehost/egress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/provider/fake_provider.h"

namespace kyv::todo::pro::corehost {
namespace {

using namespace std::chrono_literals;

// A token source with a fixed result, which may also be an error. It notes the attempt number
// found in the context, so a test can see what send() passed on.
class Tokens final : public TokenSource {
public:
    explicit Tokens(Result<std::string> token) : token_(std::move(token)) {}
    Result<std::string> Token(const Context& ctx) override {
        // any_cast throws unless the stored type is exactly int64_t, so a caller must put the
        // number in as that type. Without a value in the context, attempt keeps its old value.
        if (const std::any* a = ctx.value(std::string(kRefreshKey))) attempt = std::any_cast<int64_t>(*a);
        return token_;
    }
    int64_t attempt = 0;

private:
    Result<std::string> token_;
};

// GoogleTest builds a new fixture for each test, so the provider's record starts empty every time.
// The clients made within one test share a transport.
struct Egress : ::testing::Test {
    testing::FakeProvider provider;
    std::shared_ptr<network::Transport> shared = std::make_shared<network::Transport>();

    // The origin is the fake provider's own address on this machine, which is why a key may go to
    // it over plain http.
    TransportConfig Byok(std::string base = "/v1") {
        TransportConfig c;
        c.Kind = "byok";
        c.Origin = provider.url();
        c.BasePath = std::move(base);
        c.APIKey = "sk-own-key";
        // The same redirect rule as the client send() builds for itself, so the redirect test
        // below sees the production refusal.
        c.HTTP = network::Client(shared, 300s, network::RefuseRedirects(std::string(kRedirectsRejected)));
        return c;
    }
    // Starts from the own-key config, then swaps the key for a token source. The default token has
    // white space around it, so the expected header "Bearer account-token" also proves that it is
    // trimmed.
    TransportConfig Managed(Result<std::string> token = std::string(" account-token \n")) {
        TransportConfig c = Byok("/api/v1/products/managed/v1");
        c.Kind = "managed";
        c.APIKey.clear();
        c.ProductKey = "todo";
        c.Tokens = std::make_shared<Tokens>(std::move(token));
        return c;
    }
    // The smallest wire that send() accepts; path and mode are open so that a test can make either
    // one invalid.
    static WireRequest Wire(std::string path = "/chat/completions", std::string mode = "json") {
        return WireRequest{std::move(path), {{"content-type", "application/json"}}, R"({"model":"m"})", std::move(mode)};
    }
    // Takes the wire by reference, so the case of a null wire has to call send() directly.
    Result<RawResponse> Send(const TransportConfig& c, const WireRequest& w, std::string key = "k1",
                             const Context& ctx = Context::Background()) {
        return send(c, ctx, &w, key, 30s);
    }
    // The headers of the last request, lower-cased names, without those the HTTP library adds.
    std::map<std::string, std::string> LastHeaders() {
        auto seen = provider.Requests();
        // EXPECT does not end the function when it fails, and ASSERT cannot be used in one that
        // returns a value. The check below keeps back() from running on an empty list.
        EXPECT_FALSE(seen.empty());
        std::map<std::string, std::string> out;
        if (seen.empty()) return out;
        for (const auto& [k, v] : seen.back().headers) {
            std::string lower = k;
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (lower == "host" || lower == "content-length" || lower == "accept-encoding" ||
                lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" || lower == "local_port")
                continue;
            out[lower] = v;
        }
        return out;
    }
};

// Compares the complete header map, so a header too many fails the case just as a wrong or absent
// one does.
TEST_F(Egress, HeadersPerKindAndPath) {
    using H = std::map<std::string, std::string>;
    struct Case {
        std::string name;
        TransportConfig cfg;
        WireRequest wire;
        std::string key;
        std::string path;
        H headers;
    };
    WireRequest messages = Wire("/messages", "sse");
    // This header is accepted on the /messages path and with this one value; elsewhere in the file
    // both deviations are refused.
    messages.headers.push_back({"Anthropic-Version", "2023-06-01"});
    WireRequest capital = Wire("/responses");
    // The name is matched without regard to case, and the request still goes out with a single
    // content type.
    capital.headers = {{"CONTENT-TYPE", "application/json"}};
    // The base paths "/v1", "/v1/" and "" cover the joining of the address: a trailing slash is
    // not doubled, and an empty base leaves just the provider path. An empty request key must
    // leave out the Idempotency-Key header altogether.
    const std::vector<Case> cases = {
        {"own key, chat", Byok(), Wire(), "k1", "/v1/chat/completions",
         H{{"accept", "application/json"}, {"authorization", "Bearer sk-own-key"}, {"content-type", "application/json"}}},
        {"own key, messages", Byok("/v1/"), messages, "k1", "/v1/messages",
         H{{"accept", "text/event-stream"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"},
           {"x-api-key", "sk-own-key"}}},
        {"own key, responses, header name in capitals", Byok(""), capital, "", "/responses",
         H{{"accept", "application/json"}, {"authorization", "Bearer sk-own-key"}, {"content-type", "application/json"}}},
        {"hosted", Managed(), Wire(), "k1", "/api/v1/products/managed/v1/chat/completions",
         H{{"accept", "application/json"},
           {"authorization", "Bearer account-token"},
           {"content-type", "application/json"},
           {"idempotency-key", "89d6e7a2-1230-5afb-9a71-3b913d79e16b"},
           {"x-kyv-product", "todo"}}},
        {"hosted, no request key", Managed(), Wire(), "", "/api/v1/products/managed/v1/chat/completions",
         H{{"accept", "application/json"},
           {"authorization", "Bearer account-token"},
           {"content-type", "application/json"},
           {"x-kyv-product", "todo"}}},
    };
    for (const auto& c : cases) {
        auto r = Send(c.cfg, c.wire, c.key);
        // ASSERT, because the checks below read through the result.
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->response_mode, c.wire.response_mode);
        EXPECT_EQ(provider.Requests().back().path, c.path) << c.name;
        EXPECT_EQ(provider.Requests().back().body, R"({"model":"m"})");
        EXPECT_EQ(LastHeaders(), c.headers) << c.name;
    }
    // Pins the derived id to a fixed value: a change to the prefix, the separator or the hash
    // would give repeated requests a different id.
    EXPECT_EQ(idempotencyUUID("k1"), "89d6e7a2-1230-5afb-9a71-3b913d79e16b");
}

// Each case breaks one rule of an otherwise valid request and expects the exact error text. The
// texts also show which check came first, as send() stops at the first failure.
TEST_F(Egress, RefusalsSendNothing) {
    struct Case {
        std::string name;
        TransportConfig cfg;
        WireRequest wire;
        std::string error;
    };
    // Replaces the whole header list, so the one given header is the one that gets judged.
    auto with_header = [](std::string name, std::string value, std::string path = "/chat/completions") {
        WireRequest w = Wire(std::move(path));
        w.headers = {{std::move(name), std::move(value)}};
        return w;
    };
    // Has no origin at all: the kind is checked before the address is even built.
    TransportConfig catalogue;
    catalogue.Kind = "catalog";
    TransportConfig keyless = Byok();
    keyless.APIKey.clear();
    TransportConfig other_kind = Byok();
    // An unknown kind passes the address and header checks and is refused only where the
    // credential is chosen.
    other_kind.Kind = "free";
    TransportConfig no_tokens = Managed();
    no_tokens.Tokens = nullptr;
    TransportConfig ftp = Byok();
    ftp.Origin = "ftp://127.0.0.1";
    TransportConfig with_user = Byok();
    with_user.Origin = "http://user@" + provider.url().substr(7);
    // Appended to the origin, this turns the provider's address into user information and
    // example.com into the host.
    TransportConfig escaping = Byok("@example.com");
    TransportConfig remote_plain = Byok();
    // The host matches its origin, so the address check passes and the refusal comes from the rule
    // on keys over plain http.
    remote_plain.Origin = "http://api.example.com";
    TransportConfig refused = Managed();
    // Everything else in this config is valid, so the request is stopped at the last step before
    // the client.
    refused.CheckConsent = [](const Context&) -> Status { return fail("consent withdrawn"); };
    const std::vector<Case> cases = {
        {"catalogue", catalogue, Wire(), "catalogue transport cannot access the network"},
        {"other path", Byok(), Wire("/embeddings"), "refusing non-provider path \"/embeddings\""},
        {"path with a query", Byok(), Wire("/responses?x=1"), "refusing non-provider path \"/responses?x=1\""},
        {"other mode", Byok(), Wire("/responses", "stream"), "refusing unknown response mode \"stream\""},
        {"not http", ftp, Wire(), "transport endpoint is not an http(s) URL"},
        {"user in the origin", with_user, Wire(), "transport endpoint escaped the pinned origin"},
        {"base path naming a host", escaping, Wire(), "transport endpoint escaped the pinned origin"},
        {"content type with a charset", Byok(), with_header("Content-Type", "application/json; charset=utf-8"),
         "invalid core content type"},
        {"protocol header off messages", Byok(), with_header("anthropic-version", "2023-06-01", "/responses"),
         "invalid core protocol header"},
        {"other protocol version", Byok(), with_header("anthropic-version", "2024-01-01", "/messages"),
         "invalid core protocol header"},
        {"a header of the core's own", Byok(), with_header("Authorization", "Bearer stolen"),
         "refusing core header \"Authorization\""},
        {"own key missing", keyless, Wire(), "byok transport has no api key"},
        {"own key over plain http to another machine", remote_plain, Wire(),
         "byok transport refuses plain http to a host other than this machine"},
        {"no token source", no_tokens, Wire(), "managed transport has no account token source"},
        {"token of white space", Managed(std::string(" \t\n")), Wire(), "managed account token is empty"},
        {"token source fails", Managed(fail("not logged in")), Wire(), "not logged in"},
        {"unknown kind", other_kind, Wire(), "unknown transport kind \"free\""},
        {"consent refused", refused, Wire(), "consent withdrawn"},
    };
    for (const auto& c : cases) {
        auto r = Send(c.cfg, c.wire);
        // An accepted request shows up as "<sent>" in the failure message, since there is no error
        // text to compare.
        EXPECT_EQ(r ? "<sent>" : r.error().message, c.error) << c.name;
    }
    EXPECT_EQ(send(Byok(), Context::Background(), nullptr, "k", 30s).error().message, "missing provider wire");
    // One check for the whole table: had any of the refused requests gone out, it would be in the
    // record.
    EXPECT_TRUE(provider.Requests().empty());
}

TEST_F(Egress, AttemptReachesTheTokenSource) {
    TransportConfig c = Managed();
    auto tokens = std::static_pointer_cast<Tokens>(c.Tokens);
    // The braces make the value an int64_t; a plain 2 would be stored as int, and the any_cast in
    // Tokens would throw.
    Context second = Context::WithValue(Context::Background(), std::string(kRefreshKey), int64_t{2});
    ASSERT_TRUE(Send(c, Wire(), "k1", second));
    EXPECT_EQ(tokens->attempt, 2);
}

TEST_F(Egress, AnswersAreReturnedAsTheyCame) {
    // Every status comes back the same way, and a redirect is an answer the client never follows.
    provider.Next({.status = 401, .body = R"({"error":"bad key"})"});
    // With a Location to follow, this status becomes an error, while the 304 queued after it has
    // none and is returned as a normal answer.
    provider.Next({.status = 302, .headers = {{"Location", "/v1/elsewhere"}}});
    provider.Next({.status = 304});
    // The two sizes on either side of the limit: 16777216 bytes pass and one more is refused.
    provider.Next({.filler = kMaxResponseBody});
    provider.Next({.filler = kMaxResponseBody + 1});

    auto unauthorised = Send(Byok(), Wire());
    ASSERT_TRUE(unauthorised);
    EXPECT_EQ(unauthorised->status, 401);
    EXPECT_EQ(unauthorised->body, R"({"error":"bad key"})");

    auto redirected = Send(Byok(), Wire());
    // The refusal comes out of the client, so it is wrapped as a network failure that names the
    // operation shown to the user.
    ASSERT_FALSE(redirected);
    EXPECT_TRUE(network::IsNetwork(redirected.error()));
    EXPECT_EQ(network::AsFailure(redirected.error())->Operation, kProviderOperation);
    EXPECT_NE(redirected.error().message.find("连接 AI 模型服务"), std::string::npos) << redirected.error().message;
    // One request for the 401 and one for the 302; a followed redirect would have added a third.
    EXPECT_EQ(provider.Requests().size(), 2u) << "the redirect was followed";

    auto no_location = Send(Byok(), Wire());
    ASSERT_TRUE(no_location);
    EXPECT_EQ(no_location->status, 304);

    auto largest = Send(Byok(), Wire());
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->body.size(), kMaxResponseBody);
    auto larger = Send(Byok(), Wire());
    EXPECT_EQ(larger ? "" : larger.error().message, "product transport response exceeds 16MiB");
}

// The connection gives a response but its body cannot be read to the end, so the failure comes
// from reading and not from sending.
TEST_F(Egress, ACutAnswerIsAReadFailure) {
    provider.Next({.cut = true});
    auto cut = Send(Byok(), Wire());
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message.starts_with("product transport read failed: ")) << cut.error().message;
    // Text from the read error is passed on, so the key must not appear in it.
    EXPECT_EQ(cut.error().message.find("sk-own-key"), std::string::npos);
}

TEST(EgressLoopback, HostsOfThisMachine) {
    for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.8.9.10", "::1"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
    for (const char* h : {"128.0.0.1", "localhost.example.com", "10.0.0.1", "::2", "example.com", ""})
        EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

}  // namespace
}  // namespace kyv::todo::pro::corehost
