// Connection settings through the page's calls: reading, saving and testing a connection, the key
// in the credential store only, and every refusal leaving the settings as they were.
#include "todo/pro/ai/connection.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "todo/pro/ai/testing/rig.h"

namespace kyv::todo::pro::ai {
namespace {

using kyv::testing::FakeHosted;
using testing::Rig;

class Settings : public pro::testing::ServiceTest {
protected:
    std::map<std::string, std::string> Rows() {
        auto all = store_->settings.All();
        EXPECT_TRUE(all);
        std::map<std::string, std::string> out;
        for (const char* k : {"provider", "protocol", "plan", "base_url", "model"})
            if (all->count(k)) out[k] = all->at(k);
        return out;
    }
    static Json Args(const Config& c, const std::string& key) {
        return Json::array({Json{{"provider", c.Provider}, {"protocol", c.Protocol}, {"plan", c.Plan},
                                 {"baseUrl", c.BaseURL}, {"model", c.Model}, {"hasKey", true}},
                            key});
    }
    // The rows of every save that fails: the commit of the settings transaction breaks after the
    // rows and the key were written.
    void BreakCommits() {
        ASSERT_TRUE(db_->WriteTx([](db::Tx& tx) -> Status {
            for (const char* sql :
                 {"CREATE TABLE IF NOT EXISTS fk_parent(id INTEGER PRIMARY KEY)",
                  "CREATE TABLE IF NOT EXISTS fk_child(pid INTEGER REFERENCES fk_parent(id) DEFERRABLE INITIALLY DEFERRED)",
                  "CREATE TRIGGER break_insert AFTER INSERT ON pro_settings WHEN NEW.key = 'plan' BEGIN "
                  "INSERT INTO fk_child VALUES(42); END",
                  "CREATE TRIGGER break_update AFTER UPDATE ON pro_settings WHEN NEW.key = 'plan' BEGIN "
                  "INSERT INTO fk_child VALUES(42); END"})
                KYV_TRY(tx.Exec(sql, {}));
            return ok();
        }));
    }
    void MendCommits() {
        ASSERT_TRUE(db_->WriteTx([](db::Tx& tx) -> Status {
            for (const char* sql : {"DROP TRIGGER break_insert", "DROP TRIGGER break_update"}) KYV_TRY(tx.Exec(sql, {}));
            return ok();
        }));
    }
};

TEST_F(Settings, AFreshDatabaseAndAnOlderOne) {
    Rig r(store_);
    const std::string hosted = R"({"provider":"hosted","protocol":"","plan":"","baseUrl":"","model":"","hasKey":)";
    EXPECT_EQ(json::Write(*r.Call("GetConfig", Json::array())), hosted + "false}");
    r.SignIn();
    EXPECT_EQ(json::Write(*r.Call("GetConfig", Json::array())), hosted + "true}");

    // Saved by a version that knew only the chat format.
    ASSERT_TRUE(store_->settings.SetSetting("provider", "openai"));
    ASSERT_TRUE(store_->settings.SetSetting("base_url", "https://api.openai.com/v1"));
    EXPECT_EQ(json::Write(*r.Call("GetConfig", Json::array())),
              R"({"provider":"openai","protocol":"openai_chat","plan":"","baseUrl":"https://api.openai.com/v1","model":"","hasKey":false})");
    EXPECT_EQ(*store_->settings.GetSetting("protocol"), "openai_chat");
}

TEST_F(Settings, SavingKeepsTheKeyInTheKeyringOnly) {
    Rig r(store_);
    struct Refusal {
        Config c;
        std::string error;
    };
    const std::string url = r.provider.url() + "/v1";
    const std::vector<Refusal> refused = {
        {{"nope", "openai_chat", "", url, "m"}, "unknown provider: nope"},
        {{"custom", "openai", "", url, "m"}, "select a model API protocol"},
        {{"custom", "anthropic", "", url, "m"}, "select a model API protocol"},
        {{"custom", "openai_chat", "", "", "m"}, "base url and model are required"},
        {{"openai", "openai_chat", "coding", "", "m"}, "base url and model are required"},
        {{"custom", "openai_chat", "", url, " "}, "base url and model are required"},
        {{"custom", "openai_chat", "", "https://me:secret@api.example.com/v1", "m"}, std::string(kInvalidEndpoint)},
        {{"custom", "openai_chat", "", "https://api.example.com/v1?key=1", "m"}, std::string(kInvalidEndpoint)},
        {{"custom", "openai_chat", "", "http://api.example.com/v1", "m"}, std::string(kInvalidEndpoint)},
        {{" Hosted "}, "hosted AI service not available yet"},
    };
    for (const auto& c : refused) {
        auto got = r.Call("SaveConfig", Args(c.c, "sk-refused"));
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error().message, c.error);
    }
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(r.mem.Key(), "");
    EXPECT_EQ(r.Call("SaveConfig", Json::array({Json{{"provider", 7}}, ""})).error().message,
              "config member \"provider\" must be a string");

    // A catalogue provider takes the base URL of its plan and format.
    ASSERT_TRUE(r.Call("SaveConfig", Args({" OpenAI ", "openai_chat", "api", "", " gpt-test "}, "sk-first-key")));
    EXPECT_EQ(Rows(), (std::map<std::string, std::string>{{"provider", "openai"},
                                                          {"protocol", "openai_chat"},
                                                          {"plan", "api"},
                                                          {"base_url", "https://api.openai.com/v1"},
                                                          {"model", "gpt-test"}}));
    EXPECT_EQ(r.mem.Key(), "sk-first-key");
    auto shown = json::Write(*r.Call("GetConfig", Json::array()));
    EXPECT_EQ(shown,
              R"({"provider":"openai","protocol":"openai_chat","plan":"api","baseUrl":"https://api.openai.com/v1","model":"gpt-test","hasKey":true})");

    // The same provider and address without a key keeps the key; another address needs one.
    ASSERT_TRUE(r.Call("SaveConfig", Args({"openai", "openai_responses", "api", "https://api.openai.com/v1/", "gpt-2"}, "")));
    EXPECT_EQ(Rows()["model"], "gpt-2");
    EXPECT_EQ(r.mem.Key(), "sk-first-key");
    for (const Config& other : {Config{"openai", "openai_chat", "api", "https://proxy.example.com/v1", "gpt-2"},
                                Config{"custom", "openai_chat", "", "https://api.openai.com/v1", "gpt-2"}}) {
        auto got = r.Call("SaveConfig", Args(other, ""));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "enter an API key to save a different provider or base URL");
    }
    ASSERT_TRUE(r.Call("SaveConfig", Args({"custom", "anthropic_messages", "", url, "m-own"}, "sk-second-key")));
    EXPECT_EQ(Rows()["protocol"], "anthropic_messages");
    EXPECT_EQ(r.mem.Key(), "sk-second-key");

    // Hosted: the other rows are emptied, the key stays where it is.
    r.SignIn();
    ASSERT_TRUE(r.Call("SaveConfig", Args({"hosted", "openai_chat", "api", url, "m"}, "sk-ignored")));
    EXPECT_EQ(Rows(), (std::map<std::string, std::string>{
                          {"provider", "hosted"}, {"protocol", ""}, {"plan", ""}, {"base_url", ""}, {"model", ""}}));
    EXPECT_EQ(r.mem.Key(), "sk-second-key");
}

TEST_F(Settings, ACustomProviderOnlyWhereTheCatalogueAllowsOne) {
    Rig r(store_);
    r.catalog_override = corehost::ModelCatalog{{{"openai", "OpenAI", "https://openai.com", {{"api", "openai_chat", "https://api.openai.com/v1"}}, {}}},
                                                {},
                                                false,
                                                true};
    auto got = r.connection.SaveConfig({"custom", "openai_chat", "", "https://api.example.com/v1", "m"}, "sk-x");
    EXPECT_EQ(got.error().message, "unknown provider: custom");
    r.catalog_override->providers[0].endpoints[0].format = "gemini";
    Rig other(store_);
    other.catalog_override = r.catalog_override;
    EXPECT_EQ(other.connection.SaveConfig({"openai", "openai_chat", "api", "", "m"}, "sk-x").error().message,
              "corehost: unsupported catalogue format");
}

TEST_F(Settings, AFailedSavePutsThePreviousKeyBack) {
    Rig r(store_);
    const std::string url = r.provider.url() + "/v1";
    BreakCommits();
    // No key before: the new one is taken out again.
    auto first = r.connection.SaveConfig({"custom", "openai_chat", "", url, "m"}, "sk-new-key");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "FOREIGN KEY constraint failed");
    EXPECT_EQ(r.mem.Key(), "");
    EXPECT_TRUE(Rows().empty());

