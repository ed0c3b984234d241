// The maker's remote services as one test server for the browser tests: the account service (browser
// sign-in flows, tokens, profile, support tickets, the launch statistic), the hosted model service
// and the sync service on its listener, the update catalogue with one newer package, a model
// provider and a forward proxy that reaches loopback origins only. It prints
// {"account": url, "provider": url, "proxy": url} as its first line, then answers commands on standard input, one
// JSON line each:
//   requests            every request the account listener received
//   provider            every request the provider received
//   proxy               every connection the proxy was asked for
//   sync-edit UUID TEXT another device's edit of a synced task: its content becomes TEXT
//   sync-fault PATH STATUS SECONDS  GETs of sync's PATH (below its base) answer STATUS, asking to
//                       retry after SECONDS
//   sync-clear          drops the faults
//   provider-next T     the provider's next answer: T is {"text", "calls": [{"id", "name", "arguments"}],
//                       "delayMs"}
//   hosted-next T       the hosted service's next completion, the same T without "delayMs"
//   hosted-delay MS     every hosted completion waits this long
//   hosted-fail S BODY  the next hosted completion answers status S with BODY
//   hosted-status J     the status of every hosted request (J an object, or null for the built-in one)
//   profile-delay MS    every profile answer waits this long
// It ends when standard input closes; a provider, hosted or profile command answers {"ok": true} or
// {"error": text}.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/json.h"
#include "testing/fake_proxy.h"
#include "testing/fake_service.h"
#include "testing/fake_sync.h"
#include "testing/provider/fake_hosted.h"
#include "testing/provider/fake_provider.h"
#include "todo/pro/sync/keys.h"
#include "todo/pro/sync/row.h"

namespace {

using kyv::Json;
using kyv::testing::FakeService;
using kyv::testing::Recorded;

void Answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(kyv::json::Write(body), "application/json");
}

Json Failure(const std::string& code, const std::string& message) {
    return Json{{"error", {{"code", code}, {"message", message}}}};
}

Json Log(const std::vector<Recorded>& seen) {
    Json out = Json::array();
    for (const auto& r : seen) {
        Json headers = Json::object();
        for (const auto& [k, v] : r.headers) headers[k] = v;
        out.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", headers}, {"body", r.body}});
    }
    return out;
}

// Browser sign-in: a flow completes when its sign-in page is visited, as a user's browser would.
class Accounts {
public:
    static inline const std::string kUser = "u-e2e";

