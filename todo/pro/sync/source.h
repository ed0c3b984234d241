#pragma once
// The local tasks and projects as sync sees them. The engine never touches the task tables: it
// lists LocalTodo records through TodoSource and asks at run time whether the same object also
// offers the conflict view or a sync protocol. DatabaseTodoSource is the one implementation, over
// the shared database: the first account that syncs on this computer claims every unowned local
// task and project (two ownership tables; rows are only ever claimed, never handed over), and
// only its owned rows are listed for it. Its statements run under the sync session's context.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "todo/db/db.h"
#include "todo/db/schema.h"
#include "todo/model/model.h"
#include "todo/pro/sync/row.h"

namespace kyv::todo::pro::sync {

// A task or a project; JSON members in this order, most left out when empty.
struct LocalTodo {
    int64_t SubtaskOrder = 0;
    std::vector<model::TaskMaterial> Materials;
    bool CompletionTimeUnknown = false;
    std::optional<model::TaskReminder> Reminder;
    std::string FocusDate;
    int64_t FocusOrder = 0;
    std::string DueDate;
    std::string PlannedDate;
    std::optional<Time> ArchivedAt;
    std::string Kind;  // "" for a task, "project" for a project
    std::optional<ProjectRecord> Project;
    std::string ProjectUUID;
    std::string ParentUUID;
    std::optional<Time> Due;
    int64_t Priority = 0;
    bool LocalOnly = false;
    Time CreatedAt;
    std::optional<Time> DoneAt;
    std::string UUID;
    std::string Content;
    bool Done = false;
    std::optional<std::vector<std::string>> Images;  // null when the task has no list
    bool Deleted = false;
    Time UpdatedAt;  // never serialised

    Json ToJson() const;
};

// A task row as sync sees it, and a project row.
LocalTodo projection(const model::Zido& t);
LocalTodo projection(const model::Project& p);

class TodoSource {
public:
    virtual ~TodoSource() = default;
    // Claims the unowned local rows for the source's scope, then lists the scope's projects (by
    // sort order, then id) followed by its tasks, soft-deleted ones included.
    virtual Result<std::vector<LocalTodo>> ListSyncable() = 0;
};

// The conflict views' look at the current record of a uuid, inside the caller's transaction.
class ConflictSource {
public:
    virtual ~ConflictSource() = default;
    virtual Result<std::optional<LocalTodo>> ConflictCurrent(const Context& ctx, db::Tx& tx, std::string_view uuid) = 0;
};

// A source that answers 4 or more takes part in project records.
class ProtocolSource {
public:
    virtual ~ProtocolSource() = default;
    virtual int SyncProtocol() const = 0;
};

inline ConflictSource* AsConflictSource(TodoSource* s) { return dynamic_cast<ConflictSource*>(s); }
inline const ProtocolSource* AsProtocolSource(const TodoSource* s) { return dynamic_cast<const ProtocolSource*>(s); }

// The ownership tables: todo_sync_owners_v2 (todo_id, scope) and project_sync_owners_v1 (uuid, scope).
const db::Table& TaskOwnersTable();
const db::Table& ProjectOwnersTable();
Status MigrateOwnership(db::DB& db);

class DatabaseTodoSource final : public TodoSource, public ConflictSource, public ProtocolSource {
public:
    // `scope` is the account's data scope, never empty.
    DatabaseTodoSource(db::BoundDB db, std::string scope) : db_(std::move(db)), scope_(std::move(scope)) {}

    Result<std::vector<LocalTodo>> ListSyncable() override;
    Result<std::optional<LocalTodo>> ConflictCurrent(const Context& ctx, db::Tx& tx, std::string_view uuid) override;
    int SyncProtocol() const override { return 4; }

private:
    Status claim(std::string_view sql);
    Status claimProjects();
    Status claimLocal();

    db::BoundDB db_;
    std::string scope_;
};

}  // namespace kyv::todo::pro::sync