    MendCommits();
    r.SaveOwnKey("openai_chat", "sk-old-key");
    BreakCommits();
    auto second = r.connection.SaveConfig({"custom", "openai_chat", "", url, "m2"}, "sk-new-key");
    ASSERT_FALSE(second);
    EXPECT_EQ(r.mem.Key(), "sk-old-key");
    EXPECT_EQ(Rows()["model"], "m-own");

    // The key cannot be put back: the own key is unusable until one is saved again.
    r.mem.writes_ok = 1;
    auto third = r.connection.SaveConfig({"custom", "openai_chat", "", url, "m2"}, "sk-new-key");
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message, std::string(kKeyUncertain) + ": FOREIGN KEY constraint failed");
    auto shown = r.Call("GetConfig", Json::array());
    EXPECT_EQ((*shown)["hasKey"], false);
    EXPECT_EQ((*shown)["keyringError"], kKeyUncertain);
    r.mem.writes_ok = -1;
    MendCommits();
    EXPECT_EQ(r.connection.SaveConfig({"custom", "openai_chat", "", url, "m2"}, "").error().message, kKeyUncertain);
    r.SignIn();
    EXPECT_EQ(r.connection.resolveCoreProviderFor(Context::Background(), false).error().message, kKeyUncertain);
    ASSERT_TRUE(r.connection.SaveConfig({"custom", "openai_chat", "", url, "m2"}, "sk-newest"));
    shown = r.Call("GetConfig", Json::array());
    EXPECT_EQ((*shown)["hasKey"], true);
    EXPECT_FALSE(shown->contains("keyringError"));
}

