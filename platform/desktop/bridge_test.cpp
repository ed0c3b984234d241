#include "platform/desktop/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto.h"
#include "platform/desktop/headless.h"
#include "platform/desktop/testing/raw_client.h"

namespace kyv::embed {
const std::vector<File>& desktop_test_web_files();
}

namespace kyv::platform::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawConn;
using testing::StatusOf;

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
        // A method answering written text: the bridge takes the text form over the tree.
        auto tree = [](const Args&) -> Result<Json> { return Json{{"from", "tree"}}; };
        auto text = [](const Args& a) -> Result<std::string> {
            if (a.size() != 0) return fail("TEXT_FAILED");
            return std::string(R"({"from":"text","n":[1,2]})");
        };
        ASSERT_TRUE(app_.Bind({"taskdeck/test.Svc",
                               {{"Add", add}, {"Fail", fails}, {"List", list}, {"Text", tree, text}},
                               nullptr}));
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
    // Raw request heads, for what an HTTP library would not send.
    std::string Host() const { return fmt::format("Host: 127.0.0.1:{}\r\n", bridge_->port()); }
    std::string Cookie() const {
        return fmt::format("Cookie: {}={}\r\n", SessionCookieName(bridge_->port()), bridge_->secret());
    }
    std::string Page() const { return "GET / HTTP/1.1\r\n" + Host() + Cookie() + "\r\n"; }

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
        {R"({"name":"taskdeck/test.Svc.Text","args":[]})", 200, R"({"result":{"from":"text","n":[1,2]}})"},
        {R"({"name":"taskdeck/test.Svc.Text","args":[1]})", 200, R"({"error":"TEXT_FAILED"})"},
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
    // Whole requests in one write: a refused connection closes, and a later write could fail.
    const std::string cookie = Cookie(), host = Host(), origin = "Origin: " + bridge_->origin() + "\r\n";
    const std::string port = std::to_string(bridge_->port());
    const std::string body = R"({"name":"taskdeck/test.Svc.Add","args":[1,1]})";
    struct Case {
        std::string what;
        std::string method;
        std::string headers;
    };
    std::vector<Case> cases = {
        {"no secret", "GET", host},
        {"wrong secret", "GET", host + "Cookie: " + SessionCookieName(bridge_->port()) + "=" + std::string(64, '0') + "\r\n"},
        {"wrong token", "GET", host},
        {"no host", "GET", cookie},
        {"wrong host", "GET", cookie + "Host: localhost:" + port + "\r\n"},
        {"rebinding host", "GET", cookie + "Host: evil.example:80\r\n"},
        {"call without secret", "POST", host + origin},
        {"call from foreign origin", "POST", host + cookie + "Origin: http://evil.example\r\n"},
        {"call without origin", "POST", host + cookie},
        {"call with token only", "POST", host + origin},
        // A page on another local port shares the cookie (cookies ignore ports).
        {"page of another port", "GET", host + cookie + "Origin: http://127.0.0.1:8080\r\n"},
        {"same-site fetch", "GET", host + cookie + "Sec-Fetch-Site: same-site\r\n"},
        {"cross-site fetch", "GET", host + cookie + "Sec-Fetch-Site: cross-site\r\n"},
        {"same-site call", "POST", host + cookie + origin + "Sec-Fetch-Site: same-site\r\n"},
        // The events stream is guarded too, also against another local page holding the cookie.
        {"events without secret", "EVENTS", host},
        {"events from an opaque origin", "EVENTS", host + cookie + "Origin: null\r\n"},
        {"same-site events", "EVENTS", host + cookie + "Sec-Fetch-Site: same-site\r\n"},
    };
    for (const auto& c : cases) {
        std::string request;
        if (c.method == "POST") {
            std::string path = c.what == "call with token only" ? "/_kyv/call?token=" + bridge_->secret() : "/_kyv/call";
            request = fmt::format("POST {} HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}", path, c.headers, body.size(), body);
        } else {
            std::string path = c.method == "EVENTS" ? "/_kyv/events" : c.what == "wrong token" ? "/?token=" + std::string(64, 'a') : "/";
            request = fmt::format("GET {} HTTP/1.1\r\n{}\r\n", path, c.headers);
        }
        RawConn k(bridge_->port());
        ASSERT_TRUE(k.Send(request)) << c.what;
        std::string answer = k.ReadAnswer();
        EXPECT_EQ(StatusOf(answer), 403) << c.what << "\n" << answer;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "forbidden") << c.what;
        EXPECT_EQ(answer.find("Access-Control-"), std::string::npos) << c.what;
    }
    // The page's own requests pass, and no other origin may embed the answers.
    for (const char* site : {"same-origin", "none"}) {
        auto page = cli_->Get("/", {{"Cookie", SessionCookieName(bridge_->port()) + "=" + bridge_->secret()}, {"Sec-Fetch-Site", site}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200) << site;
        EXPECT_EQ(page->get_header_value("Cross-Origin-Resource-Policy"), "same-origin");
        EXPECT_EQ(page->get_header_value("Content-Security-Policy"), kPagePolicy);
    }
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
        return ServeFile(dir.string(), "pic", req);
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

TEST_F(BridgeTest, FilesOnlyFromTheFolderItself) {
    fs::path root = fs::temp_directory_path() / ("kyv-bridge-" + RandomHex(8));
    fs::path dir = root / "files";
    fs::create_directories(dir / "sub.png");
    std::ofstream(root / "secret.db") << "not for the page";
    std::ofstream(root / "other.db") << "not for the page either";
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    std::ofstream(dir / "real.png", std::ios::binary) << png;
    fs::create_symlink(root / "secret.db", dir / "link.png");
    fs::create_symlink(root / "gone.db", dir / "dangling.png");
    fs::create_hard_link(root / "other.db", dir / "hard.png");
    ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    BridgeOptions o;
    o.middleware = [dir](const AssetRequest& req) -> std::optional<AssetResponse> {
        return ServeFile(dir.string(), std::string_view(req.path).substr(std::string_view("/f/").size()), req);
    };
    StartBridge(std::move(o));
    httplib::Headers auth = {{"Cookie", SessionCookieName(bridge_->port()) + "=" + bridge_->secret()}};
    struct Case {
        std::string name;
        int status;
        std::string body;
    };
    std::vector<Case> cases = {
        {"real.png", 200, png},
        {"link.png", 404, "404 page not found"},
        {"dangling.png", 404, "404 page not found"},
        {"hard.png", 404, "404 page not found"},
        {"pipe.png", 404, "404 page not found"},  // and no thread waits for a writer
        {"sub.png", 404, "404 page not found"},
        {"sub.png/../real.png", 404, "404 page not found"},
    };
    for (const auto& c : cases) {
        auto r = cli_->Get(("/f/" + c.name).c_str(), auth);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->body, c.body) << c.name;
    }
    fs::remove_all(root);
}

