#include "todo/pro/network/network.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <sys/socket.h>

#include "testing/fake_proxy.h"
#include "testing/fake_service.h"
#include "testing/raw_server.h"
#include "testing/tls_fake.h"

namespace kyv::todo::pro::network {
namespace {

using namespace std::chrono_literals;

const std::string kLong(kProxyInvalidText);

TEST(NetworkConfig, ProxyAddressTable) {
    struct Case {
        bool enabled;
        std::string url;
        std::string want;  // "" for accepted
    };
    std::vector<Case> cases = {
        {false, "", ""},
        {false, "   ", ""},
        {true, "", std::string(kProxyMissingText)},
        {true, " \t", std::string(kProxyMissingText)},
        {true, "http://127.0.0.1:7890/", ""},
        {true, "http://127.0.0.1:7890", ""},
        {true, "  https://proxy.example  ", ""},
        {true, "HTTP://PROXY.EXAMPLE:8080", ""},
        {true, "http://[::1]:3128", ""},
        {true, "socks5://127.0.0.1:1080", kLong},
        {true, "http://user:pass@127.0.0.1:7890", kLong},
        {true, "http://@127.0.0.1:7890", kLong},
        {true, "http://127.0.0.1:7890/path", kLong},
        {true, "http://127.0.0.1:7890//", kLong},
        {true, "http://127.0.0.1:7890/?a=1", kLong},
        {true, "http://127.0.0.1:7890?", kLong},
        {true, "http://127.0.0.1:7890#frag", kLong},
        {true, "http://:7890", kLong},
        {true, "http:127.0.0.1", kLong},
        {true, "127.0.0.1:7890", kLong},
        {true, "ftp://127.0.0.1", kLong},
        {true, "http://bad host", kLong},
        {true, "http://host\x01name", kLong},
        {true, std::string("http://127.0.0.1:7890\0.evil.example", 35), kLong},
        // Validated even when the proxy is off.
        {false, "socks5://127.0.0.1:1080", kLong},
        {false, "http://127.0.0.1:7890", ""},
    };
    for (const auto& c : cases) {
        auto st = Validate(Config{c.enabled, c.url});
        if (c.want.empty()) {
            EXPECT_TRUE(st) << c.url << ": " << st.error().message;
        } else {
            ASSERT_FALSE(st) << c.url;
            EXPECT_EQ(st.error().message, c.want) << c.url;
        }
    }
}

TEST(NetworkConfig, JsonForm) {
    Config c{true, "http://127.0.0.1:1"};
    EXPECT_EQ(json::Write(c.ToJson()), R"({"proxyEnabled":true,"proxyUrl":"http://127.0.0.1:1"})");
    auto back = Config::FromJson(c.ToJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
    EXPECT_FALSE(Config::FromJson(Json{{"proxyEnabled", "yes"}}));
    EXPECT_FALSE(Config::FromJson(Json::array()));
}

TEST(NetworkFailure, TextsWrapAndOperations) {
    Failure f;
    f.Operation = "连接服务";
    f.Kind = "timeout";
    EXPECT_EQ(f.Text(), "连接服务：连接超时，请检查网络后重试");
    f.Proxy = true;
    f.Kind = "connection";
    Error through_proxy = f.ToError();
    EXPECT_TRUE(IsNetwork(through_proxy));
    Error wrapped = Wrap(wrap("outer", through_proxy), "连接 KYV 账号服务");
    EXPECT_EQ(wrapped.message, "连接 KYV 账号服务：网络连接失败，请检查代理地址及代理服务后重试");
    ASSERT_NE(AsFailure(wrapped), nullptr);
    EXPECT_TRUE(AsFailure(wrapped)->Proxy);

    Error plain = Wrap(Error("boom"), "登录续期");
    EXPECT_EQ(plain.message, "登录续期：网络连接失败，请检查网络后重试");
    EXPECT_EQ(AsFailure(plain)->Cause.message, "boom");
    EXPECT_EQ(Wrap(Error(kContextCanceled, kContextCanceled), "x").message, "x：请求已取消，请检查网络后重试");
    EXPECT_EQ(AsFailure(Wrap(Error("remote error: tls: bad certificate"), "x"))->Kind, "tls");
    EXPECT_EQ(AsFailure(Wrap(Error("x509: certificate signed by unknown authority"), "x"))->Kind, "tls");
    EXPECT_FALSE(IsNetwork(Error("other")));
    EXPECT_EQ(KindText("read"), "响应读取失败");
    EXPECT_EQ(KindText("else"), "");

    struct Op {
        std::string path, want;
    };
    for (const auto& o : std::vector<Op>{{"/api/v1/auth/refresh", "login_refresh"},
                                         {"/api/v1/auth/refresh/", "account_service"},
                                         {"/api/v1/products/managed/v1/chat/completions", "model"},
                                         {"/v1/responses", "model"},
                                         {"/v1/messages", "model"},
                                         {"/api/v1/products/todo/sync/pull", "cloud_sync"},
                                         {"/api/v1/products/managed/models", "model_catalogue"},
                                         {"/api/v1/auth/me", "account_service"}})
        EXPECT_EQ(requestOperation(o.path), o.want) << o.path;
    EXPECT_EQ(DiagnosticLine({"model", "tcp", "connection", true, 12, 0}),
              "Zido HTTP failure operation=model stage=tcp kind=connection proxy=true elapsed_ms=12 status=0");
}

// A transport whose settings a test switches, with every report kept.
struct Rig {
    std::mutex mu;
    Config cfg;
    std::vector<Diagnostic> reports;
    std::shared_ptr<Transport> t = std::make_shared<Transport>(
        [this]() -> Result<Config> {
            std::lock_guard lk(mu);
            return cfg;
        },
        [this](const Diagnostic& d) {
            std::lock_guard lk(mu);
            reports.push_back(d);
        });
    void SetProxy(bool on, std::string url) {
        std::lock_guard lk(mu);
        cfg = Config{on, std::move(url)};
    }
    std::vector<Diagnostic> Reports() {
        std::lock_guard lk(mu);
        return reports;
    }
    Result<std::string> Get(const std::string& url, Context ctx = Context::Background()) {
        Request r;
        r.URL = url;
        r.Ctx = ctx;
        auto res = t->RoundTrip(r);
        if (!res) return fail(res.error());
        return res->body->ReadAll(1 << 20);
    }
};

TEST(Transport, RequestsAnswersAndReports) {
    testing::FakeService svc;
    svc.Reply("POST", "/api/v1/echo", 201, R"({"data":"ok"})");
    Rig rig;
    Request r;
    r.Method = "POST";
    r.URL = svc.url() + "/api/v1/echo?x=1";
    r.Set("Content-Type", "application/json");
    r.Set("X-Custom", "v");
    r.Body = R"({"a":1})";
    auto res = rig.t->RoundTrip(r);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->Status, 201);
    EXPECT_EQ(res->Get("content-type"), "application/json");
    EXPECT_EQ(*res->body->ReadAll(100), R"({"data":"ok"})");
    auto seen = svc.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    EXPECT_EQ(seen[0].query, "x=1");
    EXPECT_EQ(seen[0].Header("X-Custom"), "v");
    EXPECT_EQ(seen[0].Header("Accept"), "");  // nothing the caller did not ask for
    EXPECT_TRUE(rig.Reports().empty());

    // An error status is an answer, reported at the response stage.
    auto missing = rig.Get(svc.url() + "/api/v1/products/managed/models");
    ASSERT_TRUE(missing);
    auto reports = rig.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Operation, "model_catalogue");
    EXPECT_EQ(reports[0].Stage, "response");
    EXPECT_EQ(reports[0].Kind, "http_status");
    EXPECT_EQ(reports[0].Status, 404);
    EXPECT_FALSE(reports[0].Proxy);

    // Bad settings fail before anything is sent, unreported.
    rig.SetProxy(false, "socks5://127.0.0.1:1");
    auto refused = rig.Get(svc.url() + "/api/v1/echo");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kLong);
    EXPECT_FALSE(IsNetwork(refused.error()));
    EXPECT_EQ(svc.Count(), 2u);
    EXPECT_EQ(rig.Reports().size(), 1u);
}

TEST(Transport, ProxySwitchAndEnvironmentIgnored) {
    testing::FakeService svc;
    svc.Reply("GET", "/x", 200, "plain");
    testing::TlsFake tls;
    tls.service().Reply("GET", "/secure", 200, "secure");
    testing::FakeProxy proxy, env_proxy;
    // Proxies named by the environment must never apply, nor its exceptions.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(v, env_proxy.url().c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);

    Rig rig;
    rig.t->SetCAFile(tls.ca_file());
    ASSERT_EQ(*rig.Get(svc.url() + "/x"), "plain");
    ASSERT_EQ(*rig.Get(tls.url() + "/secure"), "secure");
    EXPECT_TRUE(proxy.Log().empty());

    // A request already running keeps its route when the settings change under it.
    std::promise<void> release;
    auto released = release.get_future().share();
    testing::RawServer slow([released](int fd, const std::string&) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        released.wait();
        ::send(fd, "done", 4, MSG_NOSIGNAL);
    });
    Request first;
    first.URL = slow.url() + "/slow";
    auto running = rig.t->RoundTrip(first);
    ASSERT_TRUE(running) << running.error().message;

