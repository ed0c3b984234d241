#pragma once
// The assistant's chat. A message is recorded durably as a chat submission and answered at once
// with its conversation; its turn then runs on a thread of its own: the connection is resolved, a
// core is started for the turn and asked for a reply that may use the task tools, and the reply is
// stored and told to the page through the "pro:chat:*" events. Every submission keeps a delivery
// state across restarts: queued, running, succeeded, not sent, rejected, or may have run
// ("pending_unknown") until the hosted service proves otherwise.
//
// Locks: historyMu_ before the execution gate before mu_; mu_ is never held across a core call.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "platform/desktop/binding.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/ai/connection.h"
#include "todo/pro/ai/dispatcher.h"
#include "todo/pro/ai/hosted.h"
#include "todo/pro/ai/journal.h"
#include "todo/pro/ai/runtime.h"
#include "todo/pro/ai/tools.h"
#include "todo/pro/service/facilities.h"
#include "todo/pro/service/service.h"
#include "todo/pro/store/chat.h"

namespace kyv::todo::pro::ai {

inline constexpr std::string_view kRequestIDRequired = "a request id of at most 128 bytes is required";
inline constexpr std::string_view kChatNotAccepted = "CHAT_NOT_ACCEPTED: 消息尚未接收，可重试原消息";
inline constexpr std::string_view kAccountChangedRetry = "登录状态已变化，请重试原消息";
inline constexpr std::string_view kStoppedQueued = "发送已停止，可重试原消息";
inline constexpr std::string_view kStoppedRunning = "请求已停止，请先核验执行记录";
inline constexpr std::string_view kTurnUncertain = "模型结果尚未确认，请先核验请求记录，避免重复执行";
inline constexpr std::string_view kRejectedUnknownField = "模型接口不接受请求参数，确认未执行且未扣费，请更新客户端后重试";
inline constexpr std::string_view kRejectedProven = "模型服务拒绝了请求，确认未执行且未扣费，可重试原消息";
inline constexpr std::string_view kPresentation =
    "Use Markdown for replies. For task statistics use summarize_todos; its chart is displayed automatically. When a "
    "user requests a chart for data they supplied, add one top-level fenced code block with language todo-chart and a "
    "JSON object shaped like {\"type\":\"bar\",\"title\":\"Example\",\"data\":[{\"label\":\"A\",\"value\":12}]}. Use bar "
    "for comparisons or line for trends, up to 31 points. Use real numbers only, and explain the result briefly outside "
    "the block.";

// The chat call's budget for a connection whose largest output is `max_output`.
corehost::Budget chatBudget(int64_t max_output);

// The task context of a turn: today's date, the reply rules, the account's unfinished and recently
// finished tasks and the conversation so far, as JSON with sorted members. It is fitted to
// `max_tokens` by the core's estimate of it as the call's context, and to `request_tokens` as it
// travels inside a provider request: the oldest conversation entries go first, then the tails of
// the task lists, so no history and no number of tasks makes every turn too large.
Result<std::string> buildTaskContext(TodoStore* todos, const std::vector<Msg>& history, std::string_view text,
                                     const Time& now, uint64_t max_tokens, uint64_t request_tokens = UINT64_MAX);

class Chat {
public:
    struct Deps {
        Facilities f;
        TodoStore* todos = nullptr;  // the tasks a turn is told of; null: none
        Connection* connection = nullptr;
        Runtime* runtime = nullptr;
        RequestJournal* journal = nullptr;
        Hosted* hosted = nullptr;
        std::string environment;
        // Test only: runs on a turn's thread once its connection has resolved, before the turn
        // claims its queued submission, so a test can stop the turn in between.
        std::function<void()> beforeClaim;
    };
    explicit Chat(Deps deps);
    // Stops every turn and waits for their threads.
    ~Chat();
    Chat(const Chat&) = delete;
    Chat& operator=(const Chat&) = delete;

    // Bound methods.
    Result<uint64_t> SendChat(uint64_t conversation_id, std::string_view text);
    Result<uint64_t> SendChatRequest(uint64_t conversation_id, std::string_view text, std::string_view request_id);
    Status StopChat(uint64_t conversation_id);
    Status StopChatRequest(uint64_t conversation_id, std::string_view request_id);
    Result<std::vector<store::Conversation>> GetConversations();
    Result<std::vector<store::Message>> GetMessages(uint64_t conversation_id);
    Status DeleteConversations(const std::vector<uint64_t>& ids);
    Result<store::ChatSubmission> GetChatSubmission(std::string_view request_id);

    // The close step's part: every registered turn stops, its delivery settled.
    void cancelChatTurns();
    // Moves an uncertain submission to "rejected" when every hosted call of it is proven not
    // executed and not charged; the submission as it is then.
    Result<store::ChatSubmission> reconcileChatFacts(const store::ChatSubmission& submission);
    // How many turns are registered.
    std::size_t turns();

private:
    struct chatTurn {
        int64_t attempt = 0;
        uint64_t epoch = 0;
        std::string requestID;
        uint64_t conversationID = 0;
        Context ctx = Context::WithCancel(Context::Background());
    };
    using Turn = std::shared_ptr<chatTurn>;
    struct Outcome;

    Result<uint64_t> sendChat(uint64_t conversation_id, std::string_view text, std::string request_id);
    Result<std::vector<Msg>> loadHistory(uint64_t conversation_id);
    void prepareAndRunChat(const Turn& turn, const std::vector<Msg>& history, const std::string& text,
                           const store::ChatSubmission& submission);
    void runTurn(const Turn& turn, const coreProvider& provider, const std::vector<Msg>& history, const std::string& text);
    Outcome runCoreTurn(const Context& ctx, const Turn& turn, const coreProvider& provider,
                        const std::vector<Msg>& history, const std::string& text);
    Result<std::string> chatViaCore(const Context& ctx, coreRuntime& rt, const coreProvider& provider,
                                    const Result<std::string>& content, const ChatSink& sink);
    void onEvent(const Turn& turn, const ChatEvent& e);
    Status stopChat(uint64_t conversation_id, std::string_view request_id);
    void cancelChatDelivery(const chatTurn& turn);
    std::pair<std::string, std::string> failChatDelivery(const chatTurn& turn);
    // Whether the turn is its conversation's registered one and still live (under mu_).
    bool currentLocked(const chatTurn& turn) const;
    // Takes the turn out of the registry when it is still there; whether it was.
    bool unregister(const chatTurn& turn);
    void emit(std::string_view event, const ChatEventPayload& payload);
    std::string principal();
    void spawn(std::function<void()> fn);

    Deps deps_;
    std::mutex historyMu_;  // accepting a message, storing a reply, deleting conversations
    mutable std::mutex mu_;  // over cancels_
    std::map<uint64_t, Turn> cancels_;

    std::mutex threadsMu_;
    std::condition_variable threadsDone_;
    int threads_ = 0;
};

// SendChat, SendChatRequest, StopChat, StopChatRequest, GetConversations, GetMessages,
// DeleteConversations and GetChatSubmission.
std::vector<platform::desktop::BoundMethod> ChatMethods(Chat& c);

}  // namespace kyv::todo::pro::ai