TEST_F(Settings, ALockedKeyringChangesNothing) {
    Rig r(store_);
    const std::string url = r.provider.url() + "/v1";
    r.SaveOwnKey();
    const auto before = Rows();
    r.mem.fail_get = true;
    const std::string locked = "system keychain is not available: the keyring is locked";
    auto shown = r.Call("GetConfig", Json::array());
    EXPECT_EQ((*shown)["hasKey"], false);
    EXPECT_EQ((*shown)["keyringError"], locked);
    EXPECT_EQ(r.connection.SaveConfig({"custom", "openai_chat", "", url, "m2"}, "sk-2").error().message, locked);
    EXPECT_EQ(r.connection.TestConnection({"custom", "openai_chat", "", url, "m-own"}, "").error().message, locked);
    r.mem.fail_get = false;
    r.mem.writes_ok = 0;
    EXPECT_EQ(r.connection.SaveConfig({"custom", "openai_chat", "", url, "m2"}, "sk-2").error().message, locked);
    EXPECT_EQ(Rows(), before);
    EXPECT_EQ(r.mem.Key(), "sk-test-key");
    EXPECT_TRUE(r.provider.Requests().empty());
}

TEST_F(Settings, SettingsEditedByHand) {
    Rig r(store_);
    r.SignIn();
    r.SaveOwnKey();
    struct Case {
        std::string key, value, error;
    };
    for (const auto& c : std::vector<Case>{{"base_url", "ftp://files.example.com", std::string(kInvalidEndpoint)},
                                           {"base_url", "http://api.example.com/v1", std::string(kInvalidEndpoint)},
                                           {"base_url", "  ", "ai is not configured yet"},
                                           {"model", "", "ai is not configured yet"}}) {
        const std::string was = *store_->settings.GetSetting(c.key);
        ASSERT_TRUE(store_->settings.SetSetting(c.key, c.value));
        auto got = r.oneshot.actionText("Say pong");
        ASSERT_FALSE(got) << c.value;
        EXPECT_EQ(got.error().message, c.error) << c.value;
        ASSERT_TRUE(store_->settings.SetSetting(c.key, was));
    }
    // An unknown wire format goes to the core as stored, which refuses the session.
    ASSERT_TRUE(store_->settings.SetSetting("protocol", "carrier-pigeon"));
    auto got = r.oneshot.actionText("Say pong");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "corehost: malformed session/open params (rejected)");
    EXPECT_TRUE(r.provider.Requests().empty());
    EXPECT_EQ(r.runtime.registered(), 0u);
    EXPECT_TRUE(r.AllCoresEnded());
}

class ConnectionTest : public Settings {};

TEST_F(ConnectionTest, TheReplyMustSayPong) {
    Rig r(store_);
    const Config c{"custom", "openai_chat", "", r.provider.url() + "/v1", "m-own"};
    const std::string hundred(100, 'x');
    std::string chinese;
    for (int i = 0; i < 50; ++i) chinese += "好";
    struct Case {
        std::string reply, error;  // error "": passes and answers the reply unchanged
    };
    for (const auto& k : std::vector<Case>{{"PONG!", ""},
                                           {"  pong, pong \n", ""},
                                           {"pong", ""},
                                           {"ok", "unexpected model reply: ok"},
                                           {" pon ", "unexpected model reply: pon"},
                                           {hundred, "unexpected model reply: " + hundred.substr(0, 40)},
                                           {chinese, "unexpected model reply: " + chinese.substr(0, 120)}}) {
        r.provider.Next({.turn = {.text = k.reply}});
        auto got = r.Call("TestConnection", Args(c, "sk-test-key"));
        if (k.error.empty()) {
            ASSERT_TRUE(got) << k.reply << ": " << got.error().message;
            EXPECT_EQ(*got, k.reply);
        } else {
            ASSERT_FALSE(got) << k.reply;
            EXPECT_EQ(got.error().message, k.error);
        }
    }
    EXPECT_EQ(r.runtime.registered(), 0u);
    EXPECT_TRUE(r.AllCoresEnded());
}

