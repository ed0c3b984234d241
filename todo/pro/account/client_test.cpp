/*
 * Drives the account client over real HTTP against a scripted local service and checks what it
 * sends, what it makes of each answer and which error text comes out. The service is given replies
 * by method and path, the client makes its calls, and the recorded requests are then read back. A
 * one-time reply is used up before the standing one for the same path. Two further tests need no
 * server: one pins the base URL rules and the storage scope, the other the installation id under
 * concurrent first use.
 */
#include "todo/pro/account/client.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "testing/fake_service.h"
#include "testing/raw_server.h"
#include "todo/pro/account/testing/memory.h"
#include "todo/release/release.h"

namespace kyv::todo::pro::account {
namespace {

using kyv::testing::Canned;
using kyv::testing::FakeService;
const Context bg = Context::Background();

// Each case goes through the raw call() rather than GetProfile, so the callback's own effect can
// be observed as well as the returned error.
TEST(AccountEnvelope, DecodingTable) {
    FakeService svc;
    Client c = Client::NewClient(svc.url() + "///");
    EXPECT_EQ(c.BaseURL, svc.url());
    struct Case {
        std::string name;
        Canned answer;
        std::string want;  // "" for success
        // The default of -1 means that no ErrAPI is expected at all. It is kept apart from 0,
        // which is the Status of an ErrAPI raised locally and not answered by the service.
        int api_status = -1;  // the ErrAPI's status when one is expected
    };
    std::string deep(200, '[');
    // The order of precedence is pinned here: a body that is not one well-formed object gives
    // "unexpected response" whatever the status, an error object wins over both a 200 and present
    // data, and only then does a failing status count by itself. The "too deep" body has balanced
    // brackets, so nothing but its nesting can cause the refusal.
    std::vector<Case> cases = {
        {"data null", {200, R"({"data":null})"}, ""},
        {"no data", {200, R"({})"}, ""},
        {"empty 200", {200, ""}, "unexpected response (status 200)"},
        {"cut body", {200, R"({"data":{"user_id")"}, "unexpected response (status 200)"},
        {"html 503", {503, "<html><body>busy</body></html>", "text/html"}, "unexpected response (status 503)"},
        {"error 503", {503, R"({"error":{"code":"BUSY","message":"try later"}})"}, "BUSY: try later", 503},
        {"error in 200", {200, R"({"error":{"code":"NOPE","message":"no"},"data":{"user_id":"u"}})"}, "NOPE: no", 200},
        {"status without error", {404, R"({"data":1})"}, "request failed: status 404"},
        {"error not an object", {500, R"({"error":"down"})"}, "request failed: status 500"},
        {"array body", {200, "[]"}, "unexpected response (status 200)"},
        {"repeated members", {200, R"({"data":null,"data":{"user_id":"u"}})"}, "unexpected response (status 200)"},
        {"too deep", {200, R"({"data":)" + deep + std::string(200, ']') + "}"}, "unexpected response (status 200)"},
        {"wrong member type", {200, R"({"data":{"user_id":5}})"}, "decode \"user_id\": expected a string"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        svc.ReplyOnce("GET", "/api/v1/auth/me", cs.answer);
        // This marker shows whether the callback ran. Null or absent data counts as success
        // without calling it, so the value must survive in the cases that expect no error.
        std::string seen = "untouched";
        auto st = c.call(bg, "GET", "/api/v1/auth/me", nullptr, "tok", [&](const Json& d) -> Status {
            auto p = Profile::FromJson(d);
            if (!p) return fail(p.error());
            seen = p->UserID;
            return ok();
        });
        if (cs.want.empty()) {
            EXPECT_TRUE(st) << st.error().message;
            EXPECT_EQ(seen, "untouched");
            continue;
        }
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, cs.want);
        const ErrAPI* api = AsAPI(st.error());
        EXPECT_EQ(api != nullptr, cs.api_status >= 0);
        if (api) {
            EXPECT_EQ(api->Status, cs.api_status);
        }
        // A malformed or refused answer must not look like a network failure, because the
        // manager's sign-in polling repeats network failures and would go on polling instead of
        // reporting the error.
        EXPECT_FALSE(IsNetwork(st.error()));
    }

    // Only the first MiB of an answer is read.
    std::string huge = R"({"data":{"user_id":"u","display_name":")" + std::string(3 << 20, 'x') + R"("}})";
    // The body is over 3 MiB, so cutting it at 1 MiB ends inside the display_name string. What is
    // left is not valid JSON and fails exactly like the "cut body" case.
    svc.ReplyOnce("GET", "/api/v1/auth/me", Canned{200, huge});
    auto big = c.GetProfile(bg, "tok");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "unexpected response (status 200)");
}

TEST(AccountClient, HeadersRetryAfter401AndProfile) {
    FakeService svc;
    Client c = Client::NewClient(svc.url() + "/");
    // The surrounding blanks must go and the second colon must stay: the header expected further
    // down encodes "tester:pa:ss", so the password part is "pa:ss".
    c.SiteAccessBasic = "  tester:pa:ss ";
    int asked = 0;
    c.OnUnauthorized = [&](const Context&) -> Result<std::string> {
        ++asked;
        return std::string("fresh");
    };
    // The first request meets this single 401 and the retry meets the standing 200 below, which
    // gives one call of the hook and two recorded requests.
    svc.ReplyOnce("GET", "/api/v1/auth/me", 401, R"({"error":{"code":"TOKEN_EXPIRED","message":"expired"}})");
    svc.Reply("GET", "/api/v1/auth/me", 200,
              R"({"data":{"user_id":"u1","email":"a@b.c","avatar_url":"/avatars/u1.png","portal_url":"https://p"}})");
    auto p = c.GetProfile(bg, "stale");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(asked, 1);
    // A path starting with one "/" is completed with the base URL. The last case of this test
    // shows that "//cdn/a.png", which names a host, is left as it is.
    EXPECT_EQ(p->AvatarURL, svc.url() + "/avatars/u1.png");
    auto seen = svc.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Header("Authorization"), "Bearer stale");
    EXPECT_EQ(seen[1].Header("Authorization"), "Bearer fresh");
    EXPECT_EQ(seen[1].Header("Accept"), "application/json");

    // Never more than one retry; an empty fresh token gives the first answer's error.
    svc.ClearRequests();
    // With a standing 401 the retry fails as well. A count of exactly two requests proves that the
    // second 401 does not ask for yet another token.
    svc.Reply("GET", "/api/v1/auth/me", 401, R"({"error":{"code":"TOKEN_EXPIRED","message":"expired"}})");
    auto twice = c.GetProfile(bg, "stale");
    EXPECT_EQ(svc.Count(), 2u);
    EXPECT_EQ(AsAPI(twice.error())->Status, 401);
    c.OnUnauthorized = [](const Context&) -> Result<std::string> { return std::string(); };
    EXPECT_EQ(c.GetProfile(bg, "stale").error().message, "TOKEN_EXPIRED: expired");
    // When the hook itself fails, its error replaces the service's 401, so the caller learns why
    // no fresh token could be had.
    c.OnUnauthorized = [](const Context&) -> Result<std::string> { return fail("not logged in"); };
    EXPECT_EQ(c.GetProfile(bg, "stale").error().message, "not logged in");

    // A refresh carries no token: no retry, Basic access instead, the service's error.
    svc.ClearRequests();
    // The hook set just above still fails with "not logged in". Getting REFRESH_INVALID instead
    // proves that it was not asked, which matters because the manager's hook refreshes and would
    // otherwise call itself.
    svc.Reply("POST", "/api/v1/auth/refresh", 401, R"({"error":{"code":"REFRESH_INVALID","message":"gone"}})");
    auto r = c.refreshSession(bg, "rt-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(AsAPI(r.error())->Code, "REFRESH_INVALID");
    EXPECT_EQ(AsAPI(r.error())->Status, 401);
    seen = svc.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Authorization"), "Basic " + Base64Encode("tester:pa:ss"));
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"refresh_token":"rt-1"})");

