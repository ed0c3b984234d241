// The first-launch statistic against the fake account origin: the row's transitions, exactly one
// request per data folder, and the versions that send nothing. Destroying the statistic ends its
// tasks and waits for them, so after it the fake's count is final.
#include "todo/pro/launch/launch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_service.h"
#include "todo/pro/testing/fixture.h"
#include "todo/release/release.h"

namespace kyv::todo::pro::launch {
namespace {

using testing::ServiceTest;

constexpr const char* kJourney = "/api/v1/public/product-journey";

class Launch : public ServiceTest {
protected:
    std::string Row() { return *store_->settings.GetSetting(kLaunchStatisticKey); }
    // A start of the program over the same data folder: the service attached, the statistic resumed.
    class Started {
    public:
        Started(std::shared_ptr<store::Store> st, platform::desktop::Application& app, const std::string& version)
            : parts_(std::make_unique<Parts>(std::move(st))) {
            if (!version.empty()) parts_->launch.SetLaunchBuildVersion(version);
            parts_->svc.Attach(&app);
            EXPECT_TRUE(parts_->launch.Start());
        }
        LaunchStatistic* operator->() { return &parts_->launch; }
        LaunchStatistic& statistic() { return parts_->launch; }
        void reset() { parts_.reset(); }

    private:
        struct Parts {
            explicit Parts(std::shared_ptr<store::Store> st) : svc(st, nullptr), launch(Facilities{&svc, st}) {}
            service::ProService svc;
            LaunchStatistic launch;
        };
        std::unique_ptr<Parts> parts_;
    };
    Started Start(platform::desktop::Application& app, std::string version = "") { return Started(store_, app, version); }
    kyv::testing::FakeService svc_;
};

TEST(LaunchVersion, Filter) {
    struct Case {
        std::string build;
        std::optional<std::string> sent;
    };
    for (const auto& cs : std::vector<Case>{
             {"1.4.11", "1.4.11"},
             {"1.4.11+build.7", "1.4.11"},
             {"0.0.0", "0.0.0"},
             {"9999.9999.9999", "9999.9999.9999"},
             {"1.5.0-beta", "1.5.0-beta"},
             {"1.5.0-dev.3", "1.5.0-dev.3"},
             {"1.5.0-rc.12345678.0", "1.5.0-rc.12345678.0"},
             {"1.5.0-beta.3+exp.sha.5114f85", "1.5.0-beta.3"},
             {"1.5.0-alpha.1", std::nullopt},
             {"10000.0.0", std::nullopt},
             {"1.5.0-beta.123456789", std::nullopt},
             {"1.5.0-beta.1.2.3", std::nullopt},
             {"1.5.0-beta.01", std::nullopt},
             {"01.2.3", std::nullopt},
             {"v1.2.3", std::nullopt},
             {"dev", std::nullopt},
             {"+1.2.3", std::nullopt},
         })
        EXPECT_EQ(launchVersion(cs.build), cs.sent) << cs.build;
}

TEST_F(Launch, SentOnceAcrossStarts) {
    setenv("KYV_ACCOUNT_BASE_URL", svc_.url().c_str(), 1);
    platform::desktop::Application app;
    {
        service::ProService not_attached(store_, nullptr);
        LaunchStatistic before(Facilities{&not_attached, store_});
        EXPECT_EQ(before.LaunchStatisticsEnabled().error().message, "pro service is not initialized");
        EXPECT_EQ(before.SetLaunchStatistics(true).error().message, "pro service is not initialized");
    }
    svc_.Reply("POST", kJourney, 204, "");

    // A new installation: off, and nothing sent at start-up.
    auto pro = Start(app);
    ASSERT_TRUE(app.Bind(testing::Bound({LaunchMethods(pro.statistic())})));
    EXPECT_EQ(*Call(app, "LaunchStatisticsEnabled", Json::array()), false);
    EXPECT_EQ(Row(), "");

    // Switched on: claimed before the one send.
    ASSERT_TRUE(Call(app, "SetLaunchStatistics", Json::array({true})));
    ASSERT_EQ(svc_.WaitForRequests(1), 1u);
    EXPECT_EQ(Row(), "enabled_attempted");
    EXPECT_EQ(*Call(app, "LaunchStatisticsEnabled", Json::array()), true);
    auto sent = svc_.Requests()[0];
    EXPECT_EQ(sent.method + " " + sent.path, std::string("POST ") + kJourney);
    EXPECT_EQ(sent.Header("Content-Type"), "application/json");
    EXPECT_EQ(sent.Header("User-Agent"), "");
    EXPECT_EQ(sent.body, R"({"event":"first_launch","product":"todo","platform":"linux-amd64","channel":")" +
                             release::Build().channel + R"(","version":"1.4.11"})");

