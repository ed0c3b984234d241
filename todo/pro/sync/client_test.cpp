/*
 * Drives the sync client against a fake sync service, mostly over real HTTP, and checks both what
 * goes over the wire and what comes back to the caller. Client wires the parts together: the fake
 * keeps accounts and records behind a recording server, the API talks to it, and the fake clock
 * and tokens are shared, so a test can change them while the API holds them. A test scripts
 * answers with Fault or Answer, calls the API, then compares the error text, the decoded value and
 * the recorded requests. Scripted answers with a count are used up in the order they were added,
 * so the order of set-up and calls matters. The last test leaves the answers to the fake's own
 * rules and walks one account from push to reset.
 */
#include "todo/pro/sync/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

#include "common/crypto.h"
#include "testing/fake_service.h"
#include "testing/fake_sync.h"
#include "testing/raw_server.h"
#include "todo/pro/sync/testing/tokens.h"

namespace kyv::todo::pro::sync {
namespace {

using kyv::testing::FakeService;
using kyv::testing::FakeSync;
using kyv::testing::RawServer;
using kyv::testing::Recorded;
using kyv::testing::SyncFault;
using std::chrono::seconds;
using testing::Tokens;

// Never cancelled itself; the test of an ended context derives its own from it.
const Context bg = Context::Background();
const std::string kBase = FakeSync::kBase;

// Success gives "", so one EXPECT_EQ checks both that a call succeeded and, where it should fail,
// the exact error text.
std::string Err(const auto& r) { return r ? "" : r.error().message; }

// Counts a header whatever its case. A header sent twice gives 2, which reading the single value
// from Header() would not show.
std::size_t HeaderCount(const Recorded& r, std::string name) {
    auto lower = [](std::string s) {
        // The unsigned char parameter matters: tolower is undefined for a negative char.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    std::size_t n = 0;
    for (const auto& [k, v] : r.headers) n += lower(k) == lower(name);
    return n;
}

// A client on the real transport against the fake sync service, signed in as "u-1" with "t1".
struct Client {
    // Members are initialised in the order they are declared, and later ones use earlier ones:
    // sync needs svc, and api needs svc.url(), transport, tokens and clock. Keep api last.
    FakeService svc;
    FakeSync sync{svc};
    FakeClock clock{Time::Unix(1700000000)};
    // Shared with api, so a test can revoke, queue or blank a token here and the next call sees
    // it.
    std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>("t1");
    std::shared_ptr<network::Transport> transport =
        std::make_shared<network::Transport>([] { return Result<network::Config>(network::Config{}); },
                                             [](const network::Diagnostic&) {});
    // Redirects are refused, so a redirect answer ends in an error instead of a second request to
    // another address.
    API api{svc.url(), network::Client(transport, std::chrono::seconds(30), network::RefuseRedirects("KYV service redirects are rejected")),
            tokens, clock};

    Client() { sync.Grant("t1", "u-1"); }
    // Compares the path without its query, so two pulls with different cursors count as two
    // requests to the same path.
    std::size_t Count(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : svc.Requests()) n += r.path == kBase + path;
        return n;
    }
    // Needs at least one recorded request, since back() on an empty list is undefined. The record
    // is handed out by value.
    Recorded Last() { return svc.Requests().back(); }
    // The next `times` answers of a path (-1: every later one).
    void Answer(const std::string& method, const std::string& path, int status, std::string body, int times = -1) {
        sync.Fault(method, kBase + path, SyncFault{.status = status, .body = std::move(body), .times = times});
    }
};

// Runs each API call once and compares the request the service recorded. The results are dropped,
// because what the fake answers does not matter here.
TEST(SyncClient, EveryRequestCarriesItsHeaders) {
    Client c;
    struct Case {
        std::string name, method, path, body;  // body "" = none sent
        std::function<void()> call;
    };
    // Bodies are compared as exact text, so the order of the members and the absence of spaces are
    // part of what is checked.
    std::vector<Case> cases = {
        {"keys", "GET", "/keys", "", [&] { (void)c.api.GetKeys(bg); }},
        {"push", "POST", "/conditional-push",
         R"({"device_id":"dev-1","ops":[{"uuid":"u","rev":2,"base_rev":1,"operation_id":"op","op":"delete","content":"","content_size":0}],"attachments":[]})",
         [&] { (void)c.api.Push(bg, "dev-1", {PushOp{"u", 2, 1, "op", "delete", "", 0}}, {}); }},
        {"pull", "GET", "/pull", "", [&] { (void)c.api.Pull(bg, 5, 500); }},
        {"presign", "POST", "/attachments/presign",
         R"({"sha256":"abc","size":40,"mime":"image/png"})", [&] { (void)c.api.PresignPut(bg, "abc", 40, "image/png", ""); }},
        {"download address", "GET", "/attachments/abc/download-url", "", [&] { (void)c.api.DownloadURL(bg, "abc"); }},
        {"usage", "GET", "/usage", "", [&] { (void)c.api.Usage(bg); }},
        {"reset", "POST", "/reset", "", [&] { (void)c.api.Reset(bg); }},
        {"protocol", "POST", "/protocol", R"({"protocol":4})", [&] { (void)c.api.NegotiateProtocol(bg); }},
        {"account key read", "GET", "/account-key", "", [&] { (void)c.api.fetchAccountKey(bg, "GET", ""); }},
        {"account key asked for", "POST", "/account-key", "{}", [&] { (void)c.api.fetchAccountKey(bg, "POST", ""); }},
        {"account key handed over", "POST", "/account-key", R"({"dek":"a2V5"})",
         [&] { (void)c.api.accountKey(bg, "POST", "a2V5"); }},
        {"setting read", "GET", "/settings", "", [&] { (void)c.api.accountSettings(bg, "GET", true); }},
        {"setting changed", "PUT", "/settings", R"({"enabled":true})", [&] { (void)c.api.accountSettings(bg, "PUT", true); }},
    };
    // Set before the loop, so that each request has a value to show in the generation header.
    c.api.SetGeneration("g1");
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        cs.call();
        // Read straight after the call, so this is the request of this case and not an earlier
        // one.
        Recorded r = c.Last();
        EXPECT_EQ(r.method, cs.method);
        EXPECT_EQ(r.path, kBase + cs.path);
        EXPECT_EQ(r.Header("X-KYV-Sync-Protocol"), "4");
        EXPECT_EQ(r.Header("Authorization"), "Bearer t1");
        // The count catches a header sent twice; the next line checks its value.
        EXPECT_EQ(HeaderCount(r, "X-KYV-Sync-Generation"), 1u);
        EXPECT_EQ(r.Header("X-KYV-Sync-Generation"), "g1");
        // A POST without a body, such as the reset, must not announce a content type either.
        EXPECT_EQ(HeaderCount(r, "Content-Type"), cs.body.empty() ? 0u : 1u);
        EXPECT_EQ(r.Header("Content-Type"), cs.body.empty() ? "" : "application/json");
        EXPECT_EQ(r.body, cs.body);
    }
    // Index 2 is the third case, "pull". A case added before it, or a second request from an
    // earlier call, would shift this index.
    EXPECT_EQ(c.svc.Requests()[2].query, "since=5&limit=500");

