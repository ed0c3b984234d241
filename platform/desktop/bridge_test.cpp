#include "platform/desktop/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <httplib.h>

#include "common/crypto.h"
#include "platform/desktop/headless.h"

namespace kyv::embed {
const std::vector<File>& desktop_test_web_files();
}

namespace kyv::platform::desktop {
namespace {

namespace fs = std::filesystem;

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto add = [](const Args& a) -> Result<Json> {
            auto x = a.Int(0);
            KYV_TRY(x);
            auto y = a.Int(1);
            KYV_TRY(y);
            return Json(*x + *y);
        };
        auto fails = [](const Args&) -> Result<Json> { return fail("TASK_CHANGED: task changed"); };
        auto list = [](const Args& a) -> Result<Json> { return Json{{"args", a.size()}, {"items", {"a", "b"}}}; };
        ASSERT_TRUE(app_.Bind({"taskdeck/test.Svc", {{"Add", add}, {"Fail", fails}, {"List", list}}, nullptr}));
    }
    void StartBridge(BridgeOptions o = {}) {
        o.files = embed::desktop_test_web_files();
        bridge_ = std::make_unique<Bridge>(app_, std::move(o));
        auto url = bridge_->Start();
        ASSERT_TRUE(url) << url.error().message;
        url_ = *url;
        cli_ = std::make_unique<httplib::Client>("127.0.0.1", bridge_->port());
    }
    httplib::Headers Auth() const {
        return {{"Cookie", "other=1; " + SessionCookieName(bridge_->port()) + "=" + bridge_->secret()}, {"Origin", bridge_->origin()}};
    }
    httplib::Result Call(const std::string& body) {
        return cli_->Post("/_kyv/call", Auth(), body, "application/json");
    }

    Application app_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<httplib::Client> cli_;
    std::string url_;
};

TEST_F(BridgeTest, StartURLTradesTokenForCookie) {
    StartBridge();
    std::string prefix = "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/?token=";
    ASSERT_EQ(url_.substr(0, prefix.size()), prefix);
    EXPECT_EQ(bridge_->secret().size(), 64u);
    EXPECT_EQ(url_.substr(prefix.size()), bridge_->secret());

    auto r = cli_->Get(("/?token=" + bridge_->secret()).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    EXPECT_EQ(r->get_header_value("Set-Cookie"),
              SessionCookieName(bridge_->port()) + "=" + bridge_->secret() + "; HttpOnly; SameSite=Strict; Path=/");

    auto page = cli_->Get("/", {{"Cookie", SessionCookieName(bridge_->port()) + "=" + bridge_->secret()}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<div id=\"app\">"), std::string::npos);
}

TEST_F(BridgeTest, CallsByNameAndByID) {
    StartBridge();
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    uint32_t add_id = MethodID("taskdeck/test.Svc.Add");
    std::vector<Case> cases = {
        {R"({"name":"taskdeck/test.Svc.Add","args":[2,3]})", 200, R"({"result":5})"},
        {R"({"id":)" + std::to_string(add_id) + R"(,"args":[40,2]})", 200, R"({"result":42})"},
        {R"({"name":"taskdeck/test.Svc.List"})", 200, R"({"result":{"args":0,"items":["a","b"]}})"},
        {R"({"name":"taskdeck/test.Svc.Fail","args":[]})", 200, R"({"error":"TASK_CHANGED: task changed"})"},
        {R"({"name":"taskdeck/test.Svc.Add","args":["x"]})", 200, R"({"error":"argument 0: expected integer"})"},
        {R"({"name":"taskdeck/test.Svc.Nope","args":[]})", 404, R"({"error":"unknown method"})"},
        {R"({"id":1,"args":[]})", 404, R"({"error":"unknown method"})"},
        {R"({"name":"taskdeck/test.Svc.Add","args":{}})", 400, R"({"error":"\"args\" must be an array"})"},
        {R"({"args":[]})", 400, R"({"error":"exactly one of \"name\" and \"id\" is required"})"},
        {R"({"id":-1})", 400, R"({"error":"\"id\" must be a 32-bit unsigned integer"})"},
        {R"({"id":4294967296})", 400, R"({"error":"\"id\" must be a 32-bit unsigned integer"})"},
        {R"([1])", 400, R"({"error":"body must be a JSON object"})"},
    };
    for (const auto& c : cases) {
        auto r = Call(c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, c.status) << c.body;
        EXPECT_EQ(r->body, c.answer) << c.body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    }
    auto bad = Call("{\"name\":");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body.rfind(R"({"error":"invalid JSON: )", 0), 0u) << bad->body;
}

