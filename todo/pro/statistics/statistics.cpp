#include "todo/pro/statistics/statistics.h"

#include <chrono>
#include <map>

#include "platform/desktop/bind.h"
#include "todo/controller/rows.h"
#include "todo/pro/ai/tools.h"
#include "todo/db/init.h"
#include "todo/db/scan.h"
#include "todo/db/schema.h"

namespace kyv::todo::pro::statistics {

namespace {

// Tells an absent table (false) from a failed query (error). Callers use it for the sync tables,
// which a database may lack, before naming them in SQL.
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
    // The scope is the first placeholder and the text ends inside the WHERE clause, so callers can
    // append further AND conditions or an ORDER BY and add their arguments after the scope.
    return "SELECT " + controller::rows::TodoColumns() +
           ", todos.updated_at FROM todos JOIN todo_statistics_owners o ON o.uuid = todos.uuid "
           "WHERE todos.deleted_at IS NULL AND o.scope = ?";
}
int StoredRevisionColumn() { return controller::rows::TodoColumnCount(); }

Result<OwnedStatisticsTask> ScanOwned(const db::Row& r) {
    auto t = controller::rows::ScanTodo(r);
    KYV_TRY(t);
    OwnedStatisticsTask owned{std::move(*t), {}};
    KYV_TRY(db::ScanFrom(r, StoredRevisionColumn(), owned.stored_updated_at));
    return owned;
}

}  // namespace

Result<StatisticsTaskChange> StatisticsTaskChange::FromJson(const Json& j) {
    if (!j.is_object()) return fail("statistics task change must be a JSON object");
    StatisticsTaskChange c;
    for (auto [key, field] : {std::pair{"dueDate", &c.DueDate}, std::pair{"uuid", &c.UUID},
                              std::pair{"updatedAt", &c.UpdatedAt}, std::pair{"action", &c.Action}})
        KYV_TRY(model::kFields.Member(j, key, *field));
    // An absent or null due leaves Due unset; any other non-string is a type error, and a string
    // must parse as RFC 3339.
    if (const Json* v = json::Member(j, "due"); v && !v->is_null()) {
        if (!v->is_string()) return fail(model::UnmarshalTypeError(*v, "due", "time.Time"));
        auto t = Time::ParseRFC3339(v->get<std::string>());
        if (!t) return fail(t.error());
        c.Due = *t;
    }
    return c;
}

// service, tasks and clock are dereferenced here, so they must be set, although Facilities allows
// tasks to be null. They are held by reference and must outlive this object.
Statistics::Statistics(const Facilities& f)
    : svc_(*f.service), store_(f.store), tasks_(*f.tasks), accounts_(f.accounts), clock_(*f.clock) {}

std::string Statistics::accountScope() { return accounts_->Current().scope; }

controller::QueryFilter Statistics::reminderQuery() {
    // Evaluated at each use, so it follows sign-in and sign-out.
    return [accounts = accounts_] {
        // The empty second scope also admits tasks that were recorded without an account. Signed
        // out, both arguments are empty and only those tasks match; a task with no owner row never
        // does.
        return db::Condition{
            "EXISTS (SELECT 1 FROM todo_statistics_owners o WHERE o.uuid = todos.uuid AND o.scope IN (?, ?))",
            {accounts->Current().scope, std::string()}};
    };
}

