#include "todo/pro/service/service.h"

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
#include "todo/pro/service/testing/fixture.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(ServiceTest, BoundMethodsBeforeAndAfterAttach) {
    ProService svc(std::make_shared<controllerTodoStore>());
    platform::desktop::Application app;
    ASSERT_TRUE(app.Bind(svc.Service()));
    std::set<std::string> names;
    for (const auto& m : app.services().back().methods) names.insert(m.name);
    EXPECT_EQ(names, (std::set<std::string>{"AccountState", "BrowserLogin", "ControlFocusTimer", "CreateTodo",
                                            "GetAccountFocusRecords", "GetAccountStatisticsTodos",
                                            "GetAppearancePreference", "GetFocusTaskChoices", "GetFocusTimerState",
                                            "GetNetworkConfig", "GetState", "GetStatisticsTodo",
                                            "LaunchStatisticsEnabled", "Logout", "OpenAccountCenter",
                                            "OpenAppleAccountDeletion", "Ping", "RefreshAccount", "ResumeBrowserLogin",
                                            "SaveAppearancePreference", "SaveNetworkConfig", "SetLaunchStatistics",
                                            "StartAccountSync", "StartFocusTimer", "SubmitFeedback",
                                            "UpdateStatisticsTodo", "UploadFeedbackAttachment"}));
    // The ids the page's generated module calls.
    EXPECT_NE(app.FindByID(1742642361), nullptr);
    EXPECT_NE(app.FindByID(621794420), nullptr);
    EXPECT_EQ(app.Find(std::string(kQualifiedType) + ".Attach"), nullptr);

    EXPECT_EQ(*Call(app, "Ping", Json::array()), "pong");
    for (auto [m, args] : {std::pair{"GetNetworkConfig", Json::array()},
                           std::pair{"SaveNetworkConfig", Json::array({Json::object()})},
                           std::pair{"CreateTodo", Json::array({"buy milk"})},
                           std::pair{"GetFocusTimerState", Json::array()},
                           std::pair{"LaunchStatisticsEnabled", Json::array()},
                           std::pair{"SetLaunchStatistics", Json::array({true})}}) {
        auto r = Call(app, m, args);
        ASSERT_FALSE(r) << m;
        EXPECT_EQ(r.error().message, "pro service is not initialized") << m;
    }
    // The shared transport reads its settings through the same check.
    testing::FakeService remote;
    network::Request req;
    req.URL = remote.url() + "/x";
    auto early = svc.networkTransport()->RoundTrip(req);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "pro service is not initialized");
    EXPECT_EQ(remote.Count(), 0u);

    svc.Attach(&app, store_);
    EXPECT_EQ(json::Write(*Call(app, "GetNetworkConfig", Json::array())), R"({"proxyEnabled":false,"proxyUrl":""})");
    ASSERT_TRUE(Call(app, "SaveNetworkConfig", Json::array({{{"proxyEnabled", true}, {"proxyUrl", "  http://127.0.0.1:7890/ \t"}}})));
    EXPECT_EQ(*store_->GetSetting("network_proxy"), R"({"proxyEnabled":true,"proxyUrl":"http://127.0.0.1:7890/"})");
    auto bad = Call(app, "SaveNetworkConfig", Json::array({{{"proxyEnabled", true}, {"proxyUrl", "socks5://h:1"}}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, std::string(network::kProxyInvalidText));
    EXPECT_EQ(Call(app, "SaveNetworkConfig", Json::array({{{"proxyEnabled", "yes"}}})).error().message,
              "argument 0: proxyEnabled must be a boolean");
    EXPECT_EQ(*store_->GetSetting("network_proxy"), R"({"proxyEnabled":true,"proxyUrl":"http://127.0.0.1:7890/"})");

    // A row that is not the settings' JSON fails the read and every shared request, until saved again.
    ASSERT_TRUE(store_->SetSetting("network_proxy", "{broken"));
    EXPECT_EQ(Call(app, "GetNetworkConfig", Json::array()).error().message, "网络配置读取失败，请重新保存网络设置");
    auto blocked = svc.networkTransport()->RoundTrip(req);
    EXPECT_EQ(blocked.error().message, "网络配置读取失败，请重新保存网络设置");
    ASSERT_TRUE(store_->SetSetting("network_proxy", R"({"proxyEnabled":false,"proxyUrl":"http://user:pw@h"})"));
    EXPECT_EQ(Call(app, "GetNetworkConfig", Json::array()).error().message, std::string(network::kProxyInvalidText));
    ASSERT_TRUE(store_->SetSetting("network_proxy", ""));
    EXPECT_TRUE(svc.networkTransport()->RoundTrip(req));
}

TEST_F(ServiceTest, SharedTransportFollowsSavedSettingsAndReports) {
    ProService svc(nullptr);
    platform::desktop::Application app;
    svc.Attach(&app, store_);

    std::vector<std::shared_ptr<network::Transport>> seen(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = svc.networkTransport(); });
    for (auto& t : threads) t.join();
    for (const auto& t : seen) EXPECT_EQ(t, seen[0]);

    testing::FakeService remote;
    remote.Reply("GET", "/api/v1/auth/me", 200, "{}");
    remote.Reply("GET", "/moved", testing::Canned{307, "", "text/plain", {{"Location", "/api/v1/auth/me"}}});
    testing::FakeProxy proxy;
    auto client = svc.networkHTTPClient(20s);
    network::Request req;
    req.URL = remote.url() + "/api/v1/auth/me";
    ASSERT_TRUE(client.Do(req));
    EXPECT_TRUE(proxy.Log().empty());
    ASSERT_TRUE(svc.SaveNetworkConfig({true, proxy.url()}));
    ASSERT_TRUE(client.Do(req));  // the next request already goes through the proxy
    ASSERT_EQ(proxy.Log().size(), 1u);
    EXPECT_EQ(proxy.Log()[0].target, req.URL);

    req.URL = remote.url() + "/moved";
    auto moved = client.Do(req);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "Get \"" + remote.url() + "/api/v1/auth/me\": KYV service redirects are rejected");

    // A failure through the proxy reaches the daily log.
    ASSERT_TRUE(svc.SaveNetworkConfig({true, "http://127.0.0.1:" + std::to_string(testing::ClosedPort())}));
    req.URL = remote.url() + "/api/v1/auth/me";
    auto down = client.Do(req);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message, "连接服务：网络连接失败，请检查代理地址及代理服务后重试");
    std::string log;
    for (const auto& e : fs::directory_iterator(utils::Log().dir()))
        if (e.path().extension() == ".log") {
            std::ifstream in(e.path());
            log += std::string(std::istreambuf_iterator<char>(in), {});
        }
    EXPECT_NE(log.find("Zido HTTP failure operation=account_service stage=tcp kind=connection proxy=true elapsed_ms="),
              std::string::npos)
        << log;
}

TEST_F(ServiceTest, EmitAndCreateTodo) {
    platform::desktop::Application app;
    std::vector<platform::desktop::Event> events;
    app.Subscribe([&](const platform::desktop::Event& e) { events.push_back(e); });
    ProService svc(std::make_shared<controllerTodoStore>());
    svc.emit("pro:chat:delta", {1, "r"});  // not attached: dropped
    EXPECT_TRUE(events.empty());
    svc.Attach(&app, store_);
    ChatEventPayload p;
    p.ConvID = 7;
    p.RequestID = "req-1";
    p.Content = "hi";
    p.DeliveryState = "running";
    svc.emit("pro:chat:delta", p);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "pro:chat:delta");
    EXPECT_EQ(json::Write(events[0].data), R"({"convId":7,"requestId":"req-1","content":"hi","deliveryState":"running"})");
    EXPECT_EQ(json::Write(ChatEventPayload{}.ToJson()), R"({"convId":0})");

    EXPECT_EQ(svc.CreateTodo("buy milk").error().message, "controller is not initialized");
    controller::SetSharedController(std::make_shared<controller::Controller>(db_));
    EXPECT_EQ(svc.CreateTodo(" \n ").error().message, "content must not be empty");
    auto id = svc.CreateTodo("  buy milk\n");
    ASSERT_TRUE(id) << id.error().message;
    auto todos = controller::SharedController()->tasks.GetTodos();
    ASSERT_TRUE(todos);
    ASSERT_EQ(todos->size(), 1u);
    EXPECT_EQ((*todos)[0].ID, *id);
    EXPECT_EQ((*todos)[0].Content, "buy milk");
    ProService no_store(nullptr);
    no_store.Attach(&app, store_);
    EXPECT_EQ(no_store.CreateTodo("x").error().message, "todo store is not available");
}

}  // namespace
}  // namespace kyv::todo::pro::service