TEST_F(BridgeTest, RefusesRequestsWithoutSecretHostOrOrigin) {
    StartBridge();
    std::string good_cookie = SessionCookieName(bridge_->port()) + "=" + bridge_->secret();
    std::string host = "127.0.0.1:" + std::to_string(bridge_->port());
    std::string body = R"({"name":"taskdeck/test.Svc.Add","args":[1,1]})";
    struct Case {
        std::string what;
        std::string method;
        httplib::Headers headers;
    };
    std::vector<Case> cases = {
        {"no secret", "GET", {}},
        {"wrong secret", "GET", {{"Cookie", SessionCookieName(bridge_->port()) + "=" + std::string(64, '0')}}},
        {"wrong token", "GET", {}},
        {"wrong host", "GET", {{"Cookie", good_cookie}, {"Host", "localhost:" + std::to_string(bridge_->port())}}},
        {"rebinding host", "GET", {{"Cookie", good_cookie}, {"Host", "evil.example:80"}}},
        {"call without secret", "POST", {{"Origin", bridge_->origin()}}},
        {"call from foreign origin", "POST", {{"Cookie", good_cookie}, {"Origin", "http://evil.example"}}},
        {"call without origin", "POST", {{"Cookie", good_cookie}}},
        {"call with token only", "POST", {{"Origin", bridge_->origin()}}},
        // A page on another local port shares the cookie (cookies ignore ports).
        {"page of another port", "GET", {{"Cookie", good_cookie}, {"Origin", "http://127.0.0.1:8080"}}},
        {"same-site fetch", "GET", {{"Cookie", good_cookie}, {"Sec-Fetch-Site", "same-site"}}},
        {"cross-site fetch", "GET", {{"Cookie", good_cookie}, {"Sec-Fetch-Site", "cross-site"}}},
        {"same-site call", "POST", {{"Cookie", good_cookie}, {"Origin", bridge_->origin()}, {"Sec-Fetch-Site", "same-site"}}},
    };
    for (const auto& c : cases) {
        std::string path = c.method == "GET"
                               ? (c.what == "wrong token" ? "/?token=" + std::string(64, 'a') : "/")
                               : (c.what == "call with token only" ? "/_kyv/call?token=" + bridge_->secret() : "/_kyv/call");
        auto r = c.method == "GET" ? cli_->Get(path.c_str(), c.headers)
                                   : cli_->Post(path.c_str(), c.headers, body, "application/json");
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, 403) << c.what;
        EXPECT_EQ(r->body, "forbidden") << c.what;
        for (const auto& [k, v] : r->headers) EXPECT_EQ(k.rfind("Access-Control-", 0), std::string::npos) << c.what;
    }
    // The events stream is guarded too, also against another local page holding the cookie.
    for (const httplib::Headers& h : {httplib::Headers{}, httplib::Headers{{"Cookie", good_cookie}, {"Origin", "null"}},
                                      httplib::Headers{{"Cookie", good_cookie}, {"Sec-Fetch-Site", "same-site"}}}) {
        auto ev = cli_->Get("/_kyv/events", h);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->status, 403);
    }
    // The page's own requests pass, and no other origin may embed the answers.
    for (const char* site : {"same-origin", "none"}) {
        auto page = cli_->Get("/", {{"Cookie", good_cookie}, {"Sec-Fetch-Site", site}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200) << site;
        EXPECT_EQ(page->get_header_value("Cross-Origin-Resource-Policy"), "same-origin");
    }
    (void)host;
}