Status Statistics::Attach() {
    KYV_TRY(svc_.ready());
    db::DB* db = tasks_.core.database();
    // Comes before the scopes and the backfill, which query the owners table.
    KYV_TRY(db::MigrateStatisticsOwners(*db));
    tasks_.core.SetReminderScope(reminderQuery());
    tasks_.core.SetMaterialScope(reminderQuery());
    // Tasks inserted while the hook was not registered are owned by this start's account.
    std::string scope = accountScope();
    auto backfilled = db->WriteTx([&](db::Tx& tx) -> Status {
        auto sync = TableExists(tx, "todo_sync_owners_v2");
        if (!sync) return fail(sync.error());
        // An SQL expression with exactly one placeholder in either form, so the single argument
        // fits both. With the sync table, a task synced under A stays A's even when B is signed in
        // now; one without a sync row falls to B.
        std::string owner = *sync ? "COALESCE((SELECT scope FROM todo_sync_owners_v2 WHERE todo_id = todos.id), ?)" : "?";
        return db::BackfillStatisticsOwners(tx, owner, {scope});
    });
    if (!backfilled) return backfilled;
    // The account in memory: the hook runs inside the insert's write transaction. The database
    // keeps the hook, and the manager reaches the database through its store: held weakly, so
    // the two do not keep each other alive and the database is closed at the end.
    db::RegisterStatisticsOwnerHook(*db, [weak = std::weak_ptr<account::Manager>(accounts_)] {
        // Once the manager is gone, an insert gets the empty scope instead of failing.
        auto accounts = weak.lock();
        return accounts ? accounts->Current().scope : std::string();
    });
    return ok();
}

namespace {

// Every failure gives an empty name, so a project that cannot be resolved does not fail the whole
// task list.
std::string StatisticsProjectName(db::Tx& tx, std::string_view scope, std::string_view project_uuid) {
    if (project_uuid.empty()) return "";
    auto sync = TableExists(tx, "project_sync_owners_v1");
    if (!sync) return "";
    std::string sql = "SELECT name FROM projects WHERE uuid = ? AND deleted_at IS NULL";
    db::Values args{std::string(project_uuid)};
    if (*sync) {
        // Hides a project that sync recorded for another account. One with no sync row at all
        // passes.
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

}  // namespace

Result<std::vector<AccountStatisticsTodo>> Statistics::GetAccountStatisticsTodos() {
    KYV_TRY(svc_.ready());
    // Kept for the whole call: the query, the project names and the final comparison must all
    // speak of the same account.
    std::string scope = accountScope();
    if (scope.empty()) return fail("sign in to view statistics");
    auto list = tasks_.core.database()->Read<std::vector<AccountStatisticsTodo>>(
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
                // This exact text is the revision the page sends back; UpdateStatisticsTodo
                // compares it with the same formatting.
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
                // Empty names are cached too, so a project that was not found is not looked up
                // again for its other tasks.
                if (it == names.end()) it = names.emplace(a.ProjectUUID, StatisticsProjectName(tx, scope, a.ProjectUUID)).first;
                a.ProjectName = it->second;
            }
            return out;
        });
    if (!list) return fail(list.error());
    // Comparing scopes is enough: after a switch away and back, the rows still belong to the
    // current account.
    if (accountScope() != scope) return fail("account changed while loading statistics");
    return list;
}

Result<OwnedStatisticsTask> Statistics::statisticsTask(std::string_view scope, std::string_view uuid) {
    // Tasks can be owned by the empty scope, so without this check a signed-out caller could match
    // them.
    if (scope.empty() || uuid.empty()) return fail("task is not available");
    return tasks_.core.database()->Read<OwnedStatisticsTask>([&](db::Tx& tx) {
        return db::First<OwnedStatisticsTask>(tx, OwnedTaskSelect() + " AND todos.uuid = ? ORDER BY todos.id LIMIT 1",
                                              {std::string(scope), std::string(uuid)}, ScanOwned);
    });
}

// The task as the Controller answers it.
Result<model::TodoResponse> Statistics::GetStatisticsTodo(std::string_view uuid) {
    KYV_TRY(svc_.ready());
    std::string scope = accountScope();
    auto owned = statisticsTask(scope, uuid);
    KYV_TRY(owned);
    if (accountScope() != scope) return fail("account changed");
    return controller::TodoResponseOf(std::move(owned->task), clock_.Now());
}