    // Before a generation is known the header goes out empty (the fake's server drops empty
    // headers, so this looks at the bytes sent).
    RawServer raw(RawServer::Answer("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"data\":{}}"));
    // A new API on which no generation was set or read, pointed at the raw server instead of the
    // fake.
    API bare(raw.url(), network::Client(c.transport, seconds(30)), c.tokens, c.clock);
    ASSERT_TRUE(bare.Usage(bg));
    ASSERT_TRUE(bare.Reset(bg));
    // Waits for both requests to arrive before their heads are read.
    ASSERT_EQ(raw.WaitForRequests(2), 2u);
    for (const auto& head : raw.Heads()) {
        // The line break straight after the colon proves that the header is present and its value
        // empty, without even a space.
        EXPECT_NE(head.find("\r\nX-KYV-Sync-Generation:\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
    }
}

// Covers how a reply is judged from its status and body together, and which of the failures come
// back as a ServerError carrying the status.
TEST(SyncClient, RepliesAreDecodedFromTheirEnvelope) {
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::string want;  // "" = success
        // 0 marks cases where no ServerError is looked for: the successes and the member type
        // errors.
        int want_status = 0;
    };
    // A body that cannot be read as an envelope gives BAD_RESPONSE with the status. An error
    // object wins even under a 200, and a failed status without one becomes HTTP_ERROR. Once the
    // envelope is sound, a member of the wrong kind gives a json error naming the field and the
    // type it needs.
    std::vector<Case> cases = {
        {"200 without a body", 200, "", "BAD_RESPONSE: status 200", 200},
        {"200 not JSON", 200, "<html>", "BAD_RESPONSE: status 200", 200},
        {"200 a JSON array", 200, "[1]", "BAD_RESPONSE: status 200", 200},
        {"error of the wrong kind", 200, R"({"error":"oops"})", "BAD_RESPONSE: status 200", 200},
        {"error code of the wrong kind", 400, R"({"error":{"code":7}})", "BAD_RESPONSE: status 400", 400},
        {"500 with an error", 500, R"({"error":{"code":"DB_DOWN","message":"try later"}})", "DB_DOWN: try later", 500},
        {"503 with an empty object", 503, "{}", "HTTP_ERROR: status 503", 503},
        {"200 with an error", 200, R"({"error":{"code":"QUOTA_EXCEEDED","message":"full"}})", "QUOTA_EXCEEDED: full", 200},
        {"null error and data", 200, R"({"error":null,"data":null})", ""},
        {"unknown members", 200, R"({"data":{"used_bytes":5,"extra":{}},"trace":"x"})", ""},
        {"a member of the wrong kind", 200, R"({"data":{"used_bytes":"5"}})",
         R"(json: cannot unmarshal string into field "used_bytes" of type int64)"},
        {"a number beyond 64 bits", 200, R"({"data":{"quota_bytes":18446744073709551615}})",
         R"(json: cannot unmarshal number 18446744073709551615 into field "quota_bytes" of type int64)"},
        {"data of the wrong kind", 200, R"({"data":[1,2]})", R"(json: cannot unmarshal array into field "data" of type Usage)"},
        {"cut body", 200, R"({"data":{"used_bytes":5)", "BAD_RESPONSE: status 200", 200},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // A new client per case, because the scripted answer has no limit and would otherwise
        // still be in place for the next one.
        Client c;
        c.Answer("GET", "/usage", cs.status, cs.body);
        auto u = c.api.Usage(bg);
        EXPECT_EQ(Err(u), cs.want);
        // Must come before u.error(), which a successful result does not have.
        if (!cs.want_status) continue;
        const ServerError* s = AsServerError(u.error());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Status, cs.want_status);
        // None of these answers is a rate limit, so no deadline may be set.
        EXPECT_TRUE(s->RetryAt.IsZero());
    }