    rig.SetProxy(true, " " + proxy.url() + "/ ");
    EXPECT_EQ(*rig.Get(svc.url() + "/x?q=1"), "plain");
    EXPECT_EQ(*rig.Get(tls.url() + "/secure"), "secure");
    release.set_value();
    EXPECT_EQ(*running->body->ReadAll(100), "done");
    auto log = proxy.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, svc.url() + "/x?q=1");
    EXPECT_EQ(log[1].method, "CONNECT");
    EXPECT_EQ(log[1].target, "127.0.0.1:" + std::to_string(tls.port()));
    EXPECT_EQ(slow.Connections(), 1);
    EXPECT_EQ(rig.t->Builds(), 2u);

    // Back off: direct again.
    rig.SetProxy(false, proxy.url());
    EXPECT_EQ(*rig.Get(svc.url() + "/x"), "plain");
    EXPECT_EQ(proxy.Log().size(), 2u);
    EXPECT_TRUE(env_proxy.Log().empty());
    EXPECT_EQ(svc.Count(), 3u);
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
        unsetenv(v);
}

TEST(Transport, FailureClassesFromRealSockets) {
    testing::RawServer hang(testing::RawServer::Hang);
    testing::RawServer reset(testing::RawServer::Reset);
    testing::TlsFake tls;
    testing::FakeProxy proxy;
    const std::string closed = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
    struct Case {
        std::string name;
        std::string url;
        std::string proxy;   // proxy address, "" for none
        std::string kind, stage;
        std::function<Context()> ctx = [] { return Context::Background(); };
        std::function<void(const Context&)> during = nullptr;
    };
    auto short_deadline = [] { return Context::WithTimeout(Context::Background(), 200ms); };
    std::vector<Case> cases = {
        {"closed port", closed + "/api/v1/auth/me?token=secret", "", "connection", "tcp"},
        {"reset", reset.url() + "/api/v1/products/todo/sync/pull", "", "connection", "response"},
        {"deadline", hang.url() + "/v1/chat/completions", "", "timeout", "response", short_deadline},
        {"cancel", hang.url() + "/x", "", "cancelled", "response",
         [] { return Context::WithCancel(Context::Background()); },
         [&hang](const Context& c) {
             hang.WaitForRequests(2);
             c.cancel();
         }},
        {"dns", "http://kyv-nowhere.invalid/x", "", "dns", "dns"},
        {"untrusted certificate", tls.url() + "/x", "", "tls", "tls"},
        {"proxy refuses", "http://127.0.0.1:1/x", closed, "connection", "tcp"},
        {"dead origin through proxy", "https://127.0.0.1:1/x", proxy.url(), "connection", "tcp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (!c.proxy.empty()) rig.SetProxy(true, c.proxy);
        Context ctx = c.ctx();
        std::thread side;
        if (c.during) side = std::thread([&] { c.during(ctx); });
        auto r = rig.Get(c.url, ctx);
        if (side.joinable()) side.join();
        ASSERT_FALSE(r);
        const Failure* f = AsFailure(r.error());
        ASSERT_NE(f, nullptr) << r.error().message;
        EXPECT_EQ(f->Kind, c.kind) << f->Cause.message;
        EXPECT_EQ(f->Operation, "连接服务");
        EXPECT_EQ(f->Proxy, !c.proxy.empty());
        EXPECT_EQ(r.error().message, "连接服务：" + std::string(KindText(c.kind)) + "，" +
                                         (c.proxy.empty() ? "请检查网络后重试" : "请检查代理地址及代理服务后重试"));
        EXPECT_EQ(f->Cause.message.find("secret"), std::string::npos) << f->Cause.message;
        EXPECT_EQ(f->Cause.message.find("token"), std::string::npos) << f->Cause.message;
        auto reports = rig.Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].Kind, c.kind);
        EXPECT_EQ(reports[0].Stage, c.stage) << f->Cause.message;
        EXPECT_EQ(reports[0].Status, 0);
    }
    EXPECT_EQ(requestOperation("/api/v1/products/todo/sync/pull"), "cloud_sync");
}