    // A pair without a colon is no usable Basic credential, so the request goes out with no
    // Authorization header instead of a malformed one.
    c.SiteAccessBasic = "no-colon";
    svc.ClearRequests();
    svc.Reply("POST", "/api/v1/auth/desktop/flows", 200, R"({"data":{"flow_id":"f/1 x","login_url":"https://l","expires_in":600}})");
    auto flow = c.StartDesktopFlow(bg, "todo-desktop");
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->FlowID, "f/1 x");
    EXPECT_EQ(svc.Requests()[0].Header("Authorization"), "");
    EXPECT_EQ(svc.Requests()[0].body, R"({"client":"todo-desktop"})");
    svc.Reply("GET", "/api/v1/auth/desktop/flows/f/1 x", 200, R"({"data":{"status":"pending"}})");
    EXPECT_EQ(c.DesktopFlowStatus(bg, "f/1 x")->Status, "pending");
    // The slash and the blank of the flow id are escaped, so the id stays one path segment. The
    // reply above is registered under the unescaped path, which is how the fake service matches
    // it.
    EXPECT_EQ(svc.Requests().back().target, "/api/v1/auth/desktop/flows/f%2F1%20x");

    DeviceInfo d = localDeviceInfo();
    d.InstallationID = std::string(32, 'a');
    svc.Reply("POST", "/api/v1/auth/desktop/ticket-exchange", 200,
              R"({"data":{"access_token":"at","access_token_expires_in":900,"refresh_token":"rt","device_id":"d","email":"a@b.c"}})");
    auto t = c.ExchangeTicket(bg, "f1", "tk", "host", &d);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->AccessTokenExpiresIn, 900);
    auto sent = json::Parse(svc.Requests().back().body);
    EXPECT_EQ((*sent)["device"]["installation_id"], std::string(32, 'a'));
    EXPECT_EQ((*sent)["device"]["device_type"], "computer");

    // A profile without a user id is refused even though the envelope is fine, since the account's
    // data scope is derived from that id.
    svc.Reply("GET", "/api/v1/auth/me", 200, R"({"data":{"user_id":"","email":"a@b.c"}})");
    EXPECT_EQ(c.GetProfile(bg, "tok").error().message, "PROFILE_INVALID: 账号信息暂不可用，请重试");
    svc.Reply("GET", "/api/v1/auth/me", 200, R"({"data":{"user_id":"u","avatar_url":"//cdn/a.png"}})");
    EXPECT_EQ(c.GetProfile(bg, "tok")->AvatarURL, "//cdn/a.png");
}

