// Per-account task ownership: every task row has an owner scope in todo_statistics_owners (the
// data scope of the account signed in when it was inserted, or "" for nobody), written by an insert
// hook in the insert's own transaction. The Controller's reminder and material filters admit the
// signed-in account's tasks and unowned ones; the statistics page reads and changes the account's.
#include <map>

#include "todo/controller/controller.h"
#include "todo/controller/rows.h"
#include "todo/db/init.h"
#include "todo/db/schema.h"
#include "todo/pro/service/service.h"

namespace kyv::todo::pro::service {

namespace {

// The owner scope of a state: the data scope of a signed-in account with a user id, else "".
std::string ScopeOf(const account::State& st) {
    if (!st.LoggedIn || st.UserID.empty()) return "";
    return accountDataScope(st.UserID);
}

Result<bool> TableExists(db::Tx& tx, std::string_view name) {
    bool found = false;
    auto st = tx.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(name)},
                       [&](const db::Row&) -> Status {
                           found = true;
                           return ok();
                       });
    if (!st) return fail(st.error());
    return found;
}

// The task columns, then the row's stored updated_at text (the revision a conditional write names).
std::string OwnedTaskSelect() {
    return "SELECT " + controller::rows::TodoColumns() +
           ", todos.updated_at FROM todos JOIN todo_statistics_owners o ON o.uuid = todos.uuid "
           "WHERE todos.deleted_at IS NULL AND o.scope = ?";
}
int StoredRevisionColumn() { return controller::rows::TodoColumnCount(); }

struct OwnedTask {
    model::Zido task;
    std::string stored_updated_at;
};

Result<OwnedTask> ScanOwned(const db::Row& r) {
    auto t = controller::rows::ScanTodo(r);
    if (!t) return fail(t.error());
    return OwnedTask{std::move(*t), r.Text(StoredRevisionColumn())};
}

}  // namespace

Result<StatisticsTaskChange> StatisticsTaskChange::FromJson(const Json& j) {
    if (!j.is_object()) return fail("statistics task change must be a JSON object");
    StatisticsTaskChange c;
    for (auto [key, field] : {std::pair{"dueDate", &c.DueDate}, std::pair{"uuid", &c.UUID},
                              std::pair{"updatedAt", &c.UpdatedAt}, std::pair{"action", &c.Action}}) {
        const Json* v = json::Member(j, key);
        if (!v || v->is_null()) continue;
        if (!v->is_string()) return fail(model::UnmarshalTypeError(*v, key, "string"));
        *field = v->get<std::string>();
    }
    if (const Json* v = json::Member(j, "due"); v && !v->is_null()) {
        if (!v->is_string()) return fail(model::UnmarshalTypeError(*v, "due", "time.Time"));
        auto t = Time::ParseRFC3339(v->get<std::string>());
        if (!t) return fail(t.error());
        c.Due = *t;
    }
    return c;
}

std::string ProService::accountScope() { return ScopeOf(accountState()); }

controller::QueryFilter ProService::reminderQuery() {
    // Evaluated at each use, so it follows sign-in and sign-out.
    return [this] {
        return db::Condition{
            "EXISTS (SELECT 1 FROM todo_statistics_owners o WHERE o.uuid = todos.uuid AND o.scope IN (?, ?))",
            {accountScope(), std::string()}};
    };
}

Status ProService::AttachStatistics() {
    if (auto st = ready(); !st) return st;
    if (auto st = initFocus(); !st) return st;
    std::shared_ptr<db::DB> db = Store()->DB();
    if (auto st = db::MigrateStatisticsOwners(*db); !st) return st;
    if (auto c = controller::SharedController()) {
        c->core.SetReminderScope(reminderQuery());
        c->core.SetMaterialScope(reminderQuery());
    }
    // Tasks inserted while the hook was not registered are owned by this start's account.
    std::string scope = ScopeOf(manager()->GetState());
    auto backfilled = db->WriteTx([&](db::Tx& tx) -> Status {
        auto sync = TableExists(tx, "todo_sync_owners_v2");
        if (!sync) return fail(sync.error());
        std::string owner = *sync ? "COALESCE((SELECT scope FROM todo_sync_owners_v2 WHERE todo_id = todos.id), ?)" : "?";
        auto n = tx.Exec("INSERT INTO todo_statistics_owners(uuid, scope) SELECT uuid, " + owner +
                             " FROM todos WHERE deleted_at IS NULL ON CONFLICT(uuid) DO NOTHING",
                         {scope});
        if (!n) return fail(n.error());
        return ok();
    });
    if (!backfilled) return backfilled;
    // The hook never makes the manager: a task inserted before it exists belongs to nobody.
    db::RegisterStatisticsOwnerHook(*db, [this] { return accountScope(); });
    return ok();
}

