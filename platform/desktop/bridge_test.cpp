/*
 * Runs real bridges on the loopback interface and compares their answers with exact expected text.
 * The BridgeTest fixture binds a small service to an Application, StartBridge then creates the
 * bridge and an HTTP client for its port, and the header helpers read port and secret from that
 * running bridge, so they need StartBridge first. Well-formed traffic goes through the HTTP
 * client; broken, slow or half-sent requests go through RawConn, one connection per case where a
 * refusal closes it. Methods and middleware run on the bridge's threads, so state they share with
 * a test body is atomic or passed through a promise. The last tests do without the fixture: a
 * forked process short of descriptors, the choice of port, and the headless frontend.
 */
#include "platform/desktop/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/crypto.h"
#include "platform/desktop/headless.h"
#include "platform/desktop/testing/raw_client.h"

namespace kyv::embed {
// BridgeOptions::files is a span and owns nothing, so the vector behind this reference must
// outlive the bridges that serve it.
const std::vector<File>& desktop_test_web_files();
}

namespace kyv::platform::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawConn;
using testing::StatusOf;

// Joins n copies of a piece; n of zero or less gives an empty string. The tests on head limits use
// it to land just past a count, such as 199 copies of a header line beside the Host and secret
// lines, 201 in all.
std::string Repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A test first binds any methods of its own to app_, then calls StartBridge once, then talks to
// the bridge. Starting is left to the test body because the options differ from test to test.
class BridgeTest : public ::testing::Test {
protected:
    // Binds one service whose four methods cover a sum, a failure, an echo of the argument count
    // and an answer given as ready text.
    void SetUp() override {
        // Each argument is checked before it is used, so a call with "x" ends at the first one and
        // is answered with "argument 0: expected integer".
        auto add = [](const Args& a) -> Result<Json> {
            auto x = a.Int(0);
            KYV_TRY(x);
            auto y = a.Int(1);
            KYV_TRY(y);
            return Json(*x + *y);
        };
        // The message has to reach the page unchanged, code and text together; CallsByNameAndByID
        // compares it whole.
        auto fails = [](const Args&) -> Result<Json> { return fail("TASK_CHANGED: task changed"); };
        // Reports how many arguments arrived, which lets a test tell an absent list (0) from a
        // single long string (1).
        auto list = [](const Args& a) -> Result<Json> { return Json{{"args", a.size()}, {"items", {"a", "b"}}}; };
        // A method answering written text: the bridge takes the text form over the tree.
        auto tree = [](const Args&) -> Result<Json> { return Json{{"from", "tree"}}; };
        // Fails when given an argument, so the error path of the text form is covered as well as
        // its result.
        auto text = [](const Args& a) -> Result<std::string> {
            if (a.size() != 0) return fail("TEXT_FAILED");
            return std::string(R"({"from":"text","n":[1,2]})");
        };
        // Text is bound with both forms. Their answers differ in "from", so a bridge that used the
        // tree would show "tree" where the tests expect "text".
        ASSERT_TRUE(app_.Bind({"taskdeck/test.Svc",
                               {{"Add", add}, {"Fail", fails}, {"List", list}, {"Text", tree, text}},
                               nullptr}));
    }
    // Takes the options by value because the middleware and the strings in them move on into the
    // bridge. Afterwards bridge_, url_ and cli_ are set.
    void StartBridge(BridgeOptions o = {}) {
        // Replaces whatever files the caller set, so tests that vary the options still serve the
        // same page.
        o.files = embed::desktop_test_web_files();
        bridge_ = std::make_unique<Bridge>(app_, std::move(o));
        auto url = bridge_->Start();
        ASSERT_TRUE(url) << url.error().message;
        url_ = *url;
        // The client can be made only now: with port 0 the number is known once Start has bound
        // the socket.
        cli_ = std::make_unique<httplib::Client>("127.0.0.1", bridge_->port());
    }
    // A call needs both headers. A plain GET takes them too, since the Origin is the bridge's own.
    httplib::Headers Auth() const {
        return {{kSecretHeader, bridge_->secret()}, {"Origin", bridge_->origin()}};
    }
    // Waits for the answer on the shared client. The result is false when no answer came, so
    // callers test it before they read status or body.
    httplib::Result Call(const std::string& body) {
        return cli_->Post("/_kyv/call", Auth(), body, "application/json");
    }
    // Raw request heads, for what an HTTP library would not send.
    std::string Host() const { return fmt::format("Host: 127.0.0.1:{}\r\n", bridge_->port()); }
    // A whole header line with its line end, like Host(), so that raw heads are built by joining
    // pieces; the blank line that ends the head is left to the caller.
    std::string Secret() const { return fmt::format("{}: {}\r\n", kSecretHeader, bridge_->secret()); }
    // A complete request for the start page, blank line included. It holds the secret, so the
    // bridge counts its connection as the page's and keeps it open for further requests.
    std::string Page() const { return "GET / HTTP/1.1\r\n" + Host() + Secret() + "\r\n"; }

    // The order matters at the end of a test: members are destroyed from the last to the first, so
    // the client and the bridge are gone before the application that the bridge refers to.
    Application app_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<httplib::Client> cli_;
    std::string url_;
};

// The start URL is the one place where the secret is handed out, so its form is checked to the
// last character: scheme, host, port, then the token and nothing after it.
TEST_F(BridgeTest, StartURLOpensThePageWithoutACookie) {
    StartBridge();
    std::string prefix = "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/?token=";
    // Must stop the test on a mismatch: with a URL shorter than the prefix, the substr below would
    // throw.
    ASSERT_EQ(url_.substr(0, prefix.size()), prefix);
    EXPECT_EQ(bridge_->secret().size(), 64u);
    EXPECT_EQ(url_.substr(prefix.size()), bridge_->secret());

    // The page itself takes the token from its address; no answer gives the browser anything it
    // would send on its own, nor lets the address go out as a Referer.
    auto r = cli_->Get(("/?token=" + bridge_->secret()).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("<div id=\"app\">"), std::string::npos);
    EXPECT_FALSE(r->has_header("Set-Cookie"));
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer");
}