TEST(Transport, BodiesStreamAreBoundedAndMayBreak) {
    std::string big(3 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
    testing::FakeService svc;
    svc.Reply("GET", "/big", testing::Canned{200, big, "application/octet-stream"});
    Rig rig;
    Request r;
    r.URL = svc.url() + "/big";
    auto res = rig.t->RoundTrip(r);
    ASSERT_TRUE(res);
    std::string got;
    char buf[1000];
    for (;;) {
        auto n = res->body->Read(buf, sizeof buf);
        ASSERT_TRUE(n) << n.error().message;
        if (*n == 0) break;
        got.append(buf, *n);
    }
    EXPECT_EQ(got, big);
    auto capped = rig.t->RoundTrip(r);
    ASSERT_TRUE(capped);
    auto head = capped->body->ReadAll(1000);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, big.substr(0, 1000));
    capped->body->Close();
    EXPECT_FALSE(capped->body->Read(buf, 1));

    testing::RawServer cut(testing::RawServer::CutBody(100, R"({"data":)"));
    r.URL = cut.url() + "/cut?k=secret";
    auto partial = rig.t->RoundTrip(r);
    ASSERT_TRUE(partial) << partial.error().message;
    auto body = partial->body->ReadAll(1 << 20);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message.find("secret"), std::string::npos);
    Error classified = Wrap(body.error(), "连接 KYV 账号服务读取响应");
    EXPECT_EQ(classified.message, "连接 KYV 账号服务读取响应：网络连接失败，请检查网络后重试");
    EXPECT_TRUE(rig.Reports().empty());  // body errors never pass through RoundTrip

    // A head that does not end is cut off, not collected.
    std::string pad;
    for (int i = 0; i < 4000; ++i) pad += "X-Pad-" + std::to_string(i) + ": " + std::string(90, 'p') + "\r\n";
    testing::RawServer fat(testing::RawServer::Answer("HTTP/1.1 200 OK\r\n" + pad + "\r\n"));
    r.URL = fat.url() + "/fat";
    auto refused = rig.t->RoundTrip(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(AsFailure(refused.error())->Kind, "connection");
}