Status Statistics::UpdateStatisticsTodo(const StatisticsTaskChange& change) {
    KYV_TRY(svc_.ready());
    std::string scope = accountScope();
    auto owned = statisticsTask(scope, change.UUID);
    if (!owned) return fail(owned.error());
    model::Zido& t = owned->task;
    if (t.ArchivedAt) return fail("archived task is read-only");
    // Checks the page's copy against the row just read. The write below makes a second check
    // against the stored text, for changes between this read and the write.
    if (change.UpdatedAt != t.UpdatedAt.RFC3339Nano()) return fail("task changed");
    Time now = clock_.Now();
    db::Columns cols;
    if (change.Action == "complete") {
        // Completing a finished task succeeds without a write, which keeps its first completion
        // time.
        if (t.IsDone()) return ok();
        cols.emplace_back("done_at", db::Value(now));
    } else if (change.Action == "reschedule") {
        if (auto st = model::ValidateDeadline(change.DueDate, change.Due); !st) return st;
        t.DueDate = change.DueDate;
        t.Due = change.Due;
        // Needs the new deadline already in t. The reminder column is then written from t, as null
        // when no reminder is left.
        t.RefreshReminderAfterDeadlineChange(now);
        cols.emplace_back("due", db::Value(change.Due));
        cols.emplace_back("due_date", db::Value(change.DueDate));
        cols.emplace_back("reminder", t.Reminder ? db::Value(t.Reminder->ToText()) : db::Value());
    } else {
        return fail("invalid task action");
    }
    return tasks_.core.database()->WriteTx([&](db::Tx& tx) -> Status {
        // The account may have changed since the read, so it is compared inside the transaction,
        // and again after the update before success is reported.
        if (accountScope() != scope) return fail("account changed");
        auto n = db::UpdateByID(tx, "todos", static_cast<int64_t>(t.ID), cols, now, owned->stored_updated_at);
        if (!n) return fail(n.error());
        // No row matched the id together with the stored revision: someone else wrote the task
        // first.
        if (*n != 1) return fail("task changed");
        if (accountScope() != scope) return fail("account changed");
        return ok();
    });
}

std::vector<platform::desktop::BoundMethod> StatisticsMethods(Statistics& s) {
    using platform::desktop::Form;
    using platform::desktop::Method;
    return {
        Method("GetAccountStatisticsTodos", s, &Statistics::GetAccountStatisticsTodos),
        Method("GetAIPrivacy", &GetAIPrivacy),
        Method("AcceptAIPrivacy", [](std::string_view mode) { return AcceptAIPrivacy(mode, {}); }),
        Method("RevokeAIPrivacy", &RevokeAIPrivacy),
        Method("GetStatisticsTodo", s, &Statistics::GetStatisticsTodo),
        Method("UpdateStatisticsTodo",
               [&s](const Form<StatisticsTaskChange>& change) { return s.UpdateStatisticsTodo(change.value); }),
    };
}

namespace {

constexpr std::string_view kStatisticsScope = "signed-in account's tasks on this device, including archives";

struct Point {
    std::string label;
    int64_t value = 0;
};

// One point per label, in the labels' order; groups of other labels are dropped.
Result<std::vector<Point>> countStatistic(const db::BoundDB& db, std::string_view scope, const std::string& label,
                                          const std::string& where, db::Values args, const std::vector<std::string>& labels) {
    std::map<std::string, int64_t> counted;
    // The scope's placeholder precedes those in `where`, so it goes in front: scope, start, end
    // for completed_by_day. `label` and `where` become SQL text and must come from constants,
    // never from the caller's arguments.
    args.insert(args.begin(), std::string(scope));
    auto st = db.ReadTx([&](db::Tx& tx) -> Status {
        return tx.Query("SELECT " + label + " AS label, COUNT(*) AS value FROM todos "
                        "JOIN todo_statistics_owners o ON o.uuid = todos.uuid "
                        "WHERE todos.deleted_at IS NULL AND o.scope = ?" + where + " GROUP BY label",
                        args, [&](const db::Row& r) -> Status {
                            counted[r.Text(0)] = r.Int(1);
                            return ok();
                        });
    });
    KYV_TRY(st);
    std::vector<Point> out;
    // Labels without a group get 0, so a day with no completions still has its point.
    for (const auto& l : labels) out.push_back({l, counted.contains(l) ? counted[l] : 0});
    return out;
}

}  // namespace