TEST_F(ConnectionTest, AnOwnKeyInEachFormatSignedOut) {
    Rig r(store_);
    const std::string url = r.provider.url() + "/v1";
    struct Case {
        std::string protocol, path, header, value;
    };
    for (const auto& c : std::vector<Case>{{"openai_chat", "/v1/chat/completions", "Authorization", "Bearer sk-test-key"},
                                           {"openai_responses", "/v1/responses", "Authorization", "Bearer sk-test-key"},
                                           {"anthropic_messages", "/v1/messages", "X-Api-Key", "sk-test-key"}}) {
        auto got = r.connection.TestConnection({"custom", c.protocol, "", url, "m-own"}, "sk-test-key");
        ASSERT_TRUE(got) << c.protocol << ": " << got.error().message;
        auto seen = r.provider.Requests().back();
        EXPECT_EQ(seen.path, c.path);
        EXPECT_EQ(seen.Header(c.header), c.value);
        // The key travels in its header and nowhere else.
        int places = 0;
        for (const auto& [name, value] : seen.headers) places += value.find("sk-test-key") != std::string::npos;
        EXPECT_EQ(places, 1) << c.protocol;
        EXPECT_EQ(seen.body.find("sk-test-key"), std::string::npos);
        EXPECT_NE(seen.body.find("Reply with the single word: pong"), std::string::npos);
        EXPECT_NE(seen.body.find(R"("max_)"), std::string::npos);
    }
    // Journaled as the connection test of nobody in particular, on consecutive epochs.
    auto rows = r.Rows("local-connection");
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(row.Resource, "connection-test");
        EXPECT_EQ(row.RequestID, "connection-test");
        EXPECT_EQ(row.ConversationID, 0u);
        EXPECT_EQ(row.Authorization, "byok");
        EXPECT_EQ(row.Origin, r.provider.url());
        EXPECT_EQ(row.State, "completed");
        EXPECT_EQ(row.HTTPStatus, 200);
        EXPECT_EQ(row.Epoch, rows[0].Epoch - i);  // newest first
        EXPECT_EQ(row.ServerRequestID, "");
        EXPECT_EQ(json::Write(row.ToJson()).find("sk-test-key"), std::string::npos);
    }

    // Without a key the saved one serves the saved address only.
    EXPECT_EQ(r.connection.TestConnection({"custom", "openai_chat", "", url, "m"}, " ").error().message,
              "api key is required");
    r.SaveOwnKey();
    EXPECT_TRUE(r.connection.TestConnection({"custom", "openai_chat", "", url + "/", "other-model"}, ""));
    EXPECT_EQ(r.provider.Requests().back().Header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(r.connection.TestConnection({"custom", "openai_chat", "", r.provider.url() + "/v2", "m"}, "").error().message,
              "enter an API key to test a different provider or base URL");
    // Plain http to another machine never gets the key.
    const auto sent = r.provider.Requests().size();
    EXPECT_EQ(r.connection.TestConnection({"custom", "openai_chat", "", "http://api.example.com/v1", "m"}, "sk-test-key")
                  .error()
                  .message,
              kInvalidEndpoint);
    EXPECT_EQ(r.provider.Requests().size(), sent);

    // Whatever the provider echoes, the key reaches no error text.
    r.provider.Next({.status = 400, .body = R"({"error":{"message":"invalid api key sk-test-key"}})"});
    auto refused = r.connection.TestConnection({"custom", "openai_chat", "", url, "m"}, "sk-test-key");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.find("sk-test-key"), std::string::npos) << refused.error().message;
}

TEST_F(ConnectionTest, TheHostedService) {
    Rig r(store_);
    EXPECT_EQ(r.connection.TestConnection({"hosted"}, "").error().message, "hosted AI service not available yet");
    r.SignIn();
    auto got = r.Call("TestConnection", Args({"hosted"}, "sk-ignored"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "pong");
    auto calls = r.hosted_svc.Completions();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Header("Authorization"), "Bearer at-1");
    EXPECT_EQ(calls[0].Header("X-KYV-Product"), "todo");
    const std::string key = calls[0].Header("Idempotency-Key");
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << key;
    EXPECT_NE(calls[0].body.find(R"("model":"m-tools")"), std::string::npos) << calls[0].body;
    auto rows = r.Rows("ann@example.com");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Authorization, "managed");
    EXPECT_EQ(rows[0].ServerRequestID, key);
    EXPECT_EQ(rows[0].Resource, "connection-test");
}

}  // namespace
}  // namespace kyv::todo::pro::ai