// Every refusal ends its connection, so nothing sent after it is read.
TEST_F(BridgeTest, RefusalsEndTheConnection) {
    BridgeOptions o;
    o.max_body = 1024;
    StartBridge(std::move(o));
    std::string call_auth = Host() + Cookie() + "Origin: " + bridge_->origin() + "\r\n";
    struct Case {
        std::string what;
        std::string head;
        int status;
    };
    std::vector<Case> cases = {
        {"call without the secret", "POST /_kyv/call HTTP/1.1\r\n" + Host() + "Content-Length: 1073741824\r\n\r\n", 403},
        {"page without the secret", "GET / HTTP/1.1\r\n" + Host() + "\r\n", 403},
        {"chunked call", "POST /_kyv/call HTTP/1.1\r\n" + call_auth + "Transfer-Encoding: chunked\r\n\r\n", 411},
        {"call over the body limit", "POST /_kyv/call HTTP/1.1\r\n" + call_auth + "Content-Length: 1025\r\n\r\n", 413},
        {"page with a body", "GET / HTTP/1.1\r\n" + Host() + Cookie() + "Content-Length: 10\r\n\r\n", 413},
        {"another method", "PUT / HTTP/1.1\r\n" + Host() + Cookie() + "Content-Length: 10\r\n\r\n", 404},
        {"endless request line", "GET /" + std::string(100 << 10, 'a'), 414},
        {"endless header line", "GET / HTTP/1.1\r\n" + Host() + "X-Long: " + std::string(100 << 10, 'a'), 431},
    };
    for (const auto& c : cases) {
        RawConn k(bridge_->port());
        k.Send(c.head);
        std::string answer = k.ReadAnswer();
        EXPECT_EQ(StatusOf(answer), c.status) << c.what << "\n" << answer.substr(0, 300);
        EXPECT_TRUE(k.ClosedWithin(10s)) << c.what;
    }
    // An accepted request keeps its connection for the next one; a body may fill the limit.
    RawConn k(bridge_->port());
    ASSERT_TRUE(k.Send(Page()));
    EXPECT_EQ(StatusOf(k.ReadAnswer()), 200);
    std::string call = R"({"name":"taskdeck/test.Svc.List","args":[""]})";
    call.insert(call.size() - 3, std::string(1024 - call.size(), 'x'));
    ASSERT_TRUE(k.Send("POST /_kyv/call HTTP/1.1\r\n" + call_auth + "Content-Length: 1024\r\n\r\n" + call));
    std::string answer = k.ReadAnswer();
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find(R"({"result":{"args":1,)"), std::string::npos) << answer;
}