std::string ProService::statisticsProjectName(db::Tx& tx, std::string_view scope, std::string_view project_uuid) {
    if (project_uuid.empty()) return "";
    auto sync = TableExists(tx, "project_sync_owners_v1");
    if (!sync) return "";
    std::string sql = "SELECT name FROM projects WHERE uuid = ? AND deleted_at IS NULL";
    db::Values args{std::string(project_uuid)};
    if (*sync) {
        sql += " AND NOT EXISTS (SELECT 1 FROM project_sync_owners_v1 p WHERE p.uuid = projects.uuid AND p.scope <> ?)";
        args.emplace_back(std::string(scope));
    }
    sql += " ORDER BY id LIMIT 1";
    std::string name;
    auto st = tx.QueryRow(sql, args, [&](const db::Row& r) -> Status {
        name = r.Text(0);
        return ok();
    });
    return st ? name : "";
}

Result<std::vector<AccountStatisticsTodo>> ProService::GetAccountStatisticsTodos() {
    if (auto st = ready(); !st) return fail(st.error());
    std::string scope = accountScope();
    if (scope.empty()) return fail("sign in to view statistics");
    auto list = Store()->DB()->Read<std::vector<AccountStatisticsTodo>>(
        [&](db::Tx& tx) -> Result<std::vector<AccountStatisticsTodo>> {
            std::vector<AccountStatisticsTodo> out;
            auto st = tx.Query(OwnedTaskSelect() + " ORDER BY todos.id ASC", {scope}, [&](const db::Row& r) -> Status {
                auto owned = ScanOwned(r);
                if (!owned) return fail(owned.error());
                const model::Zido& t = owned->task;
                AccountStatisticsTodo a;
                a.CompletionTimeUnknown = t.CompletionTimeUnknown;
                a.Priority = t.Priority;
                a.DueDate = t.DueDate;
                a.ID = t.ID;
                a.UUID = t.UUID;
                a.Content = t.Content;
                a.ProjectUUID = t.ProjectUUID;
                a.UpdatedAt = t.UpdatedAt.RFC3339Nano();
                a.ArchivedAt = t.ArchivedAt;
                a.Due = t.Due;
                a.DoneAt = t.DoneAt;
                a.IsDone = t.IsDone();
                out.push_back(std::move(a));
                return ok();
            });
            if (!st) return fail(st.error());
            std::map<std::string, std::string> names;  // one lookup per project within the call
            for (auto& a : out) {
                auto it = names.find(a.ProjectUUID);
                if (it == names.end()) it = names.emplace(a.ProjectUUID, statisticsProjectName(tx, scope, a.ProjectUUID)).first;
                a.ProjectName = it->second;
            }
            return out;
        });
    if (!list) return fail(list.error());
    if (accountScope() != scope) return fail("account changed while loading statistics");
    return list;
}

Result<OwnedStatisticsTask> ProService::statisticsTask(std::string_view scope, std::string_view uuid) {
    if (scope.empty() || uuid.empty()) return fail("task is not available");
    return Store()->DB()->Read<OwnedStatisticsTask>([&](db::Tx& tx) -> Result<OwnedStatisticsTask> {
        std::optional<OwnedStatisticsTask> found;
        auto st = tx.QueryRow(OwnedTaskSelect() + " AND todos.uuid = ? ORDER BY todos.id LIMIT 1",
                              {std::string(scope), std::string(uuid)}, [&](const db::Row& r) -> Status {
                                  auto owned = ScanOwned(r);
                                  if (!owned) return fail(owned.error());
                                  found = OwnedStatisticsTask{std::move(owned->task), std::move(owned->stored_updated_at)};
                                  return ok();
                              });
        if (!st) return fail(st.error());
        return std::move(*found);
    });
}

