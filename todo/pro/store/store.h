#pragma once
// The extension's own records, in tables beginning "pro_" of the shared database: settings (a
// key/value table with compare-and-set), chat conversations, messages and submissions (the
// durable delivery record of one chat request), the request journal of model and tool calls,
// the brief history, and per-principal execution epochs. No cache and no lock of its own:
// competing writers are separated by transactions, inserts that do nothing on conflict, and
// conditional updates of which exactly one wins.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "todo/db/db.h"

namespace kyv::todo::pro::store {

inline constexpr std::string_view kNotInitialized = "pro store is not initialized";
inline constexpr std::string_view kConversationBusy = "CONVERSATION_BUSY";

// Chat delivery states.
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kNotSent = "not_sent";
inline constexpr std::string_view kPendingUnknown = "pending_unknown";
inline constexpr std::string_view kRejected = "rejected";

// Texts of the start-up recovery.
inline constexpr std::string_view kRecoveredQueued = "发送前应用已退出，可重试原消息";
inline constexpr std::string_view kRecoveredRunning = "执行期间应用已退出，请先核验请求记录";

// The settings key of the proxy settings.
inline constexpr std::string_view kNetworkProxyKey = "network_proxy";
// Prefix of the execution epoch rows.
inline constexpr std::string_view kEpochPrefix = "pro.core.epoch.";

struct Setting {
    std::string Key;
    std::string Value;
};

struct Conversation {
    uint64_t ID = 0;
    std::string Title;
    Time CreatedAt;
    Time UpdatedAt;
    Json ToJson() const;
};

struct Message {
    // Read only: filled by Messages from the message's chat submission.
    std::string RequestID;
    std::string DeliveryState;
    std::string DeliveryError;
    uint64_t ID = 0;
    uint64_t ConversationID = 0;
    std::string Role;
    std::string Content;
    std::string ToolJSON;
    Time CreatedAt;
    Json ToJson() const;
};

struct ChatSubmission {
    int64_t Attempt = 0;
    std::string RequestID;
    std::string Principal;    // never serialised
    std::string Environment;  // never serialised
    uint64_t ConversationID = 0;
    uint64_t MessageID = 0;
    std::string State;
    std::string Error;
    Time CreatedAt;
    Time UpdatedAt;
    Json ToJson() const;
};

struct ChatIntent {
    std::string RequestID;
    std::string Principal;
    std::string Environment;
    std::string Content;
    uint64_t ConversationID = 0;  // 0 asks for a new conversation
};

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

struct BriefHistory {
    std::string ID;
    std::string Scope;
    std::string RequestID;
    std::string Intent;
    std::string State;
    std::string Kind;
    std::string Day;
    std::string PeriodEnd;
    std::string Language;
    std::string Text;
    std::string AsOf;
    std::string PayloadJSON;
    std::string SourceJSON;
    Time GeneratedAt;
    Time CreatedAt;
    Time UpdatedAt;
    std::optional<Time> DeletedAt;
    Json ToJson() const;
};

struct BriefHistoryQuery {
    std::string Kind;
    std::string From;
    std::string To;
    int64_t Page = 0;
    int64_t PageSize = 0;
    static Result<BriefHistoryQuery> FromJson(const Json& j);
};

struct BriefHistorySummary {
    std::string ID;
    std::string Kind;
    std::string Day;
    std::string PeriodEnd;
    std::string Language;
    Time GeneratedAt;
    std::string Excerpt;
    Json ToJson() const;
};

struct BriefHistoryPage {
    std::vector<BriefHistorySummary> Items;
    int64_t Total = 0;
    int64_t Page = 0;
    int64_t PageSize = 0;
    Json ToJson() const;
};

// Lower-case hexadecimal SHA-256 of the text.
std::string BriefIntent(std::string_view text);
Status ValidateBriefQuery(const BriefHistoryQuery& q);

class Store {
public:
    // A store without a database fails every operation with "pro store is not initialized".
    explicit Store(std::shared_ptr<db::DB> db, Clock* clock = &SystemClock::instance());

    Status AutoMigrate();
    const std::shared_ptr<db::DB>& DB() const { return db_; }

    // Settings.
    Result<std::string> GetSetting(std::string_view key);
    Status SetSetting(std::string_view key, std::string_view value);
    Result<bool> ReplaceSetting(std::string_view key, std::string_view expected, std::string_view value);
    Result<std::map<std::string, std::string>> Settings();

    // Conversations and messages.
    Result<Conversation> CreateConversation(std::string_view title);
    Result<std::vector<Conversation>> Conversations();
    Result<bool> ConversationExists(uint64_t id);
    Status TouchConversation(uint64_t id);
    Result<Message> AppendMessage(uint64_t conversation_id, std::string_view role, std::string_view content,
                                  std::string_view tool_json);
    Result<std::vector<Message>> Messages(uint64_t conversation_id);
    Status DeleteConversations(const std::vector<uint64_t>& ids);

    // Chat submissions.
    struct Begun {
        ChatSubmission submission;
        bool created = false;
    };
    Result<Begun> BeginChat(const ChatIntent& intent);
    Result<ChatSubmission> GetChatSubmission(std::string_view principal, std::string_view environment,
                                             std::string_view request_id);
    Result<bool> TransitionChat(std::string_view request_id, int64_t attempt, std::string_view from,
                                std::string_view to, std::string_view error_text);
    Status RecoverChatDeliveries();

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

    // Brief history.
    struct BegunBrief {
        BriefHistory brief;
        bool created = false;
    };
    Result<BegunBrief> BeginBrief(BriefHistory b);
    Status CompleteBrief(const BriefHistory& b);
    Status FailBrief(std::string_view scope, std::string_view id);
    Result<BriefHistory> GetBrief(std::string_view scope, std::string_view id);
    Result<std::optional<BriefHistory>> LatestBrief(std::string_view scope, std::string_view kind,
                                                    std::string_view day, std::string_view language);
    // The page record echoes the query's page and size and has a list, also on failure.
    BriefHistoryPage ListBriefs(std::string_view scope, const BriefHistoryQuery& q, Status* status);
    Status DeleteBriefs(std::string_view scope, const std::vector<std::string>& ids);
    Status ClearBriefs(std::string_view scope);

    // Execution epochs.
    Result<uint64_t> AllocateExecutionEpoch(std::string_view principal);

private:
    Status Ready() const;
    // Stored times are UTC so that their text order is time order.
    Time Now();

    std::shared_ptr<db::DB> db_;
    Clock* clock_;
};

// Inside the caller's transaction: every live brief row of the scope (only those ids, when given)
// becomes "deleted", scrubbed of its text, payload and source.
Status eraseBriefs(db::Tx& tx, std::string_view scope, const std::vector<std::string>* ids, const Time& now);

}  // namespace kyv::todo::pro::store