    // A reply over 8 MiB is cut there and fails to decode; one just under it is read whole.
    for (std::size_t pad : {kMaxReplyBytes - 40, kMaxReplyBytes}) {
        Client c;
        // The text around the padding takes 34 bytes. With kMaxReplyBytes - 40 the reply ends 6
        // bytes under the limit; with kMaxReplyBytes it is 34 over, so the cut removes the closing
        // quote and brace and the JSON is incomplete.
        c.Answer("GET", "/usage", 200, R"({"data":{"used_bytes":7},"pad":")" + std::string(pad, 'p') + "\"}");
        auto u = c.api.Usage(bg);
        if (pad < kMaxReplyBytes) {
            ASSERT_TRUE(u) << u.error().message;
            EXPECT_EQ(u->UsedBytes, 7);
        } else {
            EXPECT_EQ(Err(u), "BAD_RESPONSE: status 200");
        }
    }
}

// Checks that each kind of connection failure is recognised as a network error, with a text that
// says in which step it happened.
TEST(SyncClient, TransportFailuresAreClassifiedWithoutTheAddress) {
    Client c;
    // A body cut off by the connection closing, a refused redirect to an address with a secret in
    // its query, and a port nothing listens on: the user's text, and no address in it.
    c.sync.Fault("GET", kBase + "/pull", SyncFault{.abort = true, .times = 1});
    // Both faults are for the same path and last one answer each, so the first pull below is cut
    // off and the second is redirected.
    c.sync.Fault("GET", kBase + "/pull", SyncFault{.redirect = c.svc.url() + "/elsewhere?token=secret", .times = 1});
    auto cut = c.api.Pull(bg, 9, 500);
    auto redirected = c.api.Pull(bg, 9, 500);
    API closed("http://127.0.0.1:" + std::to_string(kyv::testing::ClosedPort()),
               network::Client(c.transport, seconds(30)), c.tokens, c.clock);
    auto refused = closed.Pull(bg, 9, 500);
    // Here the headers had arrived and the body broke off, so the text names the reading of the
    // response. The other two failed before there was a response to read.
    EXPECT_EQ(Err(cut), "云同步读取响应：网络连接失败，请检查网络后重试");
    EXPECT_EQ(Err(redirected), "云同步：网络连接失败，请检查网络后重试");
    EXPECT_EQ(Err(refused), "云同步：网络连接失败，请检查网络后重试");
    // Goes through pointers, so the results are checked in place and not copied into the list.
    for (const auto* r : {&cut, &redirected, &refused}) {
        EXPECT_TRUE(network::IsNetwork(r->error()));
        // "since" would come from the query of the pull itself, "token" from the query of the
        // redirect's target.
        EXPECT_EQ(r->error().message.find("since"), std::string::npos);
        EXPECT_EQ(r->error().message.find("token"), std::string::npos);
    }
    EXPECT_EQ(network::AsFailure(cut.error())->Operation, "云同步读取响应");

    // A context that has ended sends nothing.
    Context done = Context::WithCancel(bg);
    // Cancelled before the call, so the request count below must stay as it was.
    done.cancel();
    std::size_t before = c.svc.Count();
    EXPECT_EQ(Err(c.api.Usage(done)), "context canceled");
    EXPECT_EQ(c.svc.Count(), before);
}