    Accounts(FakeService& svc, kyv::testing::FakeSync& sync) : svc_(svc), sync_(sync) {
        svc.Handle("POST", "/api/v1/auth/desktop/flows", [this](const Recorded&, httplib::Response& res) {
            std::lock_guard lk(mu_);
            std::string id = "flow-" + std::to_string(++flows_count_);
            flows_[id] = "pending";
            Answer(res, 200, {{"data", {{"flow_id", id}, {"login_url", svc_.url() + "/login?flow=" + id}, {"expires_in", 600}}}});
        });
        svc.Handle("GET", "/login", [this](const Recorded& r, httplib::Response& res) {
            std::lock_guard lk(mu_);
            std::string id = r.query.starts_with("flow=") ? r.query.substr(5, r.query.find('&') - 5) : "";
            auto it = flows_.find(id);
            if (it == flows_.end()) return Answer(res, 404, Failure("FLOW_NOT_FOUND", "no such flow"));
            it->second = "completed";
            res.set_content("<!doctype html><title>Signed in</title><p>You can return to the application.</p>",
                            "text/html; charset=utf-8");
        });
        svc.HandlePrefix("GET", "/api/v1/auth/desktop/flows/", [this](const Recorded& r, httplib::Response& res) {
            std::lock_guard lk(mu_);
            auto it = flows_.find(r.path.substr(std::string("/api/v1/auth/desktop/flows/").size()));
            if (it == flows_.end()) return Answer(res, 404, Failure("FLOW_NOT_FOUND", "no such flow"));
            bool done = it->second == "completed";
            Answer(res, 200, {{"data", {{"status", it->second}, {"ticket", done ? "ticket-" + it->first : ""}}}});
        });
        svc.Handle("POST", "/api/v1/auth/desktop/ticket-exchange", [this](const Recorded& r, httplib::Response& res) {
            std::lock_guard lk(mu_);
            auto body = kyv::json::Parse(r.body);
            std::string flow = body && body->is_object() ? body->value("flow_id", "") : "";
            std::string ticket = body && body->is_object() ? body->value("ticket", "") : "";
            auto it = flows_.find(flow);
            if (it == flows_.end() || it->second != "completed" || ticket != "ticket-" + flow)
                return Answer(res, 400, Failure("TICKET_INVALID", "ticket rejected"));
            it->second = "consumed";
            Json data = issueLocked();
            data["device_id"] = "dev-e2e";
            data["email"] = "e2e@example.com";
            Answer(res, 200, {{"data", data}});
        });
        svc.Handle("POST", "/api/v1/auth/refresh", [this](const Recorded&, httplib::Response& res) {
            std::lock_guard lk(mu_);
            Answer(res, 200, {{"data", issueLocked()}});
        });
        svc.Handle("GET", "/api/v1/auth/me", [this](const Recorded& r, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(profile_delay_ms_.load()));
            if (!known(r)) return Answer(res, 401, Failure("AUTH_INVALID_TOKEN", "unknown token"));
            Answer(res, 200, {{"data", {{"user_id", kUser}, {"email", "e2e@example.com"}, {"display_name", "E2E User"},
                                        {"avatar_url", ""}, {"portal_url", svc_.url()}}}});
        });
        svc.Handle("POST", "/api/v1/me/support/tickets", [this](const Recorded& r, httplib::Response& res) {
            if (!known(r)) return Answer(res, 401, Failure("AUTH_INVALID_TOKEN", "unknown token"));
            Answer(res, 200, {{"data", {{"ticket", {{"id", "ticket-" + std::to_string(++tickets_)}}}}}});
        });
        svc.Reply("POST", "/api/v1/public/product-journey", 200, "{}");
        // The account's appearance for the todo product, "system" and "auto" until one is saved.
        svc.Handle("GET", "/api/v1/products/todo/preferences", [this](const Recorded& r, httplib::Response& res) {
            if (!known(r)) return Answer(res, 401, Failure("AUTH_INVALID_TOKEN", "unknown token"));
            std::lock_guard lk(mu_);
            Answer(res, 200, {{"data", appearance_}});
        });
        svc.Handle("POST", "/api/v1/products/todo/preferences", [this](const Recorded& r, httplib::Response& res) {
            if (!known(r)) return Answer(res, 401, Failure("AUTH_INVALID_TOKEN", "unknown token"));
            auto body = kyv::json::Parse(r.body);
            std::lock_guard lk(mu_);
            if (body && body->is_object())
                for (const char* k : {"theme", "language"})
                    if (body->contains(k) && (*body)[k].is_string()) appearance_[k] = (*body)[k];
            Answer(res, 200, {{"data", appearance_}});
        });
    }

    void DelayProfile(int ms) { profile_delay_ms_ = ms; }

private:
    Json issueLocked() {
        int n = ++tokens_count_;
        tokens_[std::to_string(n)] = true;
        sync_.Grant("at-" + std::to_string(n), kUser);
        return {{"access_token", "at-" + std::to_string(n)}, {"access_token_expires_in", 900}, {"refresh_token", "rt-" + std::to_string(n)}};
    }
    bool known(const Recorded& r) {
        std::string auth = r.Header("Authorization");
        std::lock_guard lk(mu_);
        return auth.starts_with("Bearer at-") && tokens_.contains(auth.substr(10));
    }

    FakeService& svc_;
    kyv::testing::FakeSync& sync_;
    std::mutex mu_;
    std::map<std::string, std::string> flows_;
    std::map<std::string, bool> tokens_;
    Json appearance_{{"theme", "system"}, {"language", "auto"}};
    int flows_count_ = 0, tokens_count_ = 0;
    std::atomic<int> tickets_ = 0;
    std::atomic<int> profile_delay_ms_ = 0;
};

// Another device's edit of a synced task: the record decrypted with the account's key, its content
// replaced and pushed one revision on.
Json RemoteEdit(kyv::testing::FakeSync& sync, const std::string& uuid, const std::string& content) {
    namespace sync_ns = kyv::todo::pro::sync;
    auto records = sync.Records(Accounts::kUser);
    auto it = records.find(uuid);
    if (it == records.end()) return {{"error", "no such record"}};
    auto key = sync_ns::RestoreDEK(sync.AccountKey(Accounts::kUser));
    if (!key) return {{"error", key.error().message}};
    auto plain = sync_ns::DecryptRow(*key, it->second.content);
    if (!plain) return {{"error", plain.error().message}};
    auto row = sync_ns::RemoteRow::Parse(*plain);
    if (!row) return {{"error", row.error().message}};
    row->Content = content;
    auto sealed = sync_ns::EncryptRow(*key, row->ToText());
    if (!sealed) return {{"error", sealed.error().message}};
    sync.Seed(Accounts::kUser, uuid, it->second.rev + 1, *sealed);
    return {{"rev", it->second.rev + 1}};
}