TEST(Client, RedirectsRefusedOrReturnedAndTimeLimit) {
    testing::FakeService svc;
    svc.Reply("GET", "/from", testing::Canned{302, "", "text/plain", {{"Location", "/to?secret=1"}}});
    svc.Reply("GET", "/to", 200, "arrived");
    Rig rig;
    Client refusing(rig.t, 20s, RefuseRedirects("KYV service redirects are rejected"));
    Request r;
    r.URL = svc.url() + "/from";
    auto refused = refusing.Do(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Get \"" + svc.url() + "/to\": KYV service redirects are rejected");
    EXPECT_EQ(AsFailure(Wrap(refused.error(), "连接 KYV 账号服务"))->Kind, "connection");
    EXPECT_EQ(svc.Count(), 1u);

    Client plain(rig.t, 20s);
    auto answered = plain.Do(r);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->Status, 302);

    Client following(rig.t, 20s, [](const Request&, const std::vector<std::string>& via) -> Status {
        if (via.size() > 5) return fail("stopped after 5 redirects");
        return ok();
    });
    auto followed = following.Do(r);
    ASSERT_TRUE(followed);
    EXPECT_EQ(*followed->body->ReadAll(100), "arrived");

    testing::RawServer hang(testing::RawServer::Hang);
    Client quick(rig.t, 150ms);
    r.URL = hang.url() + "/slow";
    auto late = quick.Do(r);
    ASSERT_FALSE(late);
    EXPECT_EQ(AsFailure(late.error())->Kind, "timeout");
}

TEST(Transport, ConcurrentFirstRequestsShareOneInnerTransport) {
    testing::FakeService svc;
    svc.Reply("GET", "/n", 200, "n");
    Rig rig;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k)
                if (auto r = rig.Get(svc.url() + "/n"); r && *r == "n") ++good;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 80);
    EXPECT_EQ(rig.t->Builds(), 1u);
    EXPECT_EQ(svc.Count(), 80u);
}

}  // namespace
}  // namespace kyv::todo::pro::network