TEST_F(BridgeTest, ServesEmbeddedTreeForTheRouter) {
    StartBridge();
    httplib::Headers auth = {{"Cookie", SessionCookieName(bridge_->port()) + "=" + bridge_->secret()}};
    struct Case {
        std::string path;
        int status;
        std::string type;
        std::string body_part;
    };
    std::vector<Case> cases = {
        {"/", 200, "text/html; charset=utf-8", "<div id=\"app\">"},
        {"/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log"},
        {"/settings/account", 200, "text/html; charset=utf-8", "<div id=\"app\">"},
        {"/assets/missing.js", 404, "", "404 page not found"},
    };
    for (const auto& c : cases) {
        auto r = cli_->Get(c.path.c_str(), auth);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        if (!c.type.empty()) {
            EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
        }
        EXPECT_NE(r->body.find(c.body_part), std::string::npos) << c.path;
    }
}

TEST_F(BridgeTest, MiddlewareAndFileServing) {
    fs::path dir = fs::temp_directory_path() / ("kyv-bridge-" + RandomHex(8));
    fs::create_directories(dir);
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x');
    std::ofstream(dir / "pic", std::ios::binary) << png;
    BridgeOptions o;
    o.middleware = [dir](const AssetRequest& req) -> std::optional<AssetResponse> {
        if (req.path != "/file/pic") return std::nullopt;
        return ServeFile((dir / "pic").string(), req);
    };
    StartBridge(std::move(o));
    httplib::Headers auth = {{"Cookie", SessionCookieName(bridge_->port()) + "=" + bridge_->secret()}};
    auto r = cli_->Get("/file/pic", auth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");  // sniffed: no extension
    EXPECT_EQ(r->body, png);
    std::string modified = r->get_header_value("Last-Modified");
    ASSERT_FALSE(modified.empty());

    auto h = auth;
    h.emplace("Range", "bytes=0-7");
    auto part = cli_->Get("/file/pic", h);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, png.substr(0, 8));

    auto c = auth;
    c.emplace("If-Modified-Since", modified);
    auto cond = cli_->Get("/file/pic", c);
    ASSERT_TRUE(cond);
    EXPECT_EQ(cond->status, 304);
    EXPECT_TRUE(cond->body.empty());
    fs::remove_all(dir);
}

TEST_F(BridgeTest, BodySizeIsBounded) {
    BridgeOptions o;
    o.max_body = 1024;
    StartBridge(std::move(o));
    auto r = Call(R"({"name":"taskdeck/test.Svc.List","args":[")" + std::string(2000, 'x') + "\"]}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);

    // A chunked body states no length, so it would slip past the limit: refused unread.
    std::size_t sent = 0;
    auto chunked = cli_->Post(
        "/_kyv/call", Auth(),
        [&sent](std::size_t, httplib::DataSink& sink) {
            std::string part = sent == 0 ? R"({"name":"taskdeck/test.Svc.List","args":[")" : std::string(1000, 'x');
            if (sent >= 4000) {
                sink.write("\"]}", 3);
                sink.done();
                return true;
            }
            sent += part.size();
            return sink.write(part.data(), part.size());
        },
        "application/json");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 411);
}