// A scripted turn from {"text", "calls"}.
kyv::core::testing::ScriptedTurn TurnOf(const Json& j) {
    kyv::core::testing::ScriptedTurn turn{.text = j.value("text", "")};
    if (j.contains("calls") && j["calls"].is_array())
        for (const auto& c : j["calls"])
            turn.calls.push_back({c.value("id", ""), c.value("name", ""), c.value("arguments", "{}")});
    return turn;
}

}  // namespace

int main() {
    FakeService account;
    kyv::testing::FakeSync sync(account);
    Accounts accounts(account, sync);
    kyv::testing::FakeHosted hosted(account);
    hosted.SetModels({kyv::testing::FakeHosted::Model("hosted-tools", 8192, true, false)});
    // One newer package in the update catalogue of every channel.
    Json package{{"channel", "stable"},       {"environment", "sandbox"},   {"bundleId", "com.tarvelo.kyv-todo"},
                 {"buildId", "e2e"},          {"versionId", 42},            {"appKey", "kyv-todo"},
                 {"platform", "linux-amd64"}, {"productVersion", "1.5.0"}, {"fileUrl", "/files/kyv-todo-1.5.0.tar.gz"},
                 {"fileSize", 4},             {"sha256Hash", "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589"},
                 {"releaseNotes", {"Faster sync", "Fewer clicks"}}};
    std::string catalogue = kyv::json::Write(Json{{"data", {{"packages", {package}}}}});
    for (const char* path : {"/api/v1/download/packages", "/api/v1/download/channels/beta/packages",
                             "/api/v1/download/channels/dev/packages"})
        account.Reply("GET", path, 200, catalogue);
    account.Reply("GET", "/files/kyv-todo-1.5.0.tar.gz", {200, "abcd", "application/octet-stream", {}});
    kyv::testing::FakeProvider provider;
    kyv::testing::FakeProxy proxy;

    std::cout << kyv::json::Write(Json{{"account", account.url()}, {"provider", provider.url()}, {"proxy", proxy.url()}})
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "requests") std::cout << kyv::json::Write(Log(account.Requests())) << std::endl;
        else if (line == "provider") std::cout << kyv::json::Write(Log(provider.Requests())) << std::endl;
        else if (line == "proxy") {
            Json out = Json::array();
            for (const auto& e : proxy.Log()) out.push_back({{"method", e.method}, {"target", e.target}});
            std::cout << kyv::json::Write(out) << std::endl;
        }
        else if (line.starts_with("sync-edit ")) {
            std::string rest = line.substr(10);
            auto space = rest.find(' ');
            std::cout << kyv::json::Write(RemoteEdit(sync, rest.substr(0, space), space == std::string::npos ? "" : rest.substr(space + 1)))
                      << std::endl;
        } else if (line.starts_with("sync-fault ")) {
            std::istringstream words(line.substr(11));
            std::string path, retry_after;
            int status = 0;
            words >> path >> status >> retry_after;
            sync.Fault("GET", kyv::testing::FakeSync::kBase + path,
                       {.status = status,
                        .body = R"({"error":{"code":"RATE_LIMIT_EXCEEDED","message":"slow down"}})",
                        .retry_after = retry_after});
            std::cout << "true" << std::endl;
        } else if (line == "sync-clear") {
            sync.ClearFaults();
            std::cout << "true" << std::endl;
        } else {
            auto space = line.find(' ');
            std::string command = line.substr(0, space), rest = space == std::string::npos ? "" : line.substr(space + 1);
            Json answer{{"ok", true}};
            if (command == "hosted-fail") {
                auto gap = rest.find(' ');
                account.ReplyOnce("POST", kyv::testing::FakeHosted::kCompletions, std::atoi(rest.substr(0, gap).c_str()),
                                  gap == std::string::npos ? "{}" : rest.substr(gap + 1));
            } else if (command == "hosted-delay") {
                hosted.SetDelay(std::chrono::milliseconds(std::atoi(rest.c_str())));
            } else if (command == "profile-delay") {
                accounts.DelayProfile(std::atoi(rest.c_str()));
            } else if (auto j = kyv::json::Parse(rest); !j) {
                answer = Json{{"error", "bad JSON: " + j.error().message}};
            } else if (command == "provider-next" && j->is_object()) {
                provider.Next({.delay = std::chrono::milliseconds(j->value("delayMs", 0)), .turn = TurnOf(*j)});
            } else if (command == "hosted-next" && j->is_object()) {
                hosted.NextTurn(TurnOf(*j));
            } else if (command == "hosted-status" && (j->is_object() || j->is_null())) {
                hosted.SetDefaultStatus(*j);
            } else {
                answer = Json{{"error", "unknown command"}};
            }
            std::cout << kyv::json::Write(answer) << std::endl;
        }
    }
    return 0;
}
