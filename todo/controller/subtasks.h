#pragma once
// Subtasks: a task with its direct children and their family snapshot, subtask state changes,
// completing a parent after its subtasks, and children created in one batch under caller-chosen
// identities. Every read goes through the material scope.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "todo/controller/core.h"
#include "todo/controller/tasks.h"

namespace kyv::todo::controller {

struct TaskChildContext {
    model::TodoResponse Task;
    std::vector<model::TodoResponse> Children;
    std::string Snapshot;  // 64 lower-case hex digits over the task and its direct children
    Json ToJson() const;
};
// Fields split at runs of white space, joined with one space, lower-cased.
std::string normalizedTaskTitle(std::string_view text);

// Children to create under one parent. Of each child only UUID, Content, Due, DueDate, Priority
// and CompletionTimeUnknown are used.
struct TaskChildrenRequest {
    std::string ParentUUID;
    std::string Version;     // the parent's revision token as the caller last saw it
    std::string Snapshot;    // the family snapshot as the caller last saw it, or empty
    std::string MaterialID;  // the parent's material the children come from, or empty
    std::string Reopen;      // "keep" or "reopen": what to do with a done parent
    std::vector<model::Zido> Children;
};
// Creates 1 to 20 children under one parent in one transaction on `db`; children are matched by
// their caller-chosen uuids, so a repeated call answers the stored ids without writing.
Result<std::vector<uint64_t>> CreateTaskChildren(Core& core, db::DB* db, const TaskChildrenRequest& req);
// The same, for children drawn from one of the parent's materials (the id is required).
Result<std::vector<uint64_t>> CreateMaterialChildren(Core& core, db::DB* db, const TaskChildrenRequest& req);

class Subtasks {
public:
    Subtasks(Core& core, Tasks& tasks) : core_(core), tasks_(tasks) {}

    Result<TaskChildContext> GetTaskChildContext(std::string_view uuid);
    Result<model::TodoResponse> SetSubtaskState(std::string_view uuid, std::string_view revision,
                                                std::string_view status);
    Result<model::TodoResponse> CompleteParentAfterSubtasks(std::string_view uuid, std::string_view snapshot);
    // The family of `task`, read inside the caller's transaction through the material scope.
    Result<TaskChildContext> childContextInTx(db::Tx& tx, const model::Zido& task);

private:
    Core& core_;
    Tasks& tasks_;
};

}  // namespace kyv::todo::controller