TEST_F(BridgeTest, LateRequestsEndAtTheDeadline) {
    BridgeOptions o;
    o.request_deadline = 1s;
    StartBridge(std::move(o));
    // A request that arrives a byte at a time, never late between two bytes, is late as a whole.
    RawConn slow(bridge_->port());
    const std::string dribble = "GET / HTTP/1.1\r\n" + Host() + "X-Slow: " + std::string(200, 'a');
    auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    for (char c : dribble) {
        if ((closed = slow.ClosedWithin(50ms))) break;
        slow.Send(std::string_view(&c, 1));
    }
    EXPECT_TRUE(closed) << "still open after " << dribble.size() * 50 << " ms";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    // A kept-alive connection that sends nothing more is ended too.
    RawConn idle(bridge_->port());
    ASSERT_TRUE(idle.Send(Page()));
    EXPECT_EQ(StatusOf(idle.ReadAnswer()), 200);
    EXPECT_TRUE(idle.ClosedWithin(10s));
    // A stream is not a late request.
    RawConn stream(bridge_->port());
    ASSERT_TRUE(stream.Send("GET /_kyv/events HTTP/1.1\r\n" + Host() + Cookie() + "\r\n"));
    EXPECT_EQ(StatusOf(stream.ReadAnswer()), 200);
    EXPECT_FALSE(stream.ClosedWithin(2s));
}

TEST_F(BridgeTest, ConnectionsAreLimitedPerAddressAndInAll) {
    BridgeOptions o;
    o.max_connections_per_address = 3;
    o.max_connections = 5;
    o.request_deadline = 60s;  // the connections wait for each other
    StartBridge(std::move(o));
    // Which connections get an answer while all of them are open; `wait` is the time all of them
    // share, or nothing when none is left waiting (a refused one reads as closed at once).
    auto answered = [&](std::vector<RawConn>& conns, std::optional<std::chrono::milliseconds> wait) {
        std::vector<bool> got;
        for (auto& k : conns) k.Send(Page());
        auto until = std::chrono::steady_clock::now() + wait.value_or(0ms);
        for (auto& k : conns) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            got.push_back(StatusOf(k.ReadAnswer(wait ? std::max(left, 0ms) : 10s)) == 200);
        }
        return got;
    };
    std::vector<RawConn> same;
    for (int i = 0; i < 6; ++i) same.emplace_back(bridge_->port());
    auto got = answered(same, std::nullopt);
    EXPECT_EQ(std::count(got.begin(), got.end(), true), 3);
    std::erase_if(same, [](RawConn& k) { return k.ClosedWithin(0ms); });  // the others were closed at once
    ASSERT_EQ(same.size(), 3u);
    std::vector<RawConn> others;
    for (int i = 2; i < 8; ++i) others.emplace_back(bridge_->port(), fmt::format("127.0.0.{}", i).c_str());
    got = answered(others, 2s);
    EXPECT_LE(std::count(got.begin(), got.end(), true), 2);
    // Connections over the limit wait their turn.
    auto waiting = std::find(got.begin(), got.end(), false);
    ASSERT_NE(waiting, got.end());
    same.clear();
    EXPECT_EQ(StatusOf(others[static_cast<std::size_t>(waiting - got.begin())].ReadAnswer()), 200);
}