// What acts or gives out data takes the secret only as the page sends it: its header, or the token
// argument of a GET. A cookie never counts, whatever its name: the browser sends a host's cookies
// to every port of it.
TEST_F(BridgeTest, OnlyThePageHoldsTheSecret) {
    // A random suffix keeps test runs on the same machine out of each other's folders.
    fs::path dir = fs::temp_directory_path() / ("kyv-bridge-" + RandomHex(8));
    fs::create_directories(dir);
    std::ofstream(dir / "pic.png") << "private";
    BridgeOptions o;
    // Counted on a bridge thread and read by the test, hence atomic.
    std::atomic<int> middleware_asked{0};
    o.middleware = [dir, &middleware_asked](const AssetRequest& req) -> std::optional<AssetResponse> {
        // Other paths are passed on, so the embedded files still answer them.
        if (req.path != "/file/pic.png") return std::nullopt;
        ++middleware_asked;
        return ServeFile(dir.string(), "pic.png", req);
    };
    StartBridge(std::move(o));
    const std::string s = bridge_->secret(), port = std::to_string(bridge_->port());
    const std::string header = std::string(kSecretHeader) + ": ";
    // One way of presenting the secret. The query follows the path directly, and the headers are
    // whole lines, possibly none.
    struct Form {
        std::string what;
        std::string query;    // appended to the path
        std::string headers;  // lines
        bool accepted;
    };
    // A secret given twice is refused even when both copies are right, and a right header does not
    // outweigh a wrong token beside it. The cookie forms carry the right secret and must still
    // count as nothing.
    const std::vector<Form> forms = {
        {"nothing", "", "", false},
        {"the former session cookie", "", "Cookie: kyv_session_" + port + "=" + s + "\r\n", false},
        {"the secret as any cookie", "", "Cookie: a=1; token=" + s + "; " + kSecretHeader + "=" + s + "\r\n", false},
        {"the header", "", header + s + "\r\n", true},
        {"the header, wrong", "", header + std::string(64, '0') + "\r\n", false},
        {"the header twice", "", header + s + "\r\n" + header + s + "\r\n", false},
        {"the header, right and a wrong token", "?token=x", header + s + "\r\n", false},
        {"the token argument", "?token=" + s, "", true},
        {"the token argument, wrong", "?token=" + std::string(64, '0'), "", false},
        {"the token argument twice", "?token=" + s + "&token=" + s, "", false},
    };
    const std::string body = R"({"name":"taskdeck/test.Svc.Add","args":[1,1]})";
    // Sends the ten forms to each of the three guarded routes, 30 requests in all. They share one
    // table because the rule is the same but for the token argument on a call.
    for (const std::string route : {"call", "events", "file"}) {
        for (const Form& f : forms) {
            std::string request;
            if (route == "call") {
                // The call has the right Host and Origin, which leaves the secret as the only
                // thing that can decide.
                request = fmt::format("POST /_kyv/call{} HTTP/1.1\r\n{}Origin: {}\r\n{}Content-Length: {}\r\n\r\n{}", f.query, Host(),
                                      bridge_->origin(), f.headers, body.size(), body);
            } else {
                request = fmt::format("GET {}{} HTTP/1.1\r\n{}{}\r\n", route == "events" ? "/_kyv/events" : "/file/pic.png", f.query,
                                      Host(), f.headers);
            }
            // A call takes the secret only in the header: a POST's target never carries it.
            bool accepted = f.accepted && !(route == "call" && !f.query.empty());
            // Requests go out one at a time and the answer is read before the count is compared,
            // so a change in it can come only from this request.
            int asked = middleware_asked;
            RawConn k(bridge_->port());
            ASSERT_TRUE(k.Send(request)) << route << ", " << f.what;
            std::string answer = k.ReadAnswer(10s);
            EXPECT_EQ(StatusOf(answer), accepted ? 200 : 403) << route << ", " << f.what << "\n" << answer.substr(0, 300);
            // Checked on accepted answers too: no other origin is given leave to read them.
            EXPECT_EQ(answer.find("Access-Control-"), std::string::npos) << route << ", " << f.what;
            if (!accepted) {
                // The body starts four characters after the start of the blank line that ends the
                // head. It says nothing about which check failed.
                EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "forbidden") << route << ", " << f.what;
                // The refusal has to come before the middleware is consulted; a 403 sent after it
                // had opened the file would pass the status check but not this one.
                EXPECT_EQ(middleware_asked, asked) << route << ", " << f.what << ": the middleware was asked";
            } else if (route == "call") {
                EXPECT_NE(answer.find(R"({"result":2})"), std::string::npos) << f.what << "\n" << answer;
            } else if (route == "file") {
                EXPECT_NE(answer.find("\r\n\r\nprivate"), std::string::npos) << f.what << "\n" << answer;
            }
        }
    }
    fs::remove_all(dir);
}

// Covers both ways to name a method and the three classes of outcome: a method that ran, even to
// an error, is 200; an unknown one is 404; a body of the wrong shape is 400.
TEST_F(BridgeTest, CallsByNameAndByID) {
    StartBridge();
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    // The id is computed from the full method name, the same string the call by name sends.
    uint32_t add_id = MethodID("taskdeck/test.Svc.Add");
    // List is called without "args", which counts as an empty list. The ids -1 and 4294967296 lie
    // just outside what 32 unsigned bits hold, whose largest value is 4294967295; they are refused
    // as malformed instead of wrapping round to some other method.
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
    // The rest of this message is the parser's own wording, so only its start is compared; rfind
    // with position 0 matches at the beginning or not at all.
    auto bad = Call("{\"name\":");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body.rfind(R"({"error":"invalid JSON: )", 0), 0u) << bad->body;
}

// Takes requests that would pass and spoils one condition at a time, so that a check that stopped
// working cannot hide behind another.
TEST_F(BridgeTest, RefusesRequestsWithoutSecretHostOrOrigin) {
    StartBridge();
    // Whole requests in one write: a refused connection closes, and a later write could fail.
    const std::string secret = Secret(), host = Host(), origin = "Origin: " + bridge_->origin() + "\r\n";
    const std::string port = std::to_string(bridge_->port());
    // A cookie with the right secret in it, to show that its value makes no difference.
    const std::string cookie = "Cookie: kyv_session_" + port + "=" + bridge_->secret() + "\r\n";
    const std::string body = R"({"name":"taskdeck/test.Svc.Add","args":[1,1]})";
    struct Case {
        std::string what;
        std::string method;
        std::string headers;
    };
    // The names are more than labels: the loop below compares "call with token only" and "wrong
    // token" to choose the path, so renaming either case changes what is sent.
    std::vector<Case> cases = {
        {"wrong secret", "GET", host + kSecretHeader + ": " + std::string(64, '0') + "\r\n"},
        {"wrong token", "GET", host},
        {"no host", "GET", secret},
        {"wrong host", "GET", secret + "Host: localhost:" + port + "\r\n"},
        {"rebinding host", "GET", secret + "Host: evil.example:80\r\n"},
        {"call without secret", "POST", host + origin},
        {"call with a cookie only", "POST", host + origin + cookie},
        {"call from foreign origin", "POST", host + secret + "Origin: http://evil.example\r\n"},
        {"call without origin", "POST", host + secret},
        {"call with token only", "POST", host + origin},
        {"page of another port", "GET", host + secret + "Origin: http://127.0.0.1:8080\r\n"},
        {"same-site fetch", "GET", host + secret + "Sec-Fetch-Site: same-site\r\n"},
        {"cross-site fetch", "GET", host + secret + "Sec-Fetch-Site: cross-site\r\n"},
        {"same-site call", "POST", host + secret + origin + "Sec-Fetch-Site: same-site\r\n"},
        // The events stream is guarded too, also against another local page.
        {"events without secret", "EVENTS", host},
        {"events with a cookie only", "EVENTS", host + cookie},
        {"events from an opaque origin", "EVENTS", host + secret + "Origin: null\r\n"},
        {"same-site events", "EVENTS", host + secret + "Sec-Fetch-Site: same-site\r\n"},
    };
    for (const auto& c : cases) {
        std::string request;
        // The body is sent even though the call will be refused, so its Content-Length is true and
        // only the spoiled header is at fault.
        if (c.method == "POST") {
            std::string path = c.what == "call with token only" ? "/_kyv/call?token=" + bridge_->secret() : "/_kyv/call";
            request = fmt::format("POST {} HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}", path, c.headers, body.size(), body);
        } else {
            std::string path = c.method == "EVENTS" ? "/_kyv/events" : c.what == "wrong token" ? "/?token=" + std::string(64, 'a') : "/";
            request = fmt::format("GET {} HTTP/1.1\r\n{}\r\n", path, c.headers);
        }
        // A fresh connection for each case, as the refusal closes the one it was sent on.
        RawConn k(bridge_->port());
        ASSERT_TRUE(k.Send(request)) << c.what;
        std::string answer = k.ReadAnswer();
        EXPECT_EQ(StatusOf(answer), 403) << c.what << "\n" << answer;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "forbidden") << c.what;
        EXPECT_EQ(answer.find("Access-Control-"), std::string::npos) << c.what;
    }
    // The page's own requests pass, and no other origin may embed the answers.
    for (const char* site : {"same-origin", "none"}) {
        // "none" is what a browser sends when the user opened the address, "same-origin" when the
        // page did; both must get through, unlike the same-site and cross-site values above.
        auto page = cli_->Get("/", {{kSecretHeader, bridge_->secret()}, {"Sec-Fetch-Site", site}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200) << site;
        EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(page->get_header_value("Cross-Origin-Resource-Policy"), "same-origin");
        EXPECT_EQ(page->get_header_value("Content-Security-Policy"), kPagePolicy);
        EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    }
}

