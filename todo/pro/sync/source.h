#pragma once
// The local tasks and projects as sync sees them. The engine never touches the task tables: it
// lists LocalTodo records, applies pulled rows and reads conflicts through a SyncSource.
// DatabaseTodoSource is the one implementation, over
// the shared database: the first account that syncs on this computer claims every unowned local
// task and project (two ownership tables; rows are only ever claimed, never handed over), and
// only its owned rows are listed for it. Its statements run under the sync session's context.
//
// The write side applies pulled rows, deletions and restored conflict copies: every row is checked
// by the task rules before anything is written, and each application is one transaction (BEGIN
// IMMEDIATE) whose task updates stamp `updated_at` through the revision clock, so a guarded
// application's comparison with the engine's listing and its write cannot be split by a local edit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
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
    // Field by field, the update time included.
    bool operator==(const LocalTodo& o) const;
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
    // Of `uuids`, those that no task and no project holds any more, whoever owns it: records
    // deleted for good.
    virtual Result<std::vector<std::string>> Vanished(const std::vector<std::string>& uuids) = 0;
    // A remote deletion, and a remote row, applied whatever the local record holds.
    virtual Status SoftDeleteLocal(std::string_view uuid) = 0;
    virtual Status UpsertFromRemote(const RemoteRow& row) = 0;
};

// Applies a remote row (or a deletion, holding only the uuid) only while the local record still
// equals `expected`, the engine's listing of it (null: the listing did not hold the uuid).
class GuardedTodoSource {
public:
    virtual ~GuardedTodoSource() = default;
    virtual Status ApplyRemoteIfUnchanged(const RemoteRow& row, bool deleted, const LocalTodo* expected) = 0;
    // The same inside the caller's write transaction on `database()`, so that many rows can be
    // applied in one transaction.
    virtual Status ApplyRemoteInTransaction(db::Tx& tx, const RemoteRow& row, bool deleted,
                                            const LocalTodo* expected) = 0;
    virtual const db::DB* database() const = 0;
};

// The conflict views' look at the current record of a uuid, and a refused version restored as a
// new record, inside the caller's transaction.
class ConflictSource {
public:
    virtual ~ConflictSource() = default;
    virtual Result<std::optional<LocalTodo>> ConflictCurrent(const Context& ctx, db::Tx& tx, std::string_view uuid) = 0;
    virtual Status RestoreConflictCopy(const Context& ctx, db::Tx& tx, const RemoteRow& row) = 0;
};

// Everything the engine asks of the local records.
class SyncSource : public TodoSource, public GuardedTodoSource, public ConflictSource {
public:
    // 4 or more: the records include projects.
    virtual int SyncProtocol() const = 0;
};

// The ownership tables: todo_sync_owners_v2 (todo_id, scope) and project_sync_owners_v1 (uuid, scope).
const db::Table& TaskOwnersTable();
const db::Table& ProjectOwnersTable();
Status MigrateOwnership(db::DB& db);
Status MigrateOwnership(db::Tx& tx);

// Refusals of the write side that callers tell apart.
inline constexpr std::string_view kDuplicateLocalUUID = "duplicate local sync uuid";
inline constexpr std::string_view kConflictCopyExists = "CONFLICT_COPY_EXISTS";
// The code of the guard's refusals ("... changed during sync; retry required"): a local edit came
// after the listing, and the next pass captures it first.
inline constexpr std::string_view kRetryCode = "sync_retry";

class DatabaseTodoSource final : public SyncSource {
public:
    // `scope` is the account's data scope, never empty; `clock` stamps deletions, archive times
    // and revisions.
    DatabaseTodoSource(db::BoundDB db, std::string scope, Clock& clock = SystemClock::instance())
        : db_(std::move(db)), scope_(std::move(scope)), clock_(clock) {}

    Result<std::vector<LocalTodo>> ListSyncable() override;
    Result<std::vector<std::string>> Vanished(const std::vector<std::string>& uuids) override;
    Status SoftDeleteLocal(std::string_view uuid) override;
    Status UpsertFromRemote(const RemoteRow& row) override;
    Status ApplyRemoteIfUnchanged(const RemoteRow& row, bool deleted, const LocalTodo* expected) override;
    Status ApplyRemoteInTransaction(db::Tx& tx, const RemoteRow& row, bool deleted, const LocalTodo* expected) override;
    const db::DB* database() const override { return db_.db().get(); }
    Result<std::optional<LocalTodo>> ConflictCurrent(const Context& ctx, db::Tx& tx, std::string_view uuid) override;
    // Refused with "CONFLICT_COPY_EXISTS" when any task or project, whoever owns it, has the uuid.
    Status RestoreConflictCopy(const Context& ctx, db::Tx& tx, const RemoteRow& row) override;
    int SyncProtocol() const override { return 4; }

private:
    Status claim(std::string_view sql);
    Status claimProjects();
    Status claimLocal();

    // The one application routine behind the four writes; `outer`, when given, is the caller's
    // transaction, inside which the application nests.
    Status apply(const RemoteRow& row, bool deleted, bool guarded, const LocalTodo* expected, db::Tx* outer);
    Status applyTask(db::Tx& tx, const RemoteRow& row, bool deleted, bool guarded, const LocalTodo* expected);
    Status applyProject(const RemoteRow& row, bool guarded, const LocalTodo* expected, db::Tx* outer);
    Status deleteRemoteProject(db::Tx& tx, const std::string& uuid, bool guarded, const LocalTodo* expected);
    Status validateParentChain(db::Tx& tx, const RemoteRow& row);
    Status ensureProjectReference(db::Tx& tx, const std::string& project_uuid);
    Status projectOwner(db::Tx& tx, const std::string& project_uuid);
    // Runs `fn` in a write transaction of its own, or nested in `outer`.
    Status write(db::Tx* outer, const std::function<Status(db::Tx&)>& fn);

    db::BoundDB db_;
    std::string scope_;
    Clock& clock_;
};

}  // namespace kyv::todo::pro::sync
