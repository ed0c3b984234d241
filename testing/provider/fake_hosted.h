#pragma once
// The hosted model service of the fake account service: its routes installed on a FakeService (the
// account service's listener). Models, credits, the status of a request and the managed
// chat-completions endpoint, each answered from what the test set and logged by the service:
//
//   testing::FakeService account;
//   testing::FakeHosted hosted(account);
//   hosted.SetModels({FakeHosted::Model("m-tools", 8192, true, false)});
//   hosted.Next("pong");                                    // the next completion's text
//   account.ReplyOnce("POST", FakeHosted::kCompletions, 401, "{}");   // scripts come first
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/testing/provider_answers.h"
#include "testing/fake_service.h"

namespace kyv::testing {

class FakeHosted {
public:
    static constexpr const char* kModels = "/api/v1/products/managed/v1/models";
    static constexpr const char* kCredits = "/api/v1/products/managed/credits";
    static constexpr const char* kRequests = "/api/v1/products/managed/requests/";
    static constexpr const char* kCompletions = "/api/v1/products/managed/v1/chat/completions";

    explicit FakeHosted(FakeService& svc);

    // One model of the list.
    static Json Model(const std::string& id, int64_t max_output, bool tools, bool images);
    void SetModels(std::vector<Json> models);
    void SetCredits(Json data);
    // The next completion answers this text; without one, "pong".
    void Next(std::string text);
    // The next completion answers this turn (text and tool calls).
    void NextTurn(core::testing::ScriptedTurn turn);
    // Every completion waits this long before it answers.
    void SetDelay(std::chrono::milliseconds delay);
    // The status of a request; without one, "settled" with nothing charged.
    void SetStatus(const std::string& id, Json data);
    // The status of every request without its own (its "id" filled in); null: the built-in one.
    void SetDefaultStatus(Json data);
    // The completion requests received, in order.
    std::vector<Recorded> Completions() const;

private:
    FakeService& svc_;
    mutable std::mutex mu_;
    std::vector<Json> models_;
    Json credits_;
    std::deque<core::testing::ScriptedTurn> turns_;
    std::map<std::string, Json> statuses_;
    Json defaultStatus_;
    std::chrono::milliseconds delay_{0};
};

}  // namespace kyv::testing
