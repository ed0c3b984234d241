#pragma once
// The request journal: one row per model or tool call of the assistant (pro_ai_requests).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "todo/db/db.h"
#include "todo/pro/store/area.h"

namespace kyv::todo::pro::store {

struct AIRequest {
    std::string Reference;
    std::string Kind;  // "model" or "tool"
    std::string Principal;
    std::string Environment;
    std::string Resource;
    uint64_t Epoch = 0;
    std::string SessionID;
    uint64_t ConversationID = 0;
    std::string RequestID;
    std::string Origin;
    std::string Authorization;
    std::string ServerRequestID;
    std::string RequestHash;
    std::string State;
    int64_t HTTPStatus = 0;
    int64_t Attempt = 0;
    std::string Evidence;
    std::string Result;
    std::string Audit;
    std::string Usage;
    Time UpdatedAt;
    Time CreatedAt;
    Json ToJson() const;
};

class Journal : detail::Area {
public:
    explicit Journal(std::shared_ptr<db::DB> db, Clock* clock = &SystemClock::instance()) : Area(std::move(db), clock) {}
    // The area's table, inside the caller's transaction.
    static Status Migrate(db::Tx& tx);

    // Request journal.
    struct BegunAI {
        AIRequest request;
        bool created = false;
    };
    Result<BegunAI> BeginAI(AIRequest req);
    Result<AIRequest> GetAIRequest(std::string_view principal, std::string_view reference);
    Result<std::vector<AIRequest>> ChatAIRequests(std::string_view principal, std::string_view environment,
                                                  std::string_view request_id);
    Result<std::vector<AIRequest>> AIRequests(std::string_view principal, uint64_t conversation_id);
    Status FinishAI(const AIRequest& req);
    // Several rows in one transaction: all of them or none.
    Status FinishAIs(const std::vector<AIRequest>& reqs);
};

}  // namespace kyv::todo::pro::store
