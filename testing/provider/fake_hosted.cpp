/*
 * Answers the hosted provider's model list, credits, request status and completion addresses on a
 * FakeService. The constructor installs the routes; the setters change what they answer from then
 * on, even between two requests. Handlers and setters share the state under mu_. The handlers
 * capture `this`, so the fake must live as long as the service may call them.
 */
#include "testing/provider/fake_hosted.h"

#include <thread>

#include "core/testing/provider_answers.h"

namespace kyv::testing {

FakeHosted::FakeHosted(FakeService& svc) : svc_(svc) {
    // The starting figures add up: 5000000 available and 5000000 used make the total of 10000000,
    // with nothing reserved or owed.
    credits_ = Json{{"enabled", true},
                    {"summary",
                     {{"available_micro", 5000000}, {"total_micro", 10000000}, {"used_micro", 5000000},
                      {"reserved_micro", 0}, {"debt_micro", 0}}},
                    {"next_grants", Json::array()},
                    {"requests", Json::array()}};
    // Captures nothing and is copied into each handler, because this local is gone once the
    // constructor returns.
    auto json = [](httplib::Response& res, const Json& body) { res.set_content(json::Write(body), "application/json"); };
    svc_.Handle("GET", kModels, [this, json](const Recorded&, httplib::Response& res) {
        std::lock_guard lk(mu_);
        json(res, Json{{"data", models_}});
    });
    svc_.Handle("GET", kCredits, [this, json](const Recorded&, httplib::Response& res) {
        std::lock_guard lk(mu_);
        json(res, Json{{"data", credits_}});
    });
    svc_.HandlePrefix("GET", kRequests, [this, json](const Recorded& r, httplib::Response& res) {
        // Whatever follows the prefix in the path is the request's id.
        std::string id = r.path.substr(std::string(kRequests).size());
        std::lock_guard lk(mu_);
        auto it = statuses_.find(id);
        // A copy, so that writing the id into it leaves the shared default unchanged. A status set
        // for this very id wins, then the default, then a built-in settled one.
        Json fallback = defaultStatus_;
        if (!fallback.is_null()) fallback["id"] = id;
        json(res, Json{{"data", it != statuses_.end() ? it->second
                                : !fallback.is_null() ? fallback
                                                       : Json{{"id", id},
                                                              {"product_key", "todo"},
                                                              {"state", "settled"},
                                                              {"usage", nullptr},
                                                              {"actual_micro", 0},
                                                              {"execution_state", "executed"}}}});
    });
    svc_.Handle("POST", kCompletions, [this](const Recorded&, httplib::Response& res) {
        // Stays "pong" when no turn is queued.
        core::testing::ScriptedTurn turn{.text = "pong"};
        std::chrono::milliseconds delay;
        {
            std::lock_guard lk(mu_);
            delay = delay_;
            // The turn is taken before the delay, so overlapping requests get turns in the order
            // they reach the lock, whichever finishes first.
            if (!turns_.empty()) {
                turn = std::move(turns_.front());
                turns_.pop_front();
            }
        }
        // Sleeps without the lock; otherwise a slow completion would block the other routes and
        // the setters.
        std::this_thread::sleep_for(delay);
        res.set_content(core::testing::ProviderBody(core::model::WireProtocol::OpenAIChat,
                                                    core::model::ResponseMode::Json, turn),
                        "application/json");
    });
}

// Builds an entry for SetModels; the id doubles as the name and the rates are fixed.
Json FakeHosted::Model(const std::string& id, int64_t max_output, bool tools, bool images) {
    return Json{{"id", id},
                {"name", id},
                {"max_output_tokens", max_output},
                {"supports_tools", tools},
                {"supports_images", images},
                {"rates", {{"input", 1}, {"output", 2}, {"cache_read", 0}, {"cache_write", 0}}}};
}

void FakeHosted::SetModels(std::vector<Json> models) {
    std::lock_guard lk(mu_);
    models_ = std::move(models);
}

void FakeHosted::SetCredits(Json data) {
    std::lock_guard lk(mu_);
    credits_ = std::move(data);
}

// Each queued turn answers one completion, first in, first out.
void FakeHosted::NextTurn(core::testing::ScriptedTurn turn) {
    std::lock_guard lk(mu_);
    turns_.push_back(std::move(turn));
}

void FakeHosted::SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard lk(mu_);
    delay_ = delay;
}

// A null value switches the default off again.
void FakeHosted::SetDefaultStatus(Json data) {
    std::lock_guard lk(mu_);
    defaultStatus_ = std::move(data);
}

void FakeHosted::Next(std::string text) {
    std::lock_guard lk(mu_);
    turns_.push_back({.text = std::move(text)});
}

// Served exactly as given: unlike the default, its "id" is not filled in.
void FakeHosted::SetStatus(const std::string& id, Json data) {
    std::lock_guard lk(mu_);
    statuses_[id] = std::move(data);
}

// Picks from the service's log by exact path and keeps the log's order.
std::vector<Recorded> FakeHosted::Completions() const {
    std::vector<Recorded> out;
    for (auto& r : svc_.Requests())
        if (r.path == kCompletions) out.push_back(std::move(r));
    return out;
}

}  // namespace kyv::testing