TEST_F(BridgeTest, StreamsAndSlowCallsHoldNoThread) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(app_.Bind({"taskdeck/test.Slow", {{"Wait", [released](const Args&) -> Result<Json> {
                                                       released.wait();
                                                       return Json("done");
                                                   }}},
                           nullptr}));
    StartBridge();
    std::vector<RawConn> streams;
    for (int i = 0; i < 40; ++i) {
        streams.emplace_back(bridge_->port());
        ASSERT_TRUE(streams.back().Send("GET /_kyv/events HTTP/1.1\r\n" + Host() + Cookie() + "\r\n"));
        ASSERT_EQ(StatusOf(streams.back().ReadAnswer()), 200);  // the head comes before any event
    }
    // More slow calls than polling threads, fewer than a browser's connections to one host.
    std::vector<std::future<httplib::Result>> waits;
    for (int i = 0; i < 6; ++i)
        waits.push_back(std::async(std::launch::async, [&] {
            httplib::Client k("127.0.0.1", bridge_->port());
            k.set_read_timeout(60, 0);
            return k.Post("/_kyv/call", Auth(), R"({"name":"taskdeck/test.Slow.Wait"})", "application/json");
        }));
    auto r = Call(R"({"name":"taskdeck/test.Svc.Add","args":[2,3]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"result":5})");
    auto page = cli_->Get("/", Auth());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    release.set_value();
    for (auto& w : waits) {
        auto done = w.get();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->body, R"({"result":"done"})");
    }
    bridge_->Stop();  // with the streams still open
    for (auto& s : streams) EXPECT_TRUE(s.ClosedWithin(10s));
}

// Quick methods come to run on the polling threads; one that was slow there must leave them.
TEST_F(BridgeTest, AMethodOnceSlowNoLongerHoldsOthers) {
    std::atomic<int> runs{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(app_.Bind({"taskdeck/test.Turn", {{"Call", [&runs, released](const Args&) -> Result<Json> {
                                                      int n = ++runs;
                                                      if (n == 12) std::this_thread::sleep_for(50ms);
                                                      if (n > 12) released.wait();
                                                      return Json(n);
                                                  }}},
                           nullptr}));
    StartBridge();
    const std::string turn = R"({"name":"taskdeck/test.Turn.Call"})";
    for (int i = 1; i <= 12; ++i) {
        auto r = Call(turn);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, fmt::format(R"({{"result":{}}})", i));
    }
    // Connections spread over the polling threads; those sharing one with the blocked call must
    // not wait for it.
    std::vector<RawConn> conns;
    for (int i = 0; i < 10; ++i) {
        conns.emplace_back(bridge_->port());
        ASSERT_TRUE(conns.back().Send(Page()));
        ASSERT_EQ(StatusOf(conns.back().ReadAnswer()), 200);
    }
    const std::string call_auth = Host() + Cookie() + "Origin: " + bridge_->origin() + "\r\n";
    auto post = [&](const std::string& body) {
        return fmt::format("POST /_kyv/call HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}", call_auth, body.size(), body);
    };
    ASSERT_TRUE(conns[0].Send(post(turn)));
    while (runs < 13) std::this_thread::yield();
    for (std::size_t i = 1; i < conns.size(); ++i) {
        ASSERT_TRUE(conns[i].Send(post(R"({"name":"taskdeck/test.Svc.Add","args":[1,2]})")));
        std::string answer = conns[i].ReadAnswer(10s);
        EXPECT_NE(answer.find(R"({"result":3})"), std::string::npos) << i << ": " << answer;
    }
    release.set_value();
    EXPECT_NE(conns[0].ReadAnswer().find(R"({"result":13})"), std::string::npos);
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