TEST(AccountClient, TransportFailuresAndConfiguration) {
    FakeService svc;
    // Following this redirect would send the request on to another host. The refusal is reported
    // as a network failure whose cause keeps the precise reason.
    svc.Reply("GET", "/api/v1/auth/me", Canned{302, "", "text/plain", {{"Location", "https://elsewhere/"}}});
    Client c = Client::NewClient(svc.url());
    auto redirected = c.GetProfile(bg, "tok");
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().message, "连接 KYV 账号服务：网络连接失败，请检查网络后重试");
    const auto* f = network::AsFailure(redirected.error());
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->Cause.message.find("account redirect rejected"), std::string::npos) << f->Cause.message;
    EXPECT_TRUE(IsNetwork(redirected.error()));

    Client down = Client::NewClient("http://127.0.0.1:" + std::to_string(kyv::testing::ClosedPort()));
    EXPECT_EQ(down.refreshSession(bg, "rt").error().message, "登录续期：网络连接失败，请检查网络后重试");

    // The status line already says 500, yet the body breaks off during reading. The read failure
    // wins, so the caller sees a network error and not the status.
    kyv::testing::RawServer cut(kyv::testing::RawServer::CutBody(500, R"({"data":{)"));
    Client partial = Client::NewClient(cut.url());
    EXPECT_EQ(partial.GetProfile(bg, "tok").error().message, "连接 KYV 账号服务读取响应：网络连接失败，请检查网络后重试");

    Client misconfigured = Client::NewClient(svc.url());
    // A configuration error is returned before anything is sent, as the request count of zero at
    // the end confirms. An empty base URL is stopped in the same way with an error of its own.
    misconfigured.ConfigError = APIError("ACCOUNT_ENDPOINT_INVALID", "HTTPS is required");
    svc.ClearRequests();
    EXPECT_EQ(misconfigured.GetProfile(bg, "t").error().message, "ACCOUNT_ENDPOINT_INVALID: HTTPS is required");
    EXPECT_EQ(Client::NewClient("").GetProfile(bg, "t").error().message,
              "SANDBOX_NOT_CONFIGURED: configure a sandbox account API");
    EXPECT_EQ(svc.Count(), 0u);
}