TEST_F(BridgeTest, EventsReachSubscribers) {
    StartBridge();
    std::promise<std::string> got;
    httplib::Client sse("127.0.0.1", bridge_->port());
    sse.set_read_timeout(10, 0);
    std::thread reader([&] {
        std::string buf;
        bool done = false;
        sse.Get("/_kyv/events", {{"Cookie", SessionCookieName(bridge_->port()) + "=" + bridge_->secret()}},
                [&](const char* data, size_t n) {
                    buf.append(data, n);
                    if (buf.find("\n\n") != std::string::npos && buf.find("todo:tick") != std::string::npos) {
                        got.set_value(buf);
                        done = true;
                        return false;
                    }
                    return true;
                });
        if (!done) got.set_value(buf);
    });
    // Emit until the subscriber is attached and receives one.
    auto f = got.get_future();
    for (int i = 0; i < 200 && f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i)
        app_.Emit("todo:tick", Json{{"uuids", {"u1"}}});
    std::string text = f.get();
    reader.join();
    EXPECT_EQ(text.substr(0, text.find("\n\n") + 2),
              "data: {\"name\":\"todo:tick\",\"data\":{\"uuids\":[\"u1\"]}}\n\n");
}

TEST_F(BridgeTest, EventsWithoutDataAndPings) {
    BridgeOptions o;
    o.ping_interval = std::chrono::seconds(1);
    StartBridge(std::move(o));
    httplib::Client sse("127.0.0.1", bridge_->port());
    std::string buf;
    std::atomic<bool> attached{false};
    std::thread reader([&] {
        sse.Get("/_kyv/events", {{"Cookie", SessionCookieName(bridge_->port()) + "=" + bridge_->secret()}}, [&](const char* d, size_t n) {
            buf.append(d, n);
            attached = true;
            return buf.find(": ping\n\n") == std::string::npos || buf.find("todo:login-return") == std::string::npos;
        });
    });
    // The first ping shows the stream is attached; then an event without data.
    for (int i = 0; i < 300 && !attached; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app_.Emit("todo:login-return");
    reader.join();
    EXPECT_NE(buf.find("data: {\"name\":\"todo:login-return\",\"data\":null}\n\n"), std::string::npos) << buf;
    EXPECT_NE(buf.find(": ping\n\n"), std::string::npos);
}

TEST(BridgePort, BusyPortFallsBackAndChannelsHaveDefaults) {
    Application app;
    Bridge first(app, {});
    ASSERT_TRUE(first.Start());
    BridgeOptions o;
    o.port = first.port();
    Bridge second(app, o);
    ASSERT_TRUE(second.Start());
    EXPECT_NE(second.port(), first.port());
    o.fallback_when_busy = false;
    Bridge third(app, o);
    EXPECT_FALSE(third.Start());

    unsetenv("KYV_UI_PORT");
    EXPECT_EQ(*DefaultPort("stable"), 47311);
    EXPECT_EQ(*DefaultPort("beta"), 47312);
    EXPECT_EQ(*DefaultPort("dev"), 47313);
    setenv("KYV_UI_PORT", "0", 1);
    EXPECT_EQ(*DefaultPort("stable"), 0);
    setenv("KYV_UI_PORT", "80x", 1);
    EXPECT_FALSE(DefaultPort("stable"));
    unsetenv("KYV_UI_PORT");
}

TEST(Headless, PrintsURLAndWritesPrivateFile) {
    fs::path dir = fs::temp_directory_path() / ("kyv-headless-" + RandomHex(8));
    fs::create_directories(dir);
    std::string file = (dir / "ui-url").string();
    char* out_buf = nullptr;
    size_t out_len = 0;
    std::FILE* out = open_memstream(&out_buf, &out_len);
    HeadlessFrontend fe(file, out);
    std::thread t([&] { EXPECT_TRUE(fe.Run("http://127.0.0.1:1/?token=x")); });
    for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "http://127.0.0.1:1/?token=x");
    fe.Quit();
    t.join();
    std::fclose(out);
    EXPECT_EQ(std::string(out_buf, out_len), "KYV_UI_URL=http://127.0.0.1:1/?token=x\n");
    free(out_buf);
    EXPECT_FALSE(fs::exists(file));  // removed on quit
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kyv::platform::desktop
