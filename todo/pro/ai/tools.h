#pragma once
// What the assistant knows about tasks without knowing where they are stored: the seven tool
// declarations every chat session offers, a task proposed by a model (TodoDraft) with its strict
// decoding and checks, the parser of a model reply into drafts, a task as a model sees it
// (TodoItem), the store interfaces, and the Executor that runs six of the tools over a store.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace kyv::todo::pro::ai {

inline constexpr std::string_view kStoreUnavailable = "todo store is not available";
inline constexpr std::string_view kFieldsUnavailable = "todo fields unavailable";

// A task proposed by a model, or edited by the user before adoption.
struct TodoDraft {
    std::string SourceState;  // tasks read from an image: "pending", "unknown" or "completed"
    std::string DueDate;      // date-only deadline
    std::string Content;
    std::optional<Time> Due;  // timed deadline
    int64_t Priority = 0;     // 0 normal, 1 high, 2 urgent
    std::optional<uint64_t> ParentID;

    Json ToJson() const;
    // One draft, strictly: unknown members, wrong types and a null date or priority are refused.
    static Result<TodoDraft> FromJson(std::string_view text);
    // Checks the draft and trims its content in place.
    Status Validate();
};

// A task as a model sees it.
struct TodoItem {
    bool CompletionTimeUnknown = false;
    std::string DueDate, ProjectUUID;
    std::string UpdatedAt;  // the revision
    uint64_t ID = 0;
    std::string Content;
    bool IsDone = false;
    std::string CreatedAt;
    std::optional<Time> Due;
    int64_t Priority = 0;
    std::optional<uint64_t> ParentID;
    std::optional<Time> DoneAt;
    Json ToJson() const;
};

// The task access of the tools.
class TodoStore {
public:
    virtual ~TodoStore() = default;
    virtual Status Complete(uint64_t id) = 0;
    virtual Result<uint64_t> Create(std::string_view content) = 0;
    virtual Result<TodoItem> Get(uint64_t id) = 0;
    virtual Result<std::vector<TodoItem>> ListActive() = 0;
    // Up to n finished tasks, the last n when there are more; all of them when n is not above 0.
    virtual Result<std::vector<TodoItem>> ListRecentDone(int n) = 0;
    virtual Result<uint64_t> CreateDraft(TodoDraft draft) = 0;
    // `patch`: a JSON object of any of "content", "due", "dueDate" and "priority".
    virtual Status Patch(uint64_t id, std::string_view patch) = 0;
    virtual Status Reopen(uint64_t id) = 0;
};

// A store with durable creates: the task made by an operation key gets that key's uuid, so it can
// be found again.
class OperationTodos : public TodoStore {
public:
    virtual Result<uint64_t> CreateOperation(const Context& ctx, std::string_view key, std::string_view content) = 0;
    virtual Result<uint64_t> CreateDraftOperation(const Context& ctx, std::string_view key, TodoDraft draft) = 0;
    // The task made by that key, 0 when there is none.
    virtual Result<uint64_t> FindOperation(std::string_view key) = 0;
};

// One JSON object of only `known` members, strictly: a value that does not decode, or a member of
// another name, fails with the decoder's message; anything but white space after it with `trailing`.
Result<Json> decodeObject(std::string_view text, std::initializer_list<std::string_view> known, std::string_view trailing);

// The "id" of a tool's arguments, leniently: unknown members ignored, an empty text as {}.
Result<uint64_t> decodeToolID(std::string_view arguments);

// One tool declaration as the chat session offers it.
// The tools' names, as a model calls them.
inline constexpr std::string_view kToolListTodos = "list_todos";
inline constexpr std::string_view kToolCreateTodo = "create_todo";
inline constexpr std::string_view kToolCompleteTodo = "complete_todo";
inline constexpr std::string_view kToolBreakdownTodo = "breakdown_todo";
inline constexpr std::string_view kToolUpdateTodo = "update_todo";
inline constexpr std::string_view kToolReopenTodo = "reopen_todo";
inline constexpr std::string_view kToolSummarizeTodos = "summarize_todos";

struct ToolSchema {
    std::string name, description;
    Json parameters;  // a JSON Schema object
    // {"type":"function","function":{"name","description","parameters"}}
    Json ToJson() const;
};
// The seven tools, in their fixed order; a new list on every call.
std::vector<ToolSchema> ToolSchemas();

// The drafts of a model reply: a JSON array (possibly in a code fence) of texts or drafts, min to
// max of them, each validated, no content twice.
Result<std::vector<TodoDraft>> ParseDrafts(std::string_view text, std::size_t min, std::size_t max);

// Runs list_todos, create_todo, complete_todo, breakdown_todo, update_todo and reopen_todo over a
// store; answers compact JSON with sorted members.
struct Executor {
    using Breakdown = std::function<Result<std::vector<std::string>>(const Context&, std::string_view content)>;
    TodoStore* store = nullptr;
    Breakdown breakdown;
    int recentLimit = 50;

    Result<std::string> Execute(const Context& ctx, std::string_view tool, std::string_view arguments) const;
};

// A conversation entry handed to a chat turn.
struct Msg {
    std::string role, content, tool_call_id;
};

// An event of a running chat turn.
struct ChatEvent {
    std::string Type;  // "delta", "tool_call", "tool_result", "error" or "done"
    std::string Content, ToolName, ToolArgs, ToolResult, Err;
};

// The data item of the "pro:chat:*" events.
struct ChatEventPayload {
    uint64_t ConvID = 0;
    std::string RequestID, Content, Phase, ToolName, ToolArgs, ToolResult, Error, DeliveryState;
    Json ToJson() const;
};

}  // namespace kyv::todo::pro::ai