TEST(AccountConfig, BaseURLsAndScopes) {
    const auto& id = release::Build();
    struct Case {
        std::string env, override_url, want, error;
    };
    std::string prod = id.api_origin_production;
    // For production an override passes only if it equals the fixed address once blanks and the
    // trailing slash are removed. In the sandbox plain http is accepted for loopback hosts alone,
    // and a path, user info or query is refused.
    std::vector<Case> cases = {
        {"production", "", prod, ""},
        {"production", " " + prod + "/ ", prod, ""},
        {"production", "https://other.example", "", "PAYMENT_ENVIRONMENT_MISMATCH: production endpoint is fixed by the release"},
        {"sandbox", "", id.api_origin_sandbox, ""},
        {"sandbox", "http://localhost:8080/", "http://localhost:8080", ""},
        {"sandbox", "http://127.0.0.1:9", "http://127.0.0.1:9", ""},
        {"sandbox", "http://[::1]:9", "http://[::1]:9", ""},
        {"sandbox", "http://test.example:8080", "", "ACCOUNT_ENDPOINT_INVALID: HTTPS is required"},
        {"sandbox", "http://localhost:8080/api", "", "ACCOUNT_ENDPOINT_INVALID: invalid account endpoint"},
        {"sandbox", "https://u:p@test.example", "", "ACCOUNT_ENDPOINT_INVALID: invalid account endpoint"},
        {"sandbox", "https://test.example/?q=1", "", "ACCOUNT_ENDPOINT_INVALID: invalid account endpoint"},
        {"sandbox", "not a url", "", "ACCOUNT_ENDPOINT_INVALID: invalid account endpoint"},
        {"sandbox", prod, "", "PAYMENT_ENVIRONMENT_MISMATCH: sandbox cannot use the production API"},
        {"staging", "", "", "PAYMENT_ENVIRONMENT_MISMATCH: unsupported build environment"},
    };
    for (const auto& cs : cases) {
        auto r = EnvironmentBaseURL(cs.env, cs.override_url);
        if (cs.error.empty()) {
            ASSERT_TRUE(r) << cs.override_url << ": " << r.error().message;
            EXPECT_EQ(*r, cs.want);
        } else {
            ASSERT_FALSE(r) << cs.override_url;
            EXPECT_EQ(r.error().message, cs.error) << cs.override_url;
            EXPECT_EQ(AsAPI(r.error())->Status, 0);
        }
    }
    // These digests are pinned because the scope is part of the key under which the installation
    // id is stored: a different result would make a device look new. The stable channel adds no
    // suffix, while beta does.
    EXPECT_EQ(storageScope("production", "https://account.kyv-todo.app//", "stable"), "production.4a7ba815010439ea");
    EXPECT_EQ(storageScope("sandbox", "http://127.0.0.1:8080", "beta"), "sandbox.d30a576c03187167.beta");
    EXPECT_EQ(PathEscape("a b/c?d#e%f~g@h"), "a%20b%2Fc%3Fd%23e%25f~g@h");
}

using account::testing::MemKV;

TEST(AccountDevice, InstallationIdentity) {
    kyv::Mutex manager_mu;
    MemKV kv;
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    // Eight threads race to create the first id. The manager's lock is held across read and write,
    // so one thread writes and the other seven read its value, giving a single write and one
    // distinct id.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { ids[i] = installationInfo(manager_mu, &kv, "production.0011")->InstallationID; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(kv.writes, 1);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(ids[0].size(), 32u);
    EXPECT_EQ(kv.rows.begin()->first, "account.installation-id.production.0011");
    auto again = installationInfo(manager_mu, &kv, "production.0011");
    EXPECT_EQ(again->InstallationID, ids[0]);
    EXPECT_EQ(again->DeviceType, "computer");
    EXPECT_EQ(again->AppVersion, release::Build().version);
    EXPECT_NE(installationInfo(manager_mu, &kv, "sandbox.22")->InstallationID, ids[0]);

    // A stored value of the wrong form is reported as an error. The two cases after it show that
    // an id which could not be written, or has no store to go to, is not handed out either.
    kv.rows["account.installation-id.bad"] = "xyz";
    EXPECT_EQ(installationInfo(manager_mu, &kv, "bad").error().message, "invalid persisted device installation identity");
    kv.fail_writes = true;
    EXPECT_EQ(installationInfo(manager_mu, &kv, "new").error().message, "device identity storage: disk full");
    EXPECT_EQ(installationInfo(manager_mu, nullptr, "x").error().message, "device identity storage is unavailable");
}

}  // namespace
}  // namespace kyv::todo::pro::account
