// The real kyv-todo, headless, with the extension's start-up in place: tasks are added, completed
// and listed through the bridge as the page does it, signed out and signed in.
//
// SignedIn runs kyv-todo-sandbox (KYV_TODO_SANDBOX_BIN) against the fake account service, inside
// a private D-Bus session with the keyring (testing/keyring-session.sh), with an xdg-open stand-in
// on PATH that records the address it was given.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "platform/process/process.h"
#include "testing/fake_proxy.h"
#include "testing/fake_service.h"
#include "todo/app/testing/program.h"
#include "todo/pro/network/network.h"

namespace kyv::todo::pro {
namespace {

namespace fs = std::filesystem;
using app::testing::Program;
using namespace std::chrono_literals;

const std::string kPro = "taskdeck-pro/pro/service.ProService.";

class ProProcess : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("kyv-pro-" + RandomHex(8));
        fs::create_directories(home_);
    }
    void TearDown() override {
        if (program_) {
            EXPECT_EQ(program_->Stop(), 0);
        }
        program_.reset();
        fs::remove_all(home_);
    }
    void Start(Program::Options o = {}) {
        auto p = Program::Start(home_, std::move(o));
        ASSERT_TRUE(p) << p.error().message;
        program_ = std::move(*p);
    }
    Json Must(const std::string& name, Json args = Json::array()) {
        auto r = program_->Call(name, std::move(args));
        EXPECT_TRUE(r) << name << ": " << r.error().message;
        return r ? *r : Json();
    }
    std::string Error(const std::string& name, Json args = Json::array()) {
        auto r = program_->Call(name, std::move(args));
        return r ? "succeeded: " + json::Write(*r) : r.error().message;
    }
    // The everyday path: add a task, complete it, find it done in the list.
    Json AddCompleteAndList(const std::string& content) {
        Json task = Must("taskdeck/controller.Controller.AddTodo", Json::array({Json{{"content", content}}}));
        std::string id = std::to_string(task["id"].get<uint64_t>());
        EXPECT_EQ(Must("taskdeck/controller.Controller.MarkDone", {id})["isDone"], true);
        Json listed;
        for (const auto& t : Must("taskdeck/controller.Controller.GetTodos"))
            if (t["id"] == task["id"]) listed = t;
        EXPECT_EQ(listed["isDone"], true) << content;
        EXPECT_EQ(Must("taskdeck/controller.Controller.SetTodoStatus", {id, "active"})["isDone"], false);
        return task;
    }

    fs::path home_;
    std::unique_ptr<Program> program_;
};

TEST_F(ProProcess, SignedOut) {
    Start();
    EXPECT_EQ(Must(kPro + "Ping"), "pong");
    // The start-up attached the store: the service answers.
    EXPECT_EQ(Must(kPro + "GetNetworkConfig")["proxyEnabled"], false);
    EXPECT_EQ(json::Write(Must(kPro + "AccountState")), R"({"loggedIn":false})");
    AddCompleteAndList("buy milk");
    EXPECT_EQ(Error(kPro + "GetAccountStatisticsTodos"), "sign in to view statistics");
    // Lifecycle methods are not bound.
    EXPECT_NE(Error(kPro + "Attach").find("HTTP 404"), std::string::npos);

    // The next start finds its task and still completes it.
    EXPECT_EQ(program_->Stop(), 0);
    Start();
    Json list = Must("taskdeck/controller.Controller.GetTodos");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(Must("taskdeck/controller.Controller.MarkDone", {std::to_string(list[0]["id"].get<uint64_t>())})["isDone"],
              true);
    // The settings and the task store answer.
    EXPECT_EQ(Must(kPro + "SaveNetworkConfig", Json::array({{{"proxyEnabled", false}, {"proxyUrl", " "}}})), Json());
    EXPECT_EQ(Error(kPro + "CreateTodo", Json::array({"  "})), "content must not be empty");
    EXPECT_TRUE(Must(kPro + "CreateTodo", Json::array({"buy milk"})).is_number_unsigned());
}