// Checks RetryDeadline alone, without a client. It turns a Retry-After value into a point in time
// that is at most 300 seconds away.
TEST(SyncClient, RetryAfterDeadlines) {
    const Time now = *Time::ParseRFC3339("2024-03-01T12:00:00Z");
    struct Case {
        std::string value;
        // The distance from now to the deadline, not the deadline itself.
        int64_t seconds;
    };
    // The value is either a number of seconds or a date in one of the three HTTP forms. With now
    // at 12:00:00, a date of 12:02:00 gives 120, while 12:10:00 would be 600 and is held to 300.
    // Whatever cannot be read, is zero or is not in the future gives the full 300 as well, so a
    // bad header never means an immediate retry.
    std::vector<Case> cases = {
        {"120", 120},
        {" 120\t", 120},
        {"300", 300},
        {"4294967295", 300},  // a rate limit holds no longer than the engine's longest backoff
        {"4294967296", 300},
        {"0", 300},
        {"", 300},
        {"-5", 300},
        {"+5", 300},
        {"1.5", 300},
        {"soon", 300},
        {"Fri, 01 Mar 2024 12:02:00 GMT", 120},
        {"Friday, 01-Mar-24 12:02:00 GMT", 120},
        {"Fri Mar  1 12:02:00 2024", 120},
        {"Fri, 01 Mar 2024 12:10:00 GMT", 300},
        {"Friday, 01-Mar-24 12:10:00 GMT", 300},
        {"Fri Mar  1 12:10:00 2024", 300},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 300},
        {" Fri, 01 Mar 2024 12:10:00 GMT", 300},  // dates are read untrimmed
        {"Fri, 01 Mar 2024 11:00:00 GMT", 300},   // past
        {"Fri, 01 Mar 2024 12:00:00 GMT", 300},   // not after now
    };
    for (const auto& c : cases)
        EXPECT_EQ(RetryDeadline(c.value, now).Sub(now), seconds(c.seconds)) << "\"" << c.value << "\"";
}

// Checks that a 429 closes its path until the deadline, that other paths stay open, and that a
// shorter deadline does not replace a longer one.
TEST(SyncClient, RateLimitedPathsWaitOutTheirDeadline) {
    Client c;
    // The body is not JSON on purpose: the error's code and text must come from the status alone.
    c.sync.Fault("GET", kBase + "/pull", SyncFault{.status = 429, .body = "not read", .retry_after = "120", .times = 1});
    auto first = c.api.Pull(bg, 0, 500);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "RATE_LIMIT_EXCEEDED: sync requests are temporarily rate limited");
    const ServerError* s = AsServerError(first.error());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Status, 429);
    EXPECT_EQ(s->RetryAt.Sub(c.clock.Now()), seconds(120));

    // Every pull shares the path's deadline whatever its query; nothing is sent until it passes.
    c.clock.Advance(seconds(119));
    // 119 of the 120 seconds have passed, so this call is still refused. It returns the deadline
    // of the first answer, not a new one.
    auto held = c.api.Pull(bg, 7, 10);
    EXPECT_TRUE(IsServerCode(held.error(), "RATE_LIMIT_EXCEEDED"));
    EXPECT_EQ(AsServerError(held.error())->RetryAt, s->RetryAt);
    // Still 1: the held call failed on this side without reaching the service.
    EXPECT_EQ(c.Count("/pull"), 1u);
    // Another path is open.
    EXPECT_TRUE(c.api.Usage(bg));
    // 119 + 1 = 120, exactly the deadline. The path opens at that moment, not one tick later.
    c.clock.Advance(seconds(1));
    EXPECT_TRUE(c.api.Pull(bg, 0, 500));
    EXPECT_EQ(c.Count("/pull"), 2u);

    // Two answers in flight on one path: the later deadline stays, whichever comes last.
    c.sync.Fault("GET", kBase + "/usage",
                 SyncFault{.status = 429, .retry_after = "10", .delay = std::chrono::milliseconds(400), .times = 1});
    // Added second, so it answers the second request. The delayed 10-second answer goes to the
    // first and arrives last.
    c.sync.Fault("GET", kBase + "/usage", SyncFault{.status = 429, .retry_after = "200", .times = 1});
    const std::size_t sent = c.svc.Count();
    auto slow = std::async(std::launch::async, [&] { return c.api.Usage(bg); });
    // The slow request must have reached the service before the fast one is sent; otherwise the
    // two could take each other's answers.
    ASSERT_EQ(c.svc.WaitForRequests(sent + 1), sent + 1);
    auto fast = c.api.Usage(bg);
    auto late = slow.get();
    EXPECT_EQ(AsServerError(fast.error())->RetryAt.Sub(c.clock.Now()), seconds(200));
    // This answer asked for only 10 seconds but reports 200, because the deadline already kept for
    // the path is later. The clock stands still between the two, so both are measured from the
    // same now.
    EXPECT_EQ(AsServerError(late.error())->RetryAt.Sub(c.clock.Now()), seconds(200));
    c.clock.Advance(seconds(199));
    // Both scripted answers are used up, so this refusal can come only from the deadline kept in
    // the client, which has 1 second left.
    EXPECT_TRUE(IsServerCode(c.api.Usage(bg).error(), "RATE_LIMIT_EXCEEDED"));
}

