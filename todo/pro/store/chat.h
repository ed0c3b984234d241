/*
 * Declares the records and the store class through which a chat request is written down and its
 * delivery followed. A ChatIntent goes into BeginChat and comes back as a ChatSubmission with a
 * created flag; the submission's request id and attempt are then what TransitionChat takes to move
 * it from one state to another. The submission ties a request to its conversation and message by
 * id, and Messages puts its delivery fields into the Message it returns. Failures travel in Result
 * or Status.
 */
#pragma once
// Chat conversations, their messages, and the submissions that are the durable delivery record of
// one chat request (pro_conversations, pro_messages, pro_chat_submissions).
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
// The two texts differ in what the user may do next: the queued one says the application quit
// before sending, so the original message can be retried, while this one says it quit during
// execution, so the request record has to be checked first.
inline constexpr std::string_view kRecoveredRunning = "执行期间应用已退出，请先核验请求记录";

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

// Area is inherited privately, the default for a class, so its members are out of reach for code
// that holds a Chat.
class Chat : detail::Area {
public:
    explicit Chat(std::shared_ptr<db::DB> db, Clock* clock = &SystemClock::instance()) : Area(std::move(db), clock) {}
    // The area's tables, inside the caller's transaction.
    static Status Migrate(db::Tx& tx);

    // Conversations and messages.
    Result<Conversation> CreateConversation(std::string_view title);
    Result<std::vector<Conversation>> Conversations();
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
    // The caller names the state it believes the submission is in, together with the attempt,
    // beside the target state. The bool is separate from the error, so a false answer can be told
    // from a failed call.
    Result<bool> TransitionChat(std::string_view request_id, int64_t attempt, std::string_view from,
                                std::string_view to, std::string_view error_text);
    Status RecoverChatDeliveries();
};

}  // namespace kyv::todo::pro::store