TEST_F(ProProcess, SignedIn) {
    const char* sandbox = std::getenv("KYV_TODO_SANDBOX_BIN");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!sandbox || !bus) GTEST_SKIP() << "runs in a keyring session with KYV_TODO_SANDBOX_BIN";

    // The user's browser: records the address and nothing else.
    fs::path bin = home_ / "bin", opened = home_ / "opened";
    fs::create_directories(bin);
    {
        std::ofstream s(bin / "xdg-open");
        s << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);

    // The account service: the flow completes once the browser was given its address.
    testing::FakeService account;
    account.Reply("POST", "/api/v1/auth/desktop/flows", 200,
                  R"({"data":{"flow_id":"f1","login_url":")" + account.url() + R"(/login?flow=f1","expires_in":600}})");
    account.Handle("GET", "/api/v1/auth/desktop/flows/f1", [opened](const testing::Recorded&, httplib::Response& res) {
        res.set_content(fs::exists(opened) ? R"({"data":{"status":"completed","ticket":"tk"}})" : R"({"data":{"status":"pending"}})",
                        "application/json");
    });
    account.Reply("POST", "/api/v1/auth/desktop/ticket-exchange", 200,
                  R"({"data":{"access_token":"at-1","access_token_expires_in":900,"refresh_token":"rt-1","device_id":"dev-1","email":"ann@example.com"}})");
    account.Reply("GET", "/api/v1/auth/me", 200, R"({"data":{"user_id":"u-1","email":"ann@example.com","display_name":"Ann"}})");

    Program::Options o;
    o.bin = sandbox;
    o.env = {"PATH=" + bin.string() + ":/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + std::string(bus),
             "KYV_ACCOUNT_BASE_URL=" + account.url()};
    Start(o);
    Json before = AddCompleteAndList("before signing in");

    Must(kPro + "BrowserLogin", {"en"});
    Json state;
    for (int i = 0; i < 300 && state["userId"] != "u-1"; ++i) {
        std::this_thread::sleep_for(100ms);  // polls what the page would hear as "pro:state:changed"
        state = Must(kPro + "AccountState");
    }
    ASSERT_EQ(state["userId"], "u-1") << json::Write(state);
    {
        std::ifstream s(opened);
        std::stringstream got;
        got << s.rdbuf();
        EXPECT_EQ(got.str(), account.url() + "/login?flow=f1&lang=en");
    }

    // Feedback signed in becomes a support ticket of the account.
    account.Reply("POST", "/api/v1/me/support/tickets", 200, R"({"data":{"ticket":{"id":"T-1"}}})");
    EXPECT_EQ(json::Write(Must(kPro + "SubmitFeedback",
                               Json::array({{{"category", "problem"}, {"message", "it broke"}, {"contact", "ann@example.com"}}}))),
              R"({"ticketId":"T-1"})");
    Json ticket;
    for (const auto& r : account.Requests())
        if (r.path == "/api/v1/me/support/tickets") ticket = *json::Parse(r.body);
    EXPECT_EQ(ticket["category"], "technical");
    EXPECT_TRUE(ticket["content"].get<std::string>().ends_with("\n\nReply contact: ann@example.com")) << ticket;

    Json mine = AddCompleteAndList("after signing in");
    // The task made signed out is still everyone's; the new one is the account's.
    Json stats = Must(kPro + "GetAccountStatisticsTodos");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0]["uuid"], mine["uuid"]);
    EXPECT_EQ(Must("taskdeck/controller.Controller.GetTodos").size(), 2u);

    // The session lives in the keyring: the next start is signed in without signing in again.
    EXPECT_EQ(program_->Stop(), 0);
    Start(o);
    EXPECT_EQ(Must(kPro + "AccountState")["loggedIn"], true);
    AddCompleteAndList("next start");
    EXPECT_EQ(Must(kPro + "GetAccountStatisticsTodos").size(), 2u);

    Must(kPro + "Logout");
    EXPECT_EQ(json::Write(Must(kPro + "AccountState")), R"({"loggedIn":false})");
    AddCompleteAndList("signed out again");
    std::string before_id = std::to_string(before["id"].get<uint64_t>());
    EXPECT_EQ(Must("taskdeck/controller.Controller.MarkDone", {before_id})["isDone"], true);
    EXPECT_EQ(Must("taskdeck/controller.Controller.GetTodos").size(), 4u);
}