Result<std::string> Statistics::assistantStatistics(const Context& ctx, std::string_view arguments) {
    auto args = ai::decodeObject(arguments, {"metric", "days"}, "statistics requires one JSON object");
    KYV_TRY(args);
    std::string metric;
    int64_t days = 0;
    KYV_TRY(model::kFields.Member(*args, "metric", metric));
    KYV_TRY(model::kFields.Member(*args, "days", days));

    const std::string scope = accountScope();
    if (scope.empty()) return fail("sign in to view statistics");
    const db::BoundDB db(store_->DB(), ctx);
    std::string label, where;
    db::Values bounds;
    std::vector<std::string> labels;
    std::string described(kStatisticsScope);
    if (metric == "status") {
        // Archived is tested first, so an archived task that was also completed counts once, as
        // archived.
        label = "CASE WHEN todos.archived_at IS NOT NULL THEN 'archived' "
                "WHEN todos.done_at IS NOT NULL OR todos.completion_time_unknown THEN 'completed' ELSE 'active' END";
        labels = {"active", "completed", "archived"};
    } else if (metric == "priority") {
        // A missing priority counts as 0. The cast gives text that can match the labels; other
        // priorities are dropped.
        label = "CAST(COALESCE(todos.priority, 0) AS TEXT)";
        labels = {"2", "1", "0"};
    } else if (metric == "completed_by_day") {
        // An omitted days and an explicit 0 both mean a week. The other metrics ignore days.
        if (days == 0) days = 7;
        if (days < 1 || days > 31) return fail("days must be between 1 and 31");
        // Local midnights: the first day of the window, and the one after today.
        const CivilTime today = clock_.Now().Local().Civil();
        // Days are stepped from noon at a fixed zero offset, where 24 hours always move the date
        // by one. Stepping from local midnight could miss or repeat a date when the clocks change.
        const Time noon = Time::FromCivil(CivilTime{today.year, today.month, today.day, 12, 0, 0, 0}, 0);
        auto midnight = [&](int64_t offset_days) {
            CivilTime d = noon.Add(std::chrono::hours(24 * offset_days)).Civil();
            return LocalTime(CivilTime{d.year, d.month, d.day, 0, 0, 0, 0});
        };
        // Oldest first. With today the 10th and days 3, the offsets -2, -1 and 0 label the 8th,
        // 9th and 10th.
        for (int64_t d = days - 1; d >= 0; --d) labels.push_back(midnight(-d).Date());
        label = "date(todos.done_at, 'localtime')";
        where = " AND julianday(todos.done_at) >= julianday(?) AND julianday(todos.done_at) < julianday(?)";
        // The start is included and the end is not: in that example, midnight of the 8th up to
        // midnight of the 11th. julianday compares instants as numbers, whatever offset a text
        // carries, and a null done_at fails both tests.
        bounds = {midnight(-(days - 1)).UTC().RFC3339Nano(), midnight(1).UTC().RFC3339Nano()};
        described += "; grouped by local day; excludes unknown completion times";
    } else {
        return fail("unsupported statistics metric");
    }
    auto points = countStatistic(db, scope, label, where, std::move(bounds), labels);
    KYV_TRY(points);
    if (accountScope() != scope) return fail("account changed while loading statistics");
    Json data = Json::array();
    for (const auto& p : *points) data.push_back(Json{{"label", p.label}, {"value", p.value}});
    return json::Write(Json{{"metric", metric}, {"data", data}, {"scope", described}});
}

Json AIPrivacy::ToJson() const {
    return Json{{"mode", ""}, {"recipients", nullptr}, {"authorized", false}, {"savedApproval", false}};
}
AIPrivacy GetAIPrivacy() { return {}; }
// Ignores its arguments and changes nothing, so GetAIPrivacy answers the same afterwards.
Status AcceptAIPrivacy(std::string_view, const std::vector<std::string>&) { return fail("TODO_AI_PRIVACY_REQUIRED"); }
Status RevokeAIPrivacy(std::string_view) { return fail("TODO_AI_PRIVACY_REQUIRED"); }

}  // namespace kyv::todo::pro::statistics
