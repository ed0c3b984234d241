#pragma once
// Tasks: creating, patching, completing and reopening, editing and deleting one task, and the two
// plain task reads.
//
// Every insert of a task row goes through CreateTodoRecord (and so through db::Tx::Insert and its
// insert hooks).
#include <string_view>
#include <vector>

#include "todo/controller/core.h"

namespace kyv::todo::controller {

// Field checks of a new task (run by CreateTodoRecord).
Status ValidateTodoFields(db::Tx& tx, const model::Zido& todo);
// The one function through which every new task row is inserted: in its own transaction on `db`,
// or nested (a savepoint) in `tx`. Stamps created_at/updated_at from `clock` unless set.
Result<model::TodoResponse> CreateTodoRecord(db::DB* db, model::Zido todo, Clock& clock);
Result<model::TodoResponse> CreateTodoRecord(db::Tx& tx, model::Zido todo, Clock& clock);

class Tasks {
public:
    explicit Tasks(Core& core) : core_(core) {}

    Result<model::TodoResponse> AddTodo(std::string_view draft_json);
    // Without a revision check.
    Result<model::TodoResponse> PatchTodo(std::string_view id, std::string_view patch_json);
    // Only while the task's revision is still `token`; an empty token is refused.
    Result<model::TodoResponse> PatchTodoIfCurrent(std::string_view id, std::string_view patch_json,
                                                   std::string_view token);
    // The patch both run: checked against `token` unless it is empty.
    Result<model::TodoResponse> patchTodoAtRevision(std::string_view id, std::string_view patch_json,
                                                    std::string_view token);
    // "completed" or "active", without a revision check; the task is looked up in the material scope.
    Result<model::TodoResponse> SetTodoStatus(std::string_view id, std::string_view status);
    // The status change both SetTodoStatus and the subtasks run: checked against `token` unless it
    // is empty.
    Result<model::TodoResponse> setTodoStatusAtRevision(std::string_view id, std::string_view status,
                                                        std::string_view token);
    // Completes an open task, reopens a done one.
    Result<model::TodoResponse> MarkDone(std::string_view id);
    Result<model::TodoResponse> UpdateTodo(std::string_view id, std::string_view content);
    Status DeleteTodo(std::string_view id);
    Result<std::vector<model::TodoResponse>> GetTodos();
    Result<std::vector<model::Zido>> GetTodayTodos();

private:
    Core& core_;
};

}  // namespace kyv::todo::controller