// The first-launch statistic across two starts of the sandbox build: sent once when switched on,
// never again after a restart.
TEST_F(ProProcess, LaunchStatisticOnce) {
    const char* sandbox = std::getenv("KYV_SANDBOX_PROGRAM");
    if (!sandbox) GTEST_SKIP() << "needs KYV_SANDBOX_PROGRAM";
    testing::FakeService origin;
    origin.Reply("POST", "/api/v1/public/product-journey", 200, "{}");
    Program::Options o;
    o.bin = sandbox;
    o.env = {"KYV_ACCOUNT_BASE_URL=" + origin.url()};

    Start(o);
    EXPECT_EQ(Must(kPro + "LaunchStatisticsEnabled"), false);
    EXPECT_EQ(Must(kPro + "SetLaunchStatistics", {true}), Json());
    ASSERT_EQ(origin.WaitForRequests(1), 1u);
    auto sent = origin.Requests()[0];
    EXPECT_EQ(sent.path, "/api/v1/public/product-journey");
    auto record = json::Parse(sent.body);
    ASSERT_TRUE(record) << sent.body;
    EXPECT_EQ((*record)["event"], "first_launch");
    EXPECT_EQ((*record)["platform"], "linux-amd64");
    EXPECT_EQ(program_->Stop(), 0);

    Start(o);
    EXPECT_EQ(Must(kPro + "LaunchStatisticsEnabled"), true);
    EXPECT_EQ(program_->Stop(), 0);
    program_.reset();
    EXPECT_EQ(origin.Count(), 1u);
}

// Feedback signed out: the field rules, and the public endpoints at the build environment's own
// address (here reached through the user's proxy setting, which the fake proxy refuses).
TEST_F(ProProcess, FeedbackSignedOut) {
    const char* sandbox = std::getenv("KYV_SANDBOX_PROGRAM");
    const char* origin = std::getenv("KYV_SANDBOX_ORIGIN");  // the sandbox build's own address
    if (!sandbox || !origin) GTEST_SKIP() << "needs KYV_SANDBOX_PROGRAM and KYV_SANDBOX_ORIGIN";
    auto host = network::ParseURL(origin);
    ASSERT_TRUE(host) << origin;
    testing::FakeService account;
    testing::FakeProxy proxy;
    Program::Options o;
    o.bin = sandbox;
    o.env = {"KYV_ACCOUNT_BASE_URL=" + account.url()};
    Start(o);
    Must(kPro + "SaveNetworkConfig", Json::array({{{"proxyEnabled", true}, {"proxyUrl", proxy.url()}}}));
    EXPECT_EQ(Error(kPro + "SubmitFeedback", Json::array({{{"category", "problem"}, {"message", " "}}})), "FEEDBACK_INVALID");
    EXPECT_EQ(Error(kPro + "SubmitFeedback",
                    Json::array({{{"category", "problem"}, {"message", "hi"}, {"contact", "Ann <ann@example.com>"}}})),
              "FEEDBACK_EMAIL_INVALID");
    EXPECT_EQ(Error(kPro + "UploadFeedbackAttachment",
                    Json::array({{{"filename", "a.svg"}, {"contentType", "image/svg+xml"}, {"data", "PHN2Zz4="}}})),
              "FEEDBACK_ATTACHMENT_INVALID");
    EXPECT_TRUE(proxy.Log().empty());
    EXPECT_EQ(Error(kPro + "UploadFeedbackAttachment",
                    Json::array({{{"filename", "a.png"}, {"contentType", "image/png"}, {"data", "iVBORw0K"}}})),
              "FEEDBACK_ATTACHMENT_NETWORK");
    EXPECT_EQ(Error(kPro + "SubmitFeedback",
                    Json::array({{{"category", "problem"}, {"message", "hi"}, {"attachments", {"https://cdn.example/a"}}}})),
              "FEEDBACK_NETWORK");
    auto log = proxy.Log();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& e : log) EXPECT_EQ(e.method + " " + e.target, "CONNECT " + host->host + ":443");
    EXPECT_EQ(account.Count(), 0u);
}

}  // namespace
}  // namespace kyv::todo::pro
