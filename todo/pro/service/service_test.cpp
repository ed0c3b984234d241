/*
 * Runs the service against a real store with fake HTTP servers, and events against an in-process
 * application. The first test follows one client through direct, proxied, redirected and failing
 * requests, each step relying on the settings saved before it. The second covers events before and
 * after attaching, then task creation through a real controller.
 */
#include "todo/pro/service/service.h"
#include "todo/pro/ai/todos.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "testing/fake_proxy.h"
#include "testing/fake_service.h"
#include "testing/raw_server.h"
#include "todo/controller/controller.h"
#include "todo/db/init.h"
#include "todo/release/release.h"
#include "todo/pro/testing/fixture.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro::service {
namespace {

using testing::ServiceTest;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(ServiceTest, SharedTransportFollowsSavedSettingsAndReports) {
    ProService svc(store_, nullptr);
    platform::desktop::Application app;
    svc.Attach(&app);

    // Sixteen threads race for the first use; equal pointers show that one transport was made and
    // shared.
    std::vector<std::shared_ptr<network::Transport>> seen(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = svc.networkTransport(); });
    for (auto& t : threads) t.join();
    for (const auto& t : seen) EXPECT_EQ(t, seen[0]);

    kyv::testing::FakeService remote;
    remote.Reply("GET", "/api/v1/auth/me", 200, "{}");
    remote.Reply("GET", "/moved", kyv::testing::Canned{307, "", "text/plain", {{"Location", "/api/v1/auth/me"}}});
    kyv::testing::FakeProxy proxy;
    auto client = svc.networkHTTPClient(20s);
    network::Request req;
    req.URL = remote.url() + "/api/v1/auth/me";
    ASSERT_TRUE(client.Do(req));
    // Nothing was saved yet, so the first request went direct. The same client is kept below to
    // show that settings are read per request, not when the client is made.
    EXPECT_TRUE(proxy.Log().empty());
    ASSERT_TRUE(svc.SaveNetworkConfig({true, proxy.url()}));
    ASSERT_TRUE(client.Do(req));  // the next request already goes through the proxy
    ASSERT_EQ(proxy.Log().size(), 1u);
    EXPECT_EQ(proxy.Log()[0].target, req.URL);

    req.URL = remote.url() + "/moved";
    auto moved = client.Do(req);
    ASSERT_FALSE(moved);
    // The error names the redirect's target, not the /moved address that was asked for.
    EXPECT_EQ(moved.error().message, "Get \"" + remote.url() + "/api/v1/auth/me\": KYV service redirects are rejected");

    // A failure through the proxy reaches the daily log.
    ASSERT_TRUE(svc.SaveNetworkConfig({true, "http://127.0.0.1:" + std::to_string(kyv::testing::ClosedPort())}));
    req.URL = remote.url() + "/api/v1/auth/me";
    auto down = client.Do(req);
    ASSERT_FALSE(down);
    // The caller gets a readable message, while the technical stage and kind go to the log line
    // checked below.
    EXPECT_EQ(down.error().message, "连接服务：网络连接失败，请检查代理地址及代理服务后重试");
    std::string log;
    // All .log files are joined, so the check does not depend on which one took the line.
    for (const auto& e : fs::directory_iterator(utils::Log().dir()))
        if (e.path().extension() == ".log") {
            std::ifstream in(e.path());
            log += std::string(std::istreambuf_iterator<char>(in), {});
        }
    // The match stops at elapsed_ms= because the time varies from run to run.
    EXPECT_NE(log.find("Zido HTTP failure operation=account_service stage=tcp kind=connection proxy=true elapsed_ms="),
              std::string::npos)
        << log;
}

TEST_F(ServiceTest, EmitAndCreateTodo) {
    platform::desktop::Application app;
    std::vector<platform::desktop::Event> events;
    app.Subscribe([&](const platform::desktop::Event& e) { events.push_back(e); });
    controller::Controller tasks(db_);
    auto store = std::make_shared<ai::controllerTodoStore>(&tasks, db_);
    ProService svc(store_, [store](std::string_view text) { return store->Create(text); });
    svc.Emit("pro:chat:delta", ai::ChatEventPayload{1, "r"}.ToJson());  // not attached: dropped
    EXPECT_TRUE(events.empty());
    svc.Attach(&app);
    ai::ChatEventPayload p;
    p.ConvID = 7;
    p.RequestID = "req-1";
    p.Content = "hi";
    p.DeliveryState = "running";
    svc.Emit("pro:chat:delta", p.ToJson());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "pro:chat:delta");
    EXPECT_EQ(json::Write(events[0].data), R"({"convId":7,"requestId":"req-1","content":"hi","deliveryState":"running"})");
    // A default payload writes convId even at 0 and leaves out the other fields.
    EXPECT_EQ(json::Write(ai::ChatEventPayload{}.ToJson()), R"({"convId":0})");

    // Whitespace alone counts as empty, and the creator is not reached.
    EXPECT_EQ(svc.CreateTodo(" \n ").error().message, "content must not be empty");
    auto id = svc.CreateTodo("  buy milk\n");
    ASSERT_TRUE(id) << id.error().message;
    auto todos = tasks.tasks.GetTodos();
    ASSERT_TRUE(todos);
    ASSERT_EQ(todos->size(), 1u);
    EXPECT_EQ((*todos)[0].ID, *id);
    EXPECT_EQ((*todos)[0].Content, "buy milk");
    // An empty creator fails only when a task is made; attaching still works.
    ProService no_store(store_, nullptr);
    no_store.Attach(&app);
    EXPECT_EQ(no_store.CreateTodo("x").error().message, "todo store is not available");
}

}  // namespace
}  // namespace kyv::todo::pro::service
