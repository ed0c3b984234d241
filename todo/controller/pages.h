#pragma once
// The task lists: the inbox, the active list with keyset pages, and the completed and archived
// pages with their scopes.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "todo/controller/core.h"

namespace kyv::todo::controller {

// The narrowing of the completed list, the archive and the deletion preview. Decoders of these
// request shapes ignore unknown keys and fail on a member of the wrong type.
struct TodoListScope {
    std::optional<std::string> Project;  // null: every project; "": none; else that project
    std::string Search;
    std::optional<int64_t> Priority;
    bool Flat = false;
    static Result<TodoListScope> FromJson(const Json& j);
};
struct TodoPageRequest {
    TodoListScope Scope;
    int64_t Offset = 0;
    uint64_t TargetID = 0;
    static Result<TodoPageRequest> FromJson(const Json& j);
};
struct TodoPage {
    std::vector<model::TodoResponse> Rows;
    std::vector<model::TodoResponse> Related;  // null in JSON when empty
    std::optional<std::vector<std::pair<uint64_t, std::string>>> ParentNames;
    int64_t Total = 0, AllDone = 0, NextOffset = -1;
    Json ToJson() const;
};
struct ActiveTodoCursor {
    std::optional<std::string> CreatedAt;  // the stored text of created_at
    uint64_t ID = 0;
    Json ToJson() const;
    static Result<ActiveTodoCursor> FromJson(const Json& j);
};
struct ActiveTodoPage {
    std::vector<model::TodoResponse> Rows;
    std::optional<ActiveTodoCursor> Next;
    Json ToJson() const;
    // json::Write(ToJson()), written without building the value.
    std::string ToJsonText() const;
};
inline constexpr int kActivePageSize = 256;
inline constexpr int kCompletedPageSize = 20;
inline constexpr int kArchivePageSize = 50;

class Pages {
public:
    explicit Pages(Core& core) : core_(core) {}

    Result<std::vector<model::TodoResponse>> GetLiteInboxTasks();
    Result<std::vector<model::TodoResponse>> GetActiveTodos();
    Result<ActiveTodoPage> GetActiveTodoPage(const std::optional<ActiveTodoCursor>& cursor);
    Result<TodoPage> GetCompletedTodoPage(const TodoPageRequest& req);
    Result<TodoPage> GetArchivedTodoPage(const TodoPageRequest& req);

private:
    Core& core_;
};

}  // namespace kyv::todo::controller