// Checks that a 401 leads to one refresh and one more try with the new token, and that a second
// 401 is returned and not followed by another refresh.
TEST(SyncClient, ARejectedTokenIsRefreshedOnce) {
    struct Case {
        std::string name;
        // The tokens that refreshing hands out, in this order.
        std::deque<std::string> refreshed;
        std::string second_body;  // what a second 401 carries
        std::string want;
    };
    std::vector<Case> cases = {
        {"the fresh token is accepted", {"t2"}, "", ""},
        {"the fresh token is refused too", {"t3"}, "", "AUTH_INVALID_TOKEN: access token is invalid or expired"},
        {"a second 401 without an error", {"t3"}, "{}", "HTTP_ERROR: status 401"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        Client c;
        c.tokens->queue = cs.refreshed;
        // The first request goes out with t1 and gets a 401. The fake knows t2 but was never told
        // of t3, so the queued token decides whether the retry passes.
        c.sync.Revoke("t1");
        c.sync.Grant("t2", "u-1");
        // The third case needs a particular body on the second 401, so both answers are scripted
        // and the fake's own token check is not relied on.
        if (!cs.second_body.empty()) {
            c.sync.Fault("GET", kBase + "/usage", SyncFault{.status = 401, .body = "{}", .times = 1});
            c.sync.Fault("GET", kBase + "/usage", SyncFault{.status = 401, .body = cs.second_body, .times = 1});
        }
        EXPECT_EQ(Err(c.api.Usage(bg)), cs.want);
        EXPECT_EQ(c.tokens->Refreshes(), 1);
        // Two requests in each case: the refused one and the single retry, which the next check
        // ties to the fresh token.
        EXPECT_EQ(c.Count("/usage"), 2u);
        EXPECT_EQ(c.Last().Header("Authorization"), "Bearer " + cs.refreshed.front());
    }

    // The token side's own errors come back unchanged; an empty token or none is "not logged in".
    Client c;
    c.sync.Revoke("t1");
    c.tokens->refresh_error = Error("AUTH_INVALID_TOKEN: 登录已失效，请重新登录");
    EXPECT_EQ(Err(c.api.Usage(bg)), "AUTH_INVALID_TOKEN: 登录已失效，请重新登录");
    // Fails when the token is first asked for, before there is a request to send.
    c.tokens->access_error = Error("sync account changed");
    EXPECT_EQ(Err(c.api.Usage(bg)), "sync account changed");
    c.tokens->access_error.reset();
    c.tokens->current = "";
    EXPECT_EQ(Err(c.api.Usage(bg)), "not logged in");
    API none(c.svc.url(), network::Client(c.transport, seconds(30)), nullptr, c.clock);
    EXPECT_EQ(Err(none.Usage(bg)), "not logged in");
    // Of the four calls above only the first sent a request, with the revoked t1. Its refresh
    // failed, so there was no retry, and the other three stopped before sending.
    EXPECT_EQ(c.Count("/usage"), 1u);
}

// Checks how one answer is sorted into accepted, stale and per-operation outcomes, and how
// attachment confirmations are written into the request.
TEST(SyncClient, PushOutcomes) {
    Client c;
    c.Answer("POST", "/conditional-push", 200,
             R"({"data":{"applied":[{"uuid":"a","rev":3,"outcome":"applied"}],"rejected":[)"
             R"({"uuid":"b","rev":5,"outcome":"stale_rev"},{"uuid":"c","rev":2,"reason":"STALE_REV"},)"
             R"({"uuid":"d","rev":9,"outcome":"rejected","reason":"TOO_BIG"}]}})",
             1);
    auto r = c.api.Push(bg, "dev", {}, {AttachmentConfirmation{"ab", 40, "image/png", "a"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Accepted, (std::map<std::string, int64_t>{{"a", 3}}));
    EXPECT_EQ(r->Stale, (std::map<std::string, bool>{{"b", true}, {"c", true}}));
    // Keys are uuid and revision, as in "a:3". The entry for c has no outcome, only the reason
    // STALE_REV, and still counts as stale_rev. The entry for d was refused for another reason and
    // appears in none of the three maps.
    EXPECT_EQ(r->Outcomes, (std::map<std::string, std::string>{{"a:3", "applied"}, {"b:5", "stale_rev"}, {"c:2", "stale_rev"}}));
    EXPECT_EQ(c.Last().body,
              R"({"device_id":"dev","ops":[],"attachments":[{"sha256":"ab","size":40,"mime":"image/png","item_uuid":"a"}]})");

    c.Answer("POST", "/conditional-push", 200, R"({"data":{"applied":[{"uuid":"a","rev":"3"}]}})");
    // A revision sent as text is an error for the whole answer; it is not converted to a number.
    EXPECT_EQ(Err(c.api.Push(bg, "dev", {}, {})), R"(json: cannot unmarshal string into field "rev" of type int64)");
}

// Checks that a page's changes stay in the order the service sent them, here b before a, and that
// a malformed page is refused as a whole.
TEST(SyncClient, PullPagesKeepTheirOrder) {
    Client c;
    c.Answer("GET", "/pull", 200,
             R"({"data":{"changes":[{"uuid":"b","rev":2,"content":"x","updated_at":"t","change_seq":8},)"
             R"({"uuid":"a","rev":1,"content":"y"}],"tombstones":[{"rev":4,"uuid":"z","deleted_at":"t"}],)"
             R"("attachments_meta":[{"sha256":"s","size":9,"mime":"image/png","item_uuid":"b"}],"next_cursor":12,"has_more":true}})",
             1);
    auto p = c.api.Pull(bg, 3, 500);
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_EQ(p->Changes.size(), 2u);
    EXPECT_EQ(p->Changes[0].UUID, "b");
    EXPECT_EQ(p->Changes[1].Content, "y");
    EXPECT_EQ(p->Tombstones.at(0).UUID, "z");
    EXPECT_EQ(p->Tombstones.at(0).Rev, 4);
    EXPECT_EQ(p->AttachmentsMeta.at(0).Size, 9);
    EXPECT_EQ(p->NextCursor, 12);
    EXPECT_TRUE(p->HasMore);
    // An object where a list belongs, a number as a list element, a number for a truth value, and
    // a cursor of 2^63, one more than int64 can hold.
    for (std::string bad : {R"({"data":{"changes":{}}})", R"({"data":{"changes":[5]}})", R"({"data":{"has_more":1}})",
                            R"({"data":{"next_cursor":9223372036854775808}})"})
        {
            c.Answer("GET", "/pull", 200, bad, 1);
            EXPECT_FALSE(c.api.Pull(bg, 3, 500)) << bad;
        }
}

// Follows the two generations the client keeps: the one last read from a reply, and the one sent
// in the header, which changes only when it is set or bound.
TEST(SyncClient, KeysAccountKeyAndSettings) {
    Client c;
    // No envelopes on the server: a 404.
    auto none = c.api.GetKeys(bg);
    ASSERT_FALSE(none);
    EXPECT_EQ(AsServerError(none.error())->Status, 404);

    Envelope pass{"envelope_v1", "argon2id", "c2FsdA==", "d3JhcA=="};
    c.sync.SeedKeys("u-1", pass.ToText(), R"({"v":"envelope_v1","kdf":"argon2id","salt":"","wrap":""})");
    auto keys = c.api.GetKeys(bg);
    ASSERT_TRUE(keys) << keys.error().message;
    EXPECT_EQ(keys->Passphrase.Wrap, "d3JhcA==");
    EXPECT_EQ(keys->Rescue.V, "envelope_v1");
    // The reply's generation is read, not yet sent.
    EXPECT_EQ(c.api.ReadGeneration(), "g1");
    EXPECT_EQ(c.api.Generation(), "");
    c.api.BindReadGeneration();
    EXPECT_EQ(c.api.Generation(), "g1");

    // An envelope that does not decode: "envelope malformed", the generation still read.
    c.Answer("GET", "/keys", 200, R"({"data":{"generation":"g7","envelope_pass":"{","envelope_rescue":"{}"}})", 1);
    // The read generation moves to g7 although the call fails, so it is taken over independently
    // of whether the envelopes decode.
    EXPECT_EQ(Err(c.api.GetKeys(bg)), "envelope malformed");
    EXPECT_EQ(c.api.ReadGeneration(), "g7");

    // The account key: asked for, made by the service; read back; its generation read only by accountKey.
    auto made = c.api.fetchAccountKey(bg, "POST", "");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(made->Key.usable());
    EXPECT_EQ(made->Generation, "g1");
    // fetchAccountKey returned g1 in its result but left the client's read generation at g7. Only
    // the accountKey call below moves it.
    EXPECT_EQ(c.api.ReadGeneration(), "g7");
    auto read = c.api.accountKey(bg, "GET", "");
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->SameAs(made->Key));
    EXPECT_EQ(c.api.ReadGeneration(), "g1");
    struct Case {
        std::string body, want;
    };
    // The third case has a well-formed 32-byte key but an empty generation, which is why it fails
    // with the envelope's error and not the key's.
    std::vector<Case> bad_keys = {
        {R"({"data":{"dek":"c2hvcnQ=","generation":"g1"}})", "stored dek is corrupt"},
        {R"({"data":{"dek":"not base64","generation":"g1"}})", "stored dek is corrupt"},
        {R"({"data":{"dek":")" + DEK(std::string(32, 'k')).Text() + R"(","generation":""}})", "envelope malformed"},
        {R"({"data":{}})", "stored dek is corrupt"},
    };
    for (const auto& k : bad_keys) {
        c.Answer("GET", "/account-key", 200, k.body, 1);
        EXPECT_EQ(Err(c.api.accountKey(bg, "GET", "")), k.want) << k.body;
    }
    // None of the refused replies changed the read generation, not even the one whose generation
    // was empty.
    EXPECT_EQ(c.api.ReadGeneration(), "g1");

    // The setting.
    EXPECT_EQ(c.api.accountSettings(bg, "GET", false), false);
    EXPECT_EQ(c.api.accountSettings(bg, "PUT", true), true);
    EXPECT_TRUE(c.sync.Setting("u-1"));
    // A missing or null setting is an error. Reading it as false would look like a setting the
    // user had switched off.
    for (std::string body : {R"({"data":{}})", R"({"data":{"enabled":null}})", "{}"}) {
        c.Answer("GET", "/settings", 200, body, 1);
        EXPECT_EQ(Err(c.api.accountSettings(bg, "GET", false)), "invalid account sync settings") << body;
    }
}

// The service contract the fake keeps (testing/fake_sync.md), through the client.
TEST(SyncClient, TheFakeServiceKeepsItsContract) {
    Client c;
    // The first generation of an account in the fake. Requests that carry another one are refused,
    // as the end of this test shows.
    c.api.SetGeneration("g1");
    auto op = [](std::string uuid, int64_t rev, int64_t base, std::string id, std::string kind = "upsert") {
        return PushOp{std::move(uuid), rev, base, std::move(id), std::move(kind), kind == "delete" ? "" : "row", 3};
    };
    // Revisions apply only on their base; the answer echoes each operation's own revision.
    auto first = c.api.Push(bg, "dev", {op("a", 1, 0, "op-1"), op("b", 1, 0, "op-2"), op("c", 5, 4, "op-3")}, {});
    ASSERT_TRUE(first) << first.error().message;
    // a and b start from base 0 and do not exist yet, so they apply. c claims base 4, which the
    // service does not have, and is stale without holding up the other two.
    EXPECT_EQ(first->Accepted, (std::map<std::string, int64_t>{{"a", 1}, {"b", 1}}));
    EXPECT_EQ(first->Stale, (std::map<std::string, bool>{{"c", true}}));
    // An operation id seen before is answered as the first time and changes nothing.
    auto again = c.api.Push(bg, "dev", {op("a", 1, 0, "op-1"), op("a", 2, 1, "op-4"), op("b", 2, 1, "op-5", "delete")}, {});
    ASSERT_TRUE(again);
    // op-1 is a repeat and is answered as before, op-4 takes a from 1 to 2, and op-5 deletes b.
    EXPECT_EQ(again->Outcomes, (std::map<std::string, std::string>{{"a:1", "applied"}, {"a:2", "applied"}, {"b:2", "applied"}}));
    EXPECT_EQ(c.sync.Records("u-1").at("a").rev, 2);

    // The feed: one entry per uuid after the cursor, in the order they last changed.
    auto page = c.api.Pull(bg, 0, 1);
    ASSERT_TRUE(page) << page.error().message;
    // The limit of 1 splits the feed. a last changed with op-4 and b with op-5, so a comes first,
    // and at its latest revision.
    ASSERT_EQ(page->Changes.size(), 1u);
    EXPECT_EQ(page->Changes[0].UUID, "a");
    EXPECT_EQ(page->Changes[0].Rev, 2);
    EXPECT_TRUE(page->HasMore);
    auto rest = c.api.Pull(bg, page->NextCursor, 500);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->Changes.empty());
    ASSERT_EQ(rest->Tombstones.size(), 1u);
    // The deleted b arrives as a tombstone, not as a change.
    EXPECT_EQ(rest->Tombstones[0].UUID, "b");
    EXPECT_FALSE(rest->HasMore);
    // At the end of the feed the cursor stays where it is, so a client can keep asking from the
    // same place.
    EXPECT_EQ(c.api.Pull(bg, rest->NextCursor, 500)->NextCursor, rest->NextCursor);

    // Objects: presign, upload to the address with its headers, confirm, download.
    std::string object = "sealed image bytes", id = Sha256Hex(object);
    // The object has 18 bytes, the size stated here, but it has not been uploaded yet.
    auto missing = c.api.Push(bg, "dev", {op("d", 1, 0, "op-6")}, {AttachmentConfirmation{id, 18, "image/png", "d"}});
    EXPECT_EQ(Err(missing), "ATTACHMENT_MISSING: an attachment was not uploaded");
    EXPECT_FALSE(c.sync.Records("u-1").contains("d"));  // the whole push was refused
    auto put = c.api.PresignPut(bg, id, 18, "image/png", "d");
    ASSERT_TRUE(put) << put.error().message;
    EXPECT_EQ(put->ObjectKey, id);
    network::Request upload;
    upload.Method = "PUT";
    upload.URL = put->PutURL;
    upload.Body = object;
    // The upload has to carry the headers that came with the presigned address.
    upload.Header = put->Headers;
    // The upload and the download go to the addresses handed out, with a plain network client and
    // not through the API.
    auto uploaded = network::Client(c.transport, seconds(30)).Do(upload);
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->Status, 200);
    // The same row and confirmation as before now pass, under a new operation id, so this cannot
    // be a repeated answer to op-6.
    ASSERT_TRUE(c.api.Push(bg, "dev", {op("d", 1, 0, "op-7")}, {AttachmentConfirmation{id, 18, "image/png", "d"}}));
    auto get = c.api.DownloadURL(bg, id);
    ASSERT_TRUE(get) << get.error().message;
    network::Request download;
    download.URL = get->GetURL;
    auto fetched = network::Client(c.transport, seconds(30)).Do(download);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(*fetched->body->ReadAll(1 << 20), object);
    // Only the 18 bytes of the object count; the rows pushed so far add nothing.
    EXPECT_EQ(c.api.Usage(bg)->UsedBytes, 18);
    EXPECT_EQ(AsServerError(c.api.DownloadURL(bg, std::string(64, '0')).error())->Status, 404);
    c.sync.SetQuota("u-1", 10, 100, 1000);
    EXPECT_EQ(Err(c.api.PresignPut(bg, std::string(64, 'e'), 5, "image/png", "")), "QUOTA_EXCEEDED: storage quota exceeded");
    // Once over the quota, even a push without attachments is refused.
    EXPECT_EQ(Err(c.api.Push(bg, "dev", {op("e", 1, 0, "op-8")}, {})), "QUOTA_EXCEEDED: storage quota exceeded");

    // A reset moves the generation on; requests of the old one are refused until it is bound again.
    ASSERT_TRUE(c.api.Reset(bg));
    EXPECT_TRUE(c.sync.Records("u-1").empty());
    // The API still sends g1, while the reset has moved the account on.
    auto stale = c.api.Pull(bg, 0, 500);
    EXPECT_EQ(AsServerError(stale.error())->Code, "VAULT_RESET");
    EXPECT_EQ(AsServerError(stale.error())->Status, 409);
    // Accepted although it still carries the old generation. That is the way out of a reset: the
    // reply brings the new generation, which is then bound for the requests that follow.
    ASSERT_TRUE(c.api.accountKey(bg, "POST", ""));
    c.api.BindReadGeneration();
    EXPECT_EQ(c.api.Generation(), "g2");
    EXPECT_TRUE(c.api.Pull(bg, 0, 500));
}

}  // namespace
}  // namespace kyv::todo::pro::sync