    // Off and on again after the attempt; a restart.
    ASSERT_TRUE(pro->SetLaunchStatistics(false));
    EXPECT_EQ(Row(), "disabled_attempted");
    EXPECT_EQ(*pro->LaunchStatisticsEnabled(), false);
    ASSERT_TRUE(pro->SetLaunchStatistics(true));
    EXPECT_EQ(Row(), "enabled_attempted");
    pro.reset();
    platform::desktop::Application next;
    pro = Start(next);
    EXPECT_EQ(*pro->LaunchStatisticsEnabled(), true);
    pro.reset();
    EXPECT_EQ(svc_.Count(), 1u);
    EXPECT_EQ(Row(), "enabled_attempted");

    // A row the store cannot read reaches the page.
    pro = Start(next);
    ASSERT_TRUE(db_->Write<bool>([](db::Tx& tx) -> Result<bool> {
        KYV_TRY(tx.Exec("DROP TABLE pro_settings", {}));
        return true;
    }));
    EXPECT_FALSE(pro->LaunchStatisticsEnabled());
    EXPECT_FALSE(pro->SetLaunchStatistics(false));
    unsetenv("KYV_ACCOUNT_BASE_URL");
}

TEST_F(Launch, NothingSentUntilItCanBeClaimed) {
    platform::desktop::Application app;
    svc_.Reply("POST", kJourney, 200, "{}");
    struct Case {
        std::string name, version, base;
    };
    for (const auto& cs : std::vector<Case>{
             {"other pre-release word", "1.5.0-alpha.1", svc_.url()},
             {"five-digit number", "10000.0.0", svc_.url()},
             {"no account address", "", "ftp://127.0.0.1"},
         }) {
        setenv("KYV_ACCOUNT_BASE_URL", cs.base.c_str(), 1);
        auto pro = Start(app, cs.version);
        ASSERT_TRUE(pro->SetLaunchStatistics(true));
        pro.reset();
        EXPECT_EQ(Row(), "enabled") << cs.name;
        EXPECT_EQ(svc_.Count(), 0u) << cs.name;
    }

    // The row stayed "enabled": the next start that can send, does, once; build metadata is dropped.
    setenv("KYV_ACCOUNT_BASE_URL", svc_.url().c_str(), 1);
    auto pro = Start(app, "1.4.12+build.9");
    ASSERT_EQ(svc_.WaitForRequests(1), 1u);
    EXPECT_NE(svc_.Requests()[0].body.find(R"("version":"1.4.12"})"), std::string::npos);
    ASSERT_TRUE(pro->SetLaunchStatistics(true));  // already on: no second task in this process
    pro.reset();
    EXPECT_EQ(svc_.Count(), 1u);
    EXPECT_EQ(Row(), "enabled_attempted");
    unsetenv("KYV_ACCOUNT_BASE_URL");
}

TEST_F(Launch, RedirectIsTheFinalAnswer) {
    kyv::testing::FakeService elsewhere;
    setenv("KYV_ACCOUNT_BASE_URL", svc_.url().c_str(), 1);
    svc_.Reply("POST", kJourney, kyv::testing::Canned{307, "", "text/plain", {{"Location", elsewhere.url() + kJourney}}});
    platform::desktop::Application app;
    auto pro = Start(app);
    ASSERT_TRUE(pro->SetLaunchStatistics(true));
    ASSERT_EQ(svc_.WaitForRequests(1), 1u);
    pro.reset();
    EXPECT_EQ(svc_.Count(), 1u);
    EXPECT_EQ(elsewhere.Count(), 0u);
    EXPECT_EQ(Row(), "enabled_attempted");
    unsetenv("KYV_ACCOUNT_BASE_URL");
}

// Switching off races the task's claim: either the claim lost (the row is empty again and nothing
// was sent) or it won (the row says attempted, and at most the one record went out). A send cut off
// by the shutdown may reach the fake after the next round began, so the records are counted over
// all rounds: never more than the rounds whose claim won.
TEST_F(Launch, SwitchOffRacesTheClaim) {
    setenv("KYV_ACCOUNT_BASE_URL", svc_.url().c_str(), 1);
    svc_.Reply("POST", kJourney, 200, "{}");
    platform::desktop::Application app;
    std::size_t claimed = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(store_->settings.SetSetting(kLaunchStatisticKey, ""));
        auto pro = Start(app);
        ASSERT_TRUE(pro->SetLaunchStatistics(true));
        ASSERT_TRUE(pro->SetLaunchStatistics(false));
        pro.reset();
        std::string row = Row();
        if (!row.empty()) {
            EXPECT_EQ(row, "disabled_attempted");
            ++claimed;
        }
        EXPECT_LE(svc_.Count(), claimed);
    }
    unsetenv("KYV_ACCOUNT_BASE_URL");
}

}  // namespace
}  // namespace kyv::todo::pro::launch