Result<model::TodoResponse> ProService::GetStatisticsTodo(std::string_view uuid) {
    if (auto st = ready(); !st) return fail(st.error());
    std::string scope = accountScope();
    auto owned = statisticsTask(scope, uuid);
    if (!owned) return fail(owned.error());
    if (accountScope() != scope) return fail("account changed");
    const model::Zido& t = owned->task;
    model::TodoResponse r;
    r.CompletionTimeUnknown = t.CompletionTimeUnknown;
    r.Reminder = t.Reminder;
    r.FocusDate = t.FocusDate;
    r.FocusOrder = t.FocusOrder;
    r.DueDate = t.DueDate;
    r.PlannedDate = t.PlannedDate;
    r.ArchivedAt = t.ArchivedAt;
    r.ProjectUUID = t.ProjectUUID;
    r.ParentUUID = t.ParentUUID;
    r.UpdatedAt = t.UpdatedAt.RFC3339Nano();
    r.Due = t.Due;
    r.Priority = t.Priority;
    r.ParentID = t.ParentID;
    r.DoneAt = t.DoneAt;
    r.ID = t.ID;
    r.Content = t.Content;
    r.IsDone = t.IsDone();
    r.IsExpired = t.IsExpired();
    r.CreatedAt = t.CreatedAt.RFC3339Nano();
    r.UUID = t.UUID;
    if (t.Images) r.Images = *t.Images;
    return r;
}

Status ProService::UpdateStatisticsTodo(const StatisticsTaskChange& change) {
    if (auto st = ready(); !st) return st;
    std::string scope = accountScope();
    auto owned = statisticsTask(scope, change.UUID);
    if (!owned) return fail(owned.error());
    model::Zido& t = owned->task;
    if (t.ArchivedAt) return fail("archived task is read-only");
    if (change.UpdatedAt != t.UpdatedAt.RFC3339Nano()) return fail("task changed");
    Time now = SystemClock::instance().Now();
    db::Columns cols;
    if (change.Action == "complete") {
        if (t.IsDone()) return ok();
        cols.emplace_back("done_at", db::Value(now));
    } else if (change.Action == "reschedule") {
        if (auto st = model::ValidateDeadline(change.DueDate, change.Due); !st) return st;
        t.DueDate = change.DueDate;
        t.Due = change.Due;
        t.RefreshReminderAfterDeadlineChange(now);
        cols.emplace_back("due", db::Value(change.Due));
        cols.emplace_back("due_date", db::Value(change.DueDate));
        cols.emplace_back("reminder", t.Reminder ? db::Value(t.Reminder->ToText()) : db::Value());
    } else {
        return fail("invalid task action");
    }
    return Store()->DB()->WriteTx([&](db::Tx& tx) -> Status {
        if (accountScope() != scope) return fail("account changed");
        auto n = db::UpdateByID(tx, "todos", static_cast<int64_t>(t.ID), cols, now, owned->stored_updated_at);
        if (!n) return fail(n.error());
        if (*n != 1) return fail("task changed");
        if (accountScope() != scope) return fail("account changed");
        return ok();
    });
}

void ProService::bindStatistics(platform::desktop::BoundService& s) {
    using platform::desktop::Args;
    s.methods.push_back({"GetAccountStatisticsTodos", [this](const Args&) -> Result<Json> {
                             auto list = GetAccountStatisticsTodos();
                             if (!list) return fail(list.error());
                             Json out = Json::array();
                             for (const auto& a : *list) out.push_back(a.ToJson());
                             return out;
                         }});
    s.methods.push_back({"GetStatisticsTodo", [this](const Args& a) -> Result<Json> {
                             auto uuid = a.String(0);
                             if (!uuid) return fail(uuid.error());
                             auto r = GetStatisticsTodo(*uuid);
                             if (!r) return fail(r.error());
                             return r->ToJson();
                         }});
    s.methods.push_back({"UpdateStatisticsTodo", [this](const Args& a) -> Result<Json> {
                             auto v = a.Value(0);
                             if (!v) return fail(v.error());
                             auto change = StatisticsTaskChange::FromJson(v->is_null() ? Json::object() : *v);
                             if (!change) return fail(change.error());
                             if (auto st = UpdateStatisticsTodo(*change); !st) return fail(st.error());
                             return nullptr;
                         }});
}

}  // namespace kyv::todo::pro::service