// Separates requests a person will see, which get an explanatory page, from those of scripts,
// foreign frames and wrong hosts, which get the bare refusal. Both are 403.
TEST_F(BridgeTest, ABrowserWithoutSessionIsToldWhyAndWhereTheAddressIs) {
    BridgeOptions o;
    // The path holds &, < and > on purpose: it is written into HTML, and the check below looks for
    // the escaped form.
    o.address_file = "/run/user/1000/a&b<c>/kyv-todo-ui-url";
    StartBridge(std::move(o));
    // The start URL of an earlier run, or a page whose secret was refused asking with an empty
    // token, is told that the program started again; a tab that never got the session, that it
    // has none.
    const std::string host = Host(), old = "?token=" + std::string(64, '0');
    // The headers a browser sends for an address typed into a tab of its own.
    const std::string nav = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Site: none\r\n";
    const std::string ended = "This session has ended", none = "This tab has no session";
    struct Case {
        std::string what;
        std::string request;
        std::string heading;  // empty: the bare refusal
    };
    // The presence of a token that does not match, even an empty one, selects "ended"; no token
    // selects "no session". The right token opened from another site also gets "no session", so
    // that answer does not confirm the token. Fetch metadata outrank Accept: the script's request
    // asks for text/html and is still refused barely. A frame gets the page when it is
    // same-origin, and not otherwise.
    std::vector<Case> cases = {
        {"old start URL in English", "GET /" + old + " HTTP/1.1\r\n" + host + nav + "Accept-Language: en-GB,zh;q=0.5\r\n\r\n", ended},
        {"old start URL in Chinese", "GET /calendar" + old + " HTTP/1.1\r\n" + host + nav + "Accept-Language: zh-TW,en;q=0.8\r\n\r\n", "此会话已结束"},
        {"a refused secret, asking with none", "GET /?token= HTTP/1.1\r\n" + host + nav + "\r\n", ended},
        {"a browser without fetch metadata", "GET /" + old + " HTTP/1.1\r\n" + host + "Accept: text/html,*/*\r\n\r\n", ended},
        {"the page over itself, in a frame of its own", "GET /?token= HTTP/1.1\r\n" + host +
             "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\nSec-Fetch-Site: same-origin\r\n\r\n", ended},
        {"a tab without a session", "GET /_kyv/session HTTP/1.1\r\n" + host + nav + "\r\n", none},
        {"a tab without a session in Chinese", "GET /_kyv/session HTTP/1.1\r\n" + host + nav + "Accept-Language: zh-CN\r\n\r\n", "此标签页没有会话"},
        {"the address opened by another site", "GET / HTTP/1.1\r\n" + host +
             "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Site: cross-site\r\n\r\n", none},
        {"the start URL opened by another site", "GET /?token=" + bridge_->secret() + " HTTP/1.1\r\n" + host +
             "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Site: same-site\r\n\r\n", none},
        {"a script's request", "GET /" + old + " HTTP/1.1\r\n" + host + "Sec-Fetch-Mode: cors\r\nAccept: text/html\r\n\r\n", ""},
        {"a frame", "GET /" + old + " HTTP/1.1\r\n" + host + "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n\r\n", ""},
        {"a frame of another site", "GET / HTTP/1.1\r\n" + host + "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\nSec-Fetch-Site: cross-site\r\n\r\n", ""},
        {"another host name", "GET / HTTP/1.1\r\nHost: evil.example:80\r\n" + nav + "\r\n", ""},
        {"a form sent", "POST /_kyv/call HTTP/1.1\r\n" + host + nav + "Content-Length: 0\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        RawConn k(bridge_->port());
        ASSERT_TRUE(k.Send(c.request)) << c.what;
        std::string answer = k.ReadAnswer();
        EXPECT_EQ(StatusOf(answer), 403) << c.what << "\n" << answer;
        EXPECT_EQ(answer.find("Access-Control-"), std::string::npos) << c.what;
        std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        // An empty heading marks the cases that must not get a page; the checks below apply to the
        // HTML alone.
        if (c.heading.empty()) {
            EXPECT_EQ(body, "forbidden") << c.what;
            continue;
        }
        EXPECT_NE(answer.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << c.what;
        EXPECT_NE(body.find("<h1>" + c.heading + "</h1>"), std::string::npos) << c.what << "\n" << body;
        // The ampersand and angle brackets must arrive as entities. Unescaped, a folder name could
        // add markup to the page.
        EXPECT_NE(body.find("<code class=\"file\">/run/user/1000/a&amp;b&lt;c&gt;/kyv-todo-ui-url</code>"), std::string::npos) << body;
        EXPECT_NE(body.find("<code>KYV_UI_URL=</code>"), std::string::npos) << body;
        // The page has to do its work without scripts.
        EXPECT_EQ(body.find("<script"), std::string::npos) << c.what;
    }
}

// The pages the page frames for a tab without a session, by name, in the language and theme the
// page asks for or else the browser's; and the mark that lets a tab ask for the secret unasked,
// only where the browser's fetch metadata vouch for the navigation.
TEST_F(BridgeTest, NamedSessionPagesAndTheMarkOfTheUsersOwnNavigation) {
    // These pages are asked for by name and answered with 200, unlike the refusals above that
    // carry similar text with 403.
    BridgeOptions o;
    o.address_file = "/run/user/1000/kyv-todo-ui-url";
    StartBridge(std::move(o));
    // What a browser sends when the page frames one of the bridge's own addresses.
    const std::string frame = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\nSec-Fetch-Site: same-origin\r\n";
    // Two pieces of the style sheet that tell a fixed dark theme from one that follows the
    // browser's setting.
    const std::string dark = "background:#141414", follows = "@media (prefers-color-scheme:dark)";
    struct Case {
        std::string what, target, headers, heading, scheme;
        bool address;  // says where the address is and how to get it again
    };
    // The query outranks the browser: lang=zh with an English Accept-Language gives Chinese, and
    // lang=en with a Chinese one gives English. A theme that is neither dark nor light, such as
    // "other", counts as not given. The brace in the light value ties the match to the end of a
    // rule, so a longer colour starting the same way would not match.
    std::vector<Case> cases = {
        {"ended, in the page's language and theme", "/_kyv/session/ended?lang=zh&theme=dark", "Accept-Language: en-US\r\n", "此会话已结束", dark, true},
        {"ended in English", "/_kyv/session/ended?lang=en&theme=light", "Accept-Language: zh-CN\r\n", "This session has ended", "background:#fff}", true},
        {"none, by the browser", "/_kyv/session/none", "Accept-Language: zh-CN\r\n", "此标签页没有会话", follows, true},
        {"none from a browser without metadata", "/_kyv/session/none?theme=other", "Accept: text/html\r\n", "This tab has no session", follows, true},
        {"unconfirmed", "/_kyv/session/unconfirmed", "", "This tab has not asked for the session", follows, false},
        {"unconfirmed in Chinese", "/_kyv/session/unconfirmed?lang=zh", "", "此标签页尚未索取会话", follows, false},
    };
    for (const auto& c : cases) {
        RawConn k(bridge_->port());
        ASSERT_TRUE(k.Send("GET " + c.target + " HTTP/1.1\r\n" + Host() + frame + c.headers + "\r\n")) << c.what;
        std::string answer = k.ReadAnswer();
        EXPECT_EQ(StatusOf(answer), 200) << c.what << "\n" << answer;
        EXPECT_NE(answer.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << c.what;
        std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        EXPECT_NE(body.find("<h1>" + c.heading + "</h1>"), std::string::npos) << c.what << "\n" << body;
        EXPECT_NE(body.find(c.scheme), std::string::npos) << c.what << "\n" << body;
        // A page with a theme asked for must not also hold the media query, which could turn it
        // back to the browser's choice.
        if (c.scheme != follows) {
            EXPECT_EQ(body.find(follows), std::string::npos) << c.what;
        }
        // Compares two truth values, so the unconfirmed pages fail if they do name the file, just
        // as the others fail if they do not.
        EXPECT_EQ(body.find("kyv-todo-ui-url") != std::string::npos, c.address) << c.what;
        // The hint to start the program again is looked for in both languages, since the table
        // mixes them.
        EXPECT_EQ(body.find("kyv-todo again") != std::string::npos || body.find("再次启动 kyv-todo") != std::string::npos, c.address) << c.what;
        EXPECT_EQ(body.find("<script"), std::string::npos) << c.what;
    }
    // An unknown session page is a plain 404 even without the secret, while an unknown asset asked
    // for that way is refused with 403.
    auto unknown = cli_->Get("/_kyv/session/elsewhere");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);

    struct Mark {
        std::string what;
        httplib::Headers headers;
        bool marked;
    };
    // The mark depends on the fetch metadata and not on the secret: a request that holds the
    // secret but no metadata stays unmarked.
    std::vector<Mark> marks = {
        {"typed in", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}, true},
        {"a link of the page", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"}}, true},
        {"no fetch metadata", {{"Accept", "text/html"}}, false},
        {"no fetch metadata, with the secret", {{kSecretHeader, bridge_->secret()}}, false},
    };
    for (const auto& m : marks) {
        // Both paths are answered with the page's document, the second through the router's
        // fallback, so the mark must be on each.
        for (const char* path : {"/", "/all-screen"}) {
            auto r = cli_->Get(path, m.headers);
            ASSERT_TRUE(r) << m.what;
            EXPECT_EQ(r->status, 200) << m.what;
            // A header that is absent reads as an empty string, which is why "" stands for no
            // mark.
            EXPECT_EQ(r->get_header_value("Server-Timing"), m.marked ? kOwnNavigation : "") << m.what << " " << path;
        }
    }
    // A script file is not the document, so it goes unmarked although the same metadata would mark
    // a page.
    auto script = cli_->Get("/assets/app.js", {{"Sec-Fetch-Site", "same-origin"}});
    ASSERT_TRUE(script);
    EXPECT_EQ(script->get_header_value("Server-Timing"), "");
}

// The page's own files hold no secret: they go to anyone who may ask the bridge at all.
TEST_F(BridgeTest, ServesEmbeddedTreeForTheRouter) {
    // Runs one table twice, with the secret and without it; the answers differ only for the
    // missing asset.
    StartBridge();
    struct Case {
        std::string path;
        int status;
        std::string type;
        std::string body_part;
    };
    // The path /settings/account belongs to the page's router and is answered with the start page,
    // whereas a missing path under /assets stays an error, so a script tag does not receive HTML.
    std::vector<Case> cases = {
        {"/", 200, "text/html; charset=utf-8", "<div id=\"app\">"},
        {"/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log"},
        {"/settings/account", 200, "text/html; charset=utf-8", "<div id=\"app\">"},
        {"/assets/missing.js", 404, "", "404 page not found"},
    };
    for (bool with_secret : {true, false}) {
        httplib::Headers auth;
        if (with_secret) auth.emplace(kSecretHeader, bridge_->secret());
        for (const auto& c : cases) {
            auto r = cli_->Get(c.path.c_str(), auth);
            ASSERT_TRUE(r) << c.path;
            // What is none of the page's files is for the page alone to learn about.
            int status = c.status == 404 && !with_secret ? 403 : c.status;
            EXPECT_EQ(r->status, status) << c.path << " " << with_secret;
            // The missing asset has no type in the table because its answer changes with the
            // secret.
            if (!c.type.empty()) {
                EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
            }
            EXPECT_NE(r->body.find(status == 403 ? "forbidden" : c.body_part), std::string::npos) << c.path;
        }
    }
}

// Follows a file through the middleware and ServeFile: sent whole, then as a byte range, then as a
// conditional request.
TEST_F(BridgeTest, MiddlewareAndFileServing) {
    fs::path dir = fs::temp_directory_path() / ("kyv-bridge-" + RandomHex(8));
    fs::create_directories(dir);
    // The eight-byte PNG signature and 100 filler bytes. With no extension on the file name, the
    // signature is all that its type can be found from.
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x');
    std::ofstream(dir / "pic", std::ios::binary) << png;
    BridgeOptions o;
    o.middleware = [dir](const AssetRequest& req) -> std::optional<AssetResponse> {
        if (req.path != "/file/pic") return std::nullopt;
        return ServeFile(dir.string(), "pic", req);
    };
    StartBridge(std::move(o));
    httplib::Headers auth = {{kSecretHeader, bridge_->secret()}};
    auto r = cli_->Get("/file/pic", auth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");  // sniffed: no extension
    EXPECT_EQ(r->body, png);
    std::string modified = r->get_header_value("Last-Modified");
    ASSERT_FALSE(modified.empty());

    // Each variant starts from a copy of the plain headers, so the range does not leak into the
    // conditional request.
    auto h = auth;
    h.emplace("Range", "bytes=0-7");
    auto part = cli_->Get("/file/pic", h);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    // Both ends of a byte range are included, so 0-7 is eight bytes: exactly the signature.
    EXPECT_EQ(part->body, png.substr(0, 8));

    auto c = auth;
    // Sends back the server's own date, so the file counts as unchanged; a 304 carries no body.
    c.emplace("If-Modified-Since", modified);
    auto cond = cli_->Get("/file/pic", c);
    ASSERT_TRUE(cond);
    EXPECT_EQ(cond->status, 304);
    EXPECT_TRUE(cond->body.empty());
    fs::remove_all(dir);
}

// A subscriber reads on a thread of its own while the test emits, and the first event is then
// compared to the byte.
TEST_F(BridgeTest, EventsReachSubscribers) {
    StartBridge();
    std::promise<std::string> got;
    // A separate client, because Get on a stream does not return until the receiver below ends it.
    httplib::Client sse("127.0.0.1", bridge_->port());
    // Bounds the wait: a stream that stays silent ends after ten seconds, and the text read so far
    // is handed over instead.
    sse.set_read_timeout(10, 0);
    std::thread reader([&] {
        std::string buf;
        bool done = false;
        sse.Get("/_kyv/events", {{kSecretHeader, bridge_->secret()}},
                [&](const char* data, size_t n) {
                    buf.append(data, n);
                    // Data may arrive cut at any point, so it is gathered until a blank line, the
                    // end of an event, and the event's name are both there.
                    if (buf.find("\n\n") != std::string::npos && buf.find("todo:tick") != std::string::npos) {
                        got.set_value(buf);
                        // A promise takes one value; a second set_value would throw. The flag
                        // keeps the line after Get from setting it again.
                        done = true;
                        return false;
                    }
                    return true;
                });
        if (!done) got.set_value(buf);
    });
    // Emit until the subscriber is attached and receives one.
    auto f = got.get_future();
    // There is no signal for the moment of attachment, so the event is repeated every 20 ms, at
    // most 200 times or about four seconds, until the reader has one.
    for (int i = 0; i < 200 && f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i)
        app_.Emit("todo:tick", Json{{"uuids", {"u1"}}});
    std::string text = f.get();
    reader.join();
    // Several events may have been gathered, so only the first is compared, with its closing blank
    // line.
    EXPECT_EQ(text.substr(0, text.find("\n\n") + 2),
              "data: {\"name\":\"todo:tick\",\"data\":{\"uuids\":[\"u1\"]}}\n\n");
}

TEST_F(BridgeTest, EventsWithoutDataAndPings) {
    BridgeOptions o;
    // The default interval of 15 seconds would make the test wait that long for its first ping.
    o.ping_interval = std::chrono::seconds(1);
    StartBridge(std::move(o));
    httplib::Client sse("127.0.0.1", bridge_->port());
    // Written by the reader thread and read here only after join, so it needs no lock; the flag
    // below is read while the thread runs and is atomic.
    std::string buf;
    std::atomic<bool> attached{false};
    std::thread reader([&] {
        sse.Get("/_kyv/events", {{kSecretHeader, bridge_->secret()}}, [&](const char* d, size_t n) {
            buf.append(d, n);
            attached = true;
            // Goes on reading while either the ping or the event is still missing; their order
            // does not matter.
            return buf.find(": ping\n\n") == std::string::npos || buf.find("todo:login-return") == std::string::npos;
        });
    });
    // The first ping shows the stream is attached; then an event without data.
    for (int i = 0; i < 300 && !attached; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Without data the event still has a "data" member, set to null, so the page can read it the
    // same way.
    app_.Emit("todo:login-return");
    reader.join();
    EXPECT_NE(buf.find("data: {\"name\":\"todo:login-return\",\"data\":null}\n\n"), std::string::npos) << buf;
    EXPECT_NE(buf.find(": ping\n\n"), std::string::npos);
}

// Fills a folder with names that look like pictures but lead elsewhere or are no regular file, and
// expects each of them to be answered like a name that does not exist.
TEST_F(BridgeTest, FilesOnlyFromTheFolderItself) {
    fs::path root = fs::temp_directory_path() / ("kyv-bridge-" + RandomHex(8));
    fs::path dir = root / "files";
    fs::create_directories(dir / "sub.png");
    // These two lie beside the served folder, within reach of a link but not of a plain name.
    std::ofstream(root / "secret.db") << "not for the page";
    std::ofstream(root / "other.db") << "not for the page either";
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    std::ofstream(dir / "real.png", std::ios::binary) << png;
    fs::create_symlink(root / "secret.db", dir / "link.png");
    fs::create_symlink(root / "gone.db", dir / "dangling.png");
    // A hard link is a regular file and no symbolic link, so neither of those checks would catch
    // it; the count of its names does.
    fs::create_hard_link(root / "other.db", dir / "hard.png");
    // Opening a pipe for reading normally waits until someone writes. No one ever does here, so a
    // plain open would hold a bridge thread for good.
    ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    BridgeOptions o;
    o.middleware = [dir](const AssetRequest& req) -> std::optional<AssetResponse> {
        // Passes on whatever follows "/f/", slashes included, and answers each request itself, so
        // the refusals below come from ServeFile and not from the embedded files.
        return ServeFile(dir.string(), std::string_view(req.path).substr(std::string_view("/f/").size()), req);
    };
    StartBridge(std::move(o));
    httplib::Headers auth = {{kSecretHeader, bridge_->secret()}};
    struct Case {
        std::string name;
        int status;
        std::string body;
    };
    // The last case would resolve to the real picture, yet is refused because the name holds a
    // slash.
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
    // The name is whole or nothing: the system would read it only up to a NUL byte.
    EXPECT_EQ(ServeFile(dir.string(), std::string("real.png\0.txt", 13), {}).status, 404);
    fs::remove_all(root);
}

// Every refusal ends its connection, so nothing sent after it is read.
TEST_F(BridgeTest, RefusalsEndTheConnection) {
    BridgeOptions o;
    // A small limit lets the test stand right on it: 1025 bytes are refused, and a body of exactly
    // 1024 is accepted further down.
    o.max_body = 1024;
    StartBridge(std::move(o));
    std::string call_auth = Host() + Secret() + "Origin: " + bridge_->origin() + "\r\n";
    struct Case {
        std::string what;
        std::string head;
        int status;
    };
    // Most heads announce or begin something that is not sent in full, so the answer has to come
    // from the head alone: a gigabyte body is announced and none follows, and the endless lines
    // have no line end. Thirty nines do not fit in 64 bits and count as too large, not as
    // malformed. Lines, cookies and arguments share one limit of 200: 198 cookies with three
    // header lines make 201.
    std::vector<Case> cases = {
        {"call without the secret", "POST /_kyv/call HTTP/1.1\r\n" + Host() + "Content-Length: 1073741824\r\n\r\n", 403},
        {"events without the secret", "GET /_kyv/events HTTP/1.1\r\n" + Host() + "\r\n", 403},
        {"chunked call", "POST /_kyv/call HTTP/1.1\r\n" + call_auth + "Transfer-Encoding: chunked\r\n\r\n", 411},
        {"call over the body limit", "POST /_kyv/call HTTP/1.1\r\n" + call_auth + "Content-Length: 1025\r\n\r\n", 413},
        {"page with a body", "GET / HTTP/1.1\r\n" + Host() + Secret() + "Content-Length: 10\r\n\r\n", 413},
        {"another method", "PUT / HTTP/1.1\r\n" + Host() + Secret() + "Content-Length: 10\r\n\r\n", 404},
        {"endless request line", "GET /" + std::string(100 << 10, 'a'), 414},
        {"endless header line", "GET / HTTP/1.1\r\n" + Host() + "X-Long: " + std::string(100 << 10, 'a'), 431},
        // Heads the server's library would refuse with answers of its own.
        {"header line without a colon", "GET / HTTP/1.1\r\n" + Host() + Secret() + "No colon\r\n\r\n", 400},
        {"folded header line", "GET / HTTP/1.1\r\n" + Host() + Secret() + "X-A: 1\r\n  2\r\n\r\n", 400},
        {"bare line feeds", "GET / HTTP/1.1\n" + Host() + "\n", 400},
        {"control byte in a value", "GET / HTTP/1.1\r\n" + Host() + Secret() + "X-A: a\x01b\r\n\r\n", 400},
        {"NUL byte", std::string("GET /\0 HTTP/1.1", 16), 400},
        {"non-numeric length", "POST /_kyv/call HTTP/1.1\r\n" + call_auth + "Content-Length: 12x\r\n\r\n", 400},
        {"two lengths", "POST /_kyv/call HTTP/1.1\r\n" + call_auth + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"endless length", "POST /_kyv/call HTTP/1.1\r\n" + call_auth + "Content-Length: " + std::string(30, '9') + "\r\n\r\n", 413},
        {"another HTTP version", "GET / HTTP/2.0\r\n" + Host() + Secret() + "\r\n", 505},
        {"no HTTP version", "GET /\r\n\r\n", 400},
        {"header block over 16 KiB", "GET / HTTP/1.1\r\n" + Host() + Secret() + "X-Big: " + std::string(16 << 10, 'a') + "\r\n\r\n", 431},
        {"too many header lines", "GET / HTTP/1.1\r\n" + Host() + Secret() + Repeat("X-A: 1\r\n", 199) + "\r\n", 431},
        {"too many cookies", "GET / HTTP/1.1\r\n" + Host() + Secret() + "Cookie: " + Repeat("a=b; ", 198) + "\r\n\r\n", 431},
        {"too many query arguments", "GET /?" + Repeat("a=b&", 198) + " HTTP/1.1\r\n" + Host() + Secret() + "\r\n", 431},
        // The library cuts a path at an escaped NUL byte.
        {"escaped NUL in the path", "GET /assets/app.js%00.txt HTTP/1.1\r\n" + Host() + Secret() + "\r\n", 400},
    };
    // Finds a header's value in a raw answer. It searches for a line end, the name and ": "
    // together, so part of a longer name does not match, and skips name plus four characters. The
    // head keeps its last line end so the final header can be cut off too. A missing header gives
    // an empty string, as does an empty answer, where npos + 2 wraps round to 1.
    auto header = [](std::string_view answer, std::string_view name) {
        std::string_view head = answer.substr(0, answer.find("\r\n\r\n") + 2);
        std::size_t at = head.find("\r\n" + std::string(name) + ": ");
        if (at == std::string_view::npos) return std::string();
        head.remove_prefix(at + name.size() + 4);
        return std::string(head.substr(0, head.find("\r\n")));
    };
    for (const auto& c : cases) {
        RawConn k(bridge_->port());
        // The result is not checked: with a long head the bridge may refuse and close before all
        // of it is written.
        k.Send(c.head);
        std::string answer = k.ReadAnswer();
        EXPECT_EQ(StatusOf(answer), c.status) << c.what << "\n" << answer.substr(0, 300);
        EXPECT_TRUE(k.ClosedWithin(10s)) << c.what;
        // Every answer carries the same security headers and names its type.
        EXPECT_EQ(header(answer, "Content-Security-Policy"), kPagePolicy) << c.what;
        EXPECT_EQ(header(answer, "Cross-Origin-Resource-Policy"), "same-origin") << c.what;
        EXPECT_EQ(header(answer, "X-Content-Type-Options"), "nosniff") << c.what;
        EXPECT_EQ(header(answer, "Content-Type"), "text/plain; charset=utf-8") << c.what;
    }
    // An accepted request keeps its connection for the next one; a body may fill the limit.
    RawConn k(bridge_->port());
    ASSERT_TRUE(k.Send(Page()));
    EXPECT_EQ(StatusOf(k.ReadAnswer()), 200);
    std::string call = R"({"name":"taskdeck/test.Svc.List","args":[""]})";
    // The last three characters are the closing quote, bracket and brace, so the filler goes
    // inside the empty string and the JSON stays valid while the whole grows to 1024 bytes.
    call.insert(call.size() - 3, std::string(1024 - call.size(), 'x'));
    ASSERT_TRUE(k.Send("POST /_kyv/call HTTP/1.1\r\n" + call_auth + "Content-Length: 1024\r\n\r\n" + call));
    std::string answer = k.ReadAnswer();
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find(R"({"result":{"args":1,)"), std::string::npos) << answer;
    // A head at both limits, 16 KiB with 200 header lines, cookies and query arguments, is served.
    std::string full = "GET /?" + Repeat("a=b&", 19) + "a=b HTTP/1.1\r\n" + Host() + Secret() +
                       Repeat("c=d; ", 80).insert(0, "Cookie: ") + "e=f\r\n" + Repeat("X-A: 1\r\n", 95) + "X-Fill: ";
    // Fills the head to 16384 bytes exactly; the four taken off are the two line ends that close
    // it.
    full += std::string((16 << 10) - full.size() - 4, 'f') + "\r\n\r\n";
    ASSERT_EQ(full.size(), 16u << 10);
    // The count is also exactly at its limit: 20 query arguments, 81 cookies and 99 header lines
    // make 200.
    RawConn big(bridge_->port());
    ASSERT_TRUE(big.Send(full));
    EXPECT_EQ(StatusOf(big.ReadAnswer()), 200);
}

// Tells slow from stalled: a head is limited as a whole, a call's body only by its pauses, and an
// open event stream not at all.
TEST_F(BridgeTest, LateRequestsEndAtTheDeadline) {
    BridgeOptions o;
    o.request_deadline = 1s;
    StartBridge(std::move(o));
    // A request that arrives a byte at a time, never late between two bytes, is late as a whole.
    RawConn slow(bridge_->port());
    // At 50 ms a byte the filler alone would take ten seconds. The first head never becomes whole,
    // so what ends it is head_deadline, left at its default of 1000 ms.
    const std::string dribble = "GET / HTTP/1.1\r\n" + Host() + "X-Slow: " + std::string(200, 'a');
    auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    for (char c : dribble) {
        // The check is also the pause between two bytes: it waits up to 50 ms for the close.
        if ((closed = slow.ClosedWithin(50ms))) break;
        slow.Send(std::string_view(&c, 1));
    }
    EXPECT_TRUE(closed) << "still open after " << dribble.size() * 50 << " ms";
    // The lower bound shows that the deadline closed it and not an early refusal; 100 ms are left
    // for timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    // A call's body that keeps coming, as a large upload on a busy machine, is answered however
    // long it takes as a whole; one that stops for the deadline is ended.
    const std::string call = R"({"name":"taskdeck/test.Svc.Add","args":[2,3]})" + std::string(20, ' ');
    const std::string call_head = "POST /_kyv/call HTTP/1.1\r\n" + Host() + Secret() + "Origin: " + bridge_->origin() +
                                  fmt::format("\r\nContent-Length: {}\r\n\r\n", call.size());
    RawConn steady(bridge_->port());
    ASSERT_TRUE(steady.Send(call_head));
    t0 = std::chrono::steady_clock::now();
    for (char c : call) {
        ASSERT_FALSE(steady.ClosedWithin(100ms)) << "ended after " << (std::chrono::steady_clock::now() - t0) / 1ms << " ms";
        ASSERT_TRUE(steady.Send(std::string_view(&c, 1)));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
    std::string answer = steady.ReadAnswer();
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find(R"({"result":5})"), std::string::npos) << answer;
    RawConn stalled(bridge_->port());
    // Sends 10 of the 65 bytes and then stops, so the pause itself runs into the deadline.
    ASSERT_TRUE(stalled.Send(call_head + call.substr(0, 10)));
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(stalled.ClosedWithin(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    // A kept-alive connection that sends nothing more is ended too.
    RawConn idle(bridge_->port());
    ASSERT_TRUE(idle.Send(Page()));
    EXPECT_EQ(StatusOf(idle.ReadAnswer()), 200);
    EXPECT_TRUE(idle.ClosedWithin(10s));
    // A stream is not a late request.
    RawConn stream(bridge_->port());
    ASSERT_TRUE(stream.Send("GET /_kyv/events HTTP/1.1\r\n" + Host() + Secret() + "\r\n"));
    EXPECT_EQ(StatusOf(stream.ReadAnswer()), 200);
    // Two seconds are twice the request deadline, and at the default ping interval nothing is sent
    // in that time, so the stream stays open while silent.
    EXPECT_FALSE(stream.ClosedWithin(2s));
}

// Connections wait for their first head apart from the served ones: the newest waiting one pushes
// out the oldest. Past the served limit a head without the secret is not taken at all, and the
// page's own waits until a served connection ends.
TEST_F(BridgeTest, WaitingAndServedConnectionsAreBounded) {
    // Tiny bounds make each limit reachable with a handful of connections, and the long deadlines
    // keep time from closing any of them.
    BridgeOptions o;
    o.max_waiting = 3;
    o.max_connections = 2;
    o.head_deadline = 30s;     // only the bounds close connections here
    o.request_deadline = 30s;
    StartBridge(std::move(o));
    std::vector<RawConn> idle;
    for (int i = 0; i < 3; ++i) idle.emplace_back(bridge_->port(), fmt::format("127.0.0.{}", i + 2).c_str());
    // Gives the bridge time to take all three, so that the first one opened is also the oldest
    // waiting one.
    std::this_thread::sleep_for(100ms);
    for (auto& k : idle) EXPECT_FALSE(k.ClosedWithin(0ms));
    RawConn fourth(bridge_->port());
    // The fourth connection exceeds the bound of three and costs the oldest its place; the next
    // oldest stays.
    EXPECT_TRUE(idle[0].ClosedWithin(2s));
    EXPECT_FALSE(idle[1].ClosedWithin(100ms));
    // A whole head leaves the waiting ones at once.
    std::vector<RawConn> served;
    // The first of these may push out idle[1] as it arrives. Its whole head then takes it out of
    // the waiting ones, so the second finds room, and idle[2] must still be open below.
    for (int i = 0; i < 2; ++i) {
        served.emplace_back(bridge_->port());
        ASSERT_TRUE(served.back().Send(Page()));
        EXPECT_EQ(StatusOf(served.back().ReadAnswer()), 200);
    }
    EXPECT_FALSE(idle[2].ClosedWithin(100ms));
    RawConn stranger(bridge_->port());
    ASSERT_TRUE(stranger.Send("GET / HTTP/1.1\r\n" + Host() + "\r\n"));
    // Both served places are taken, so a head without the secret is dropped with no answer at all,
    // not even a refusal.
    EXPECT_EQ(stranger.ReadAnswer(2s), "");
    EXPECT_TRUE(stranger.ClosedWithin(2s));
    // The page's heads, with the secret's header or the start URL's token: each takes the room a
    // served one leaves, and is served on.
    struct Waits {
        std::string head;
        int status;
    };
    for (const Waits& w : {Waits{Page(), 200}, Waits{"GET /?token=" + bridge_->secret() + " HTTP/1.1\r\n" + Host() + "\r\n", 200}}) {
        RawConn page(bridge_->port());
        ASSERT_TRUE(page.Send(w.head));
        // The silence shows that the connection is kept waiting; the next line closes the oldest
        // served one and the answer must follow.
        EXPECT_EQ(page.ReadAnswer(300ms), "") << w.head;
        served.erase(served.begin());
        EXPECT_EQ(StatusOf(page.ReadAnswer()), w.status) << w.head;
        // Kept open, so that the second round starts with two served connections again.
        served.push_back(std::move(page));
    }
}

// A local process without the secret holds as many connections as it can, idle or sending a byte
// now and then, from several loopback addresses, and opens each again as soon as it is dropped:
// the page's calls, each on a new connection, are still answered within a second.
TEST_F(BridgeTest, ThePageIsServedWhileAnotherProcessHoldsConnections) {
    // Both ends of every connection live in this process.
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // The holders keep 5 × 120 = 600 connections, and with both ends here that is some 1200
    // descriptors, more than a common soft limit of 1024. The hard limit is respected.
    if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
        files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    StartBridge();
    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    // Per address: idle connections and slow ones that send a byte of a head every 100 ms.
    constexpr int kIdle = 70, kSlow = 50;
    // A head without an end: at a byte every 100 ms the filler alone would last over six minutes,
    // longer than the test runs.
    const std::string dribble = "GET / HTTP/1.1\r\n" + Host() + "X-Slow: " + std::string(4000, 'a');
    std::vector<std::thread> holders;
    // Stops and joins the holders however the test is left, since destroying a thread that is
    // still joinable ends the process. Declared after the flag and the threads, it is destroyed
    // before them.
    struct Join {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Join() {
            stop = true;
            for (auto& t : threads) t.join();
        }
    } join{stop, holders};
    // The 600 connections are more than the 384 that may wait and the 120 that may be served put
    // together, so some are being dropped all the time.
    for (int a = 1; a <= 5; ++a)
        holders.emplace_back([&, a] {
            const std::string source = fmt::format("127.0.0.{}", a);
            std::vector<RawConn> conns;
            std::vector<std::size_t> sent(kIdle + kSlow, 0);
            for (int i = 0; i < kIdle + kSlow; ++i) conns.emplace_back(bridge_->port(), source.c_str());
            while (!stop) {
                for (std::size_t i = 0; i < conns.size() && !stop; ++i) {
                    if (conns[i].ClosedWithin(0ms)) {
                        conns[i] = RawConn(bridge_->port(), source.c_str());
                        // The new connection starts its head again from the first byte.
                        sent[i] = 0;
                        ++reopened;
                    }
                    if (i >= static_cast<std::size_t>(kIdle) && sent[i] < dribble.size())
                        conns[i].Send(std::string_view(dribble).substr(sent[i]++, 1));
                }
                std::this_thread::sleep_for(100ms);
            }
        });
    std::this_thread::sleep_for(1500ms);  // every slot the process can take is taken
    for (int call = 0; call < 15; ++call) {
        auto t0 = std::chrono::steady_clock::now();
        // A new client means a new connection, so each call has to get past the held ones again.
        httplib::Client page("127.0.0.1", bridge_->port());
        // Generous limits, so that a slow answer is measured and reported below and does not just
        // end as a failed request.
        page.set_connection_timeout(5, 0);
        page.set_read_timeout(5, 0);
        auto r = page.Post("/_kyv/call", Auth(), R"({"name":"taskdeck/test.Svc.Add","args":[2,3]})", "application/json");
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_TRUE(r) << "call " << call << ": " << httplib::to_string(r.error());
        if (r) {
            EXPECT_EQ(r->body, R"({"result":5})");
        }
        EXPECT_LT(took, 1s) << "call " << call << " took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        std::this_thread::sleep_for(150ms);
    }
    // The process did hold its connections: they were dropped and opened again.
    EXPECT_GT(reopened.load(), 5 * (kIdle + kSlow));
}

// Forty open streams and six blocked calls must leave room for a quick call and a page.
TEST_F(BridgeTest, StreamsAndSlowCallsHoldNoThread) {
    std::promise<void> release;
    // Shared, because several calls wait on the one release at the same time; each waits on the
    // copy held by the method.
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
        ASSERT_TRUE(streams.back().Send("GET /_kyv/events HTTP/1.1\r\n" + Host() + Secret() + "\r\n"));
        ASSERT_EQ(StatusOf(streams.back().ReadAnswer()), 200);  // the head comes before any event
    }
    // More slow calls than polling threads, fewer than a browser's connections to one host.
    std::vector<std::future<httplib::Result>> waits;
    for (int i = 0; i < 6; ++i)
        waits.push_back(std::async(std::launch::async, [&] {
            // A client of its own for each call: the shared one is needed below while these are
            // still waiting.
            httplib::Client k("127.0.0.1", bridge_->port());
            k.set_read_timeout(60, 0);
            return k.Post("/_kyv/call", Auth(), R"({"name":"taskdeck/test.Slow.Wait"})", "application/json");
        }));
    // Answered while all the slow calls are held, since the release comes only after this call and
    // the page have been checked.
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
    // Stop has to end the streams itself: their clients are still connected and would not close
    // them.
    bridge_->Stop();  // with the streams still open
    for (auto& s : streams) EXPECT_TRUE(s.ClosedWithin(10s));
}

// Quick methods come to run on the polling threads; one that was slow there must leave them.
TEST_F(BridgeTest, AMethodOnceSlowNoLongerHoldsOthers) {
    // Tells the runs apart and also lets the test see when the blocked run has begun.
    std::atomic<int> runs{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(app_.Bind({"taskdeck/test.Turn", {{"Call", [&runs, released](const Args&) -> Result<Json> {
                                                      // Runs 1 to 11 return at once, which lets the method
                                                      // show itself quick; run 12 takes 50 ms; run 13
                                                      // blocks until released. By then the method must
                                                      // have lost its place on the polling threads.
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
        // Doubled braces stand for single ones in the format, so run 1 expects {"result":1}.
        EXPECT_EQ(r->body, fmt::format(R"({{"result":{}}})", i));
    }
    // Connections spread over the polling threads; those sharing one with the blocked call must
    // not wait for it.
    std::vector<RawConn> conns;
    // A page is fetched on each connection first, so all ten are being served before the blocked
    // call starts.
    for (int i = 0; i < 10; ++i) {
        conns.emplace_back(bridge_->port());
        ASSERT_TRUE(conns.back().Send(Page()));
        ASSERT_EQ(StatusOf(conns.back().ReadAnswer()), 200);
    }
    const std::string call_auth = Host() + Secret() + "Origin: " + bridge_->origin() + "\r\n";
    auto post = [&](const std::string& body) {
        return fmt::format("POST /_kyv/call HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}", call_auth, body.size(), body);
    };
    // This is run 13. The loop below waits until it is inside the method, so the calls that follow
    // really meet a blocked one.
    ASSERT_TRUE(conns[0].Send(post(turn)));
    while (runs < 13) std::this_thread::yield();
    // If run 13 sat on a polling thread, the connections sharing that thread would get no answer
    // within ten seconds.
    for (std::size_t i = 1; i < conns.size(); ++i) {
        ASSERT_TRUE(conns[i].Send(post(R"({"name":"taskdeck/test.Svc.Add","args":[1,2]})")));
        std::string answer = conns[i].ReadAnswer(10s);
        EXPECT_NE(answer.find(R"({"result":3})"), std::string::npos) << i << ": " << answer;
    }
    release.set_value();
    EXPECT_NE(conns[0].ReadAnswer().find(R"({"result":13})"), std::string::npos);
}

// A process out of descriptors still lets the page in: the oldest waiting connection makes room,
// and the bridge does not spin on a queue it cannot take from.
TEST(BridgeDescriptors, OutOfDescriptorsTheOldestWaitingMakesRoom) {
    int to_parent[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    // A process of its own, since the lowered limit would otherwise starve the test too, and so
    // that its processor time can be read apart.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The bridge's process: a few descriptors more than it needs to start.
        Application app;
        // Default options, so there are no page files and the start page is answered with 404.
        Bridge bridge(app, {});
        int open_now = 0;
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) open_now += e.path().empty() ? 0 : 1;
        // The limit is set from what is open now, because the test process may have handed down
        // any number of descriptors. Sixteen more have to do for the bridge's own needs and its
        // connections.
        rlimit few{static_cast<rlim_t>(open_now + 16), static_cast<rlim_t>(open_now + 16)};
        // _exit leaves without running the handlers and buffers inherited from the test process,
        // which would otherwise act twice.
        if (setrlimit(RLIMIT_NOFILE, &few) != 0 || !bridge.Start()) _exit(1);
        // Written only after Start, so the line also tells the parent that the bridge is ready.
        std::string line = fmt::format("{} {}\n", bridge.port(), bridge.secret());
        if (::write(to_parent[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
        ::pause();
        _exit(0);
    }
    ::close(to_parent[1]);
    char buf[128] = {};
    // The parent has closed its own writing end, so a child that fails gives an end of file here
    // and not an endless wait. One byte of the buffer is left for the terminating zero.
    ASSERT_GT(::read(to_parent[0], buf, sizeof buf - 1), 0);
    ::close(to_parent[0]);
    int port = 0;
    char secret[100] = {};
    ASSERT_EQ(std::sscanf(buf, "%d %99s", &port, secret), 2);
    std::vector<RawConn> idle;
    // Forty connections are well over the sixteen descriptors to spare.
    for (int i = 0; i < 40; ++i) idle.emplace_back(port);
    std::this_thread::sleep_for(300ms);
    // Reads the child's processor time from its stat line. The program name in it may hold spaces
    // or parentheses, so the fields are counted from after the last ")"; the first is then the
    // state, and user and system time are at 11 and 12.
    auto cpu = [child] {
        std::ifstream in(fmt::format("/proc/{}/stat", child));
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> f((std::istream_iterator<std::string>(fields)), {});
        return std::stol(f[11]) + std::stol(f[12]);  // utime + stime, in ticks
    };
    long before = cpu();
    std::this_thread::sleep_for(500ms);
    long spent = cpu() - before;
    RawConn page(port);
    ASSERT_TRUE(page.Send(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}: {}\r\n\r\n", port, kSecretHeader, secret)));
    // Kept in a variable so that the child is ended and collected before the checks.
    int status = StatusOf(page.ReadAnswer(2s));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(status, 404);  // no page files here: the bridge's own answer
    // With 100 ticks a second the bound is 20 ticks, or 200 ms of the half second; a loop that
    // kept retrying would use nearly all of it.
    EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 5) << "ticks spent in half a second while out of descriptors";
}

// Shows both answers to a taken port, then the channel defaults and the environment variable that
// replaces them.
TEST(BridgePort, BusyPortFallsBackAndChannelsHaveDefaults) {
    Application app;
    Bridge first(app, {});
    ASSERT_TRUE(first.Start());
    BridgeOptions o;
    // The first bridge is still running and holds this port, which makes it busy for the next two.
    o.port = first.port();
    Bridge second(app, o);
    ASSERT_TRUE(second.Start());
    EXPECT_NE(second.port(), first.port());
    o.fallback_when_busy = false;
    Bridge third(app, o);
    EXPECT_FALSE(third.Start());

    // A value inherited from the surrounding environment would replace the defaults checked here.
    unsetenv("KYV_UI_PORT");
    EXPECT_EQ(*DefaultPort("stable"), 47311);
    EXPECT_EQ(*DefaultPort("beta"), 47312);
    EXPECT_EQ(*DefaultPort("dev"), 47313);
    setenv("KYV_UI_PORT", "0", 1);
    EXPECT_EQ(*DefaultPort("stable"), 0);
    // A number with anything after it is an error; it is neither read as 80 nor ignored in favour
    // of the default.
    setenv("KYV_UI_PORT", "80x", 1);
    EXPECT_FALSE(DefaultPort("stable"));
    // The environment belongs to the whole process, so it is left without the variable for tests
    // that run later.
    unsetenv("KYV_UI_PORT");
}

// Checks the two places the headless frontend gives the URL: a line on its output, and a file that
// only the owner may read and that lasts as long as the run.
TEST(Headless, PrintsURLAndWritesPrivateFile) {
    fs::path dir = fs::temp_directory_path() / ("kyv-headless-" + RandomHex(8));
    fs::create_directories(dir);
    std::string file = (dir / "ui-url").string();
    char* out_buf = nullptr;
    size_t out_len = 0;
    // Collects the output in memory. The buffer and its length are certain only after a flush or
    // close, and the buffer must be freed by the caller.
    std::FILE* out = open_memstream(&out_buf, &out_len);
    HeadlessFrontend fe(file, out);
    // Run does not return until Quit, so it has a thread of its own; the file's appearance shows
    // that it is under way.
    std::thread t([&] { EXPECT_TRUE(fe.Run("http://127.0.0.1:1/?token=x")); });
    for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(file));
    // The URL contains the token, so the file must be readable and writable for the owner and
    // closed to everyone else.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "http://127.0.0.1:1/?token=x");
    // Comes after the file has been read, because quitting removes it.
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
