#include "todo/controller/focus.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "todo/controller/errors.h"
#include "todo/controller/rows.h"
#include "todo/db/schema.h"

namespace kyv::todo::controller {
namespace {

using model::TodoResponse;
using model::Zido;

int64_t UnixMillis(const Time& t) { return t.UnixSeconds() * 1000 + t.Nanosecond() / 1000000; }

// The calendar day after a valid YYYY-MM-DD date.
std::string NextDay(std::string_view day) {
    int y = 0;
    unsigned m = 0, d = 0;
    std::sscanf(std::string(day).c_str(), "%d-%u-%u", &y, &m, &d);
    std::chrono::year_month_day next{std::chrono::sys_days{std::chrono::year{y} / m / d} + std::chrono::days{1}};
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(next.year()), static_cast<unsigned>(next.month()),
                       static_cast<unsigned>(next.day()));
}

struct FocusRevision {
    uint64_t id = 0;
    std::string updated_at;
};

Result<std::vector<FocusRevision>> ReadFocusList(std::string_view text) {
    auto doc = json::Parse(text);
    KYV_TRY(doc);
    std::vector<FocusRevision> out;
    if (doc->is_null()) return out;
    if (!doc->is_array())
        return fail(Error(fmt::format("json: cannot unmarshal {} into a focus list", model::JsonKindName(*doc))));
    for (const Json& e : *doc) {
        if (e.is_null()) {
            out.emplace_back();
            continue;
        }
        if (!e.is_object())
            return fail(Error(fmt::format("json: cannot unmarshal {} into a focus list element", model::JsonKindName(e))));
        FocusRevision r;
        if (e.contains("id") && !e["id"].is_null()) {
            if (!e["id"].is_number_unsigned()) return fail(model::UnmarshalTypeError(e["id"], "id", "uint64"));
            r.id = e["id"].get<uint64_t>();
        }
        if (e.contains("updatedAt") && !e["updatedAt"].is_null()) {
            if (!e["updatedAt"].is_string()) return fail(model::UnmarshalTypeError(e["updatedAt"], "updatedAt", "string"));
            r.updated_at = e["updatedAt"].get<std::string>();
        }
        out.push_back(std::move(r));
    }
    return out;
}

Status CheckFocusDay(std::string_view day) {
    if (day.empty()) return fail(kFocusDayRequired);
    return model::ValidatePlannedDate(day);
}

}  // namespace

Json DailyBriefContext::ToJson() const {
    Json j = Json::object();
    j["day"] = Day;
    j["asOf"] = AsOf;
    j["snapshot"] = Snapshot;
    Json tasks = Json::array();
    for (const auto& t : Tasks) tasks.push_back(t.ToJson());
    j["tasks"] = std::move(tasks);
    return j;
}

std::string Focus::Today() const { return core_.clock().Now().Local().Date(); }

Result<DailyBriefContext> Focus::GetDailyBriefContext(std::string_view day) {
    Time now = core_.clock().Now();
    Time local = now.Local();
    if (day != local.Date()) return fail(kBriefDayChanged);
    DailyBriefContext ctx{std::string(day), local.RFC3339(), {}, {}};
    db::Condition scope = core_.MaterialQuery();
    auto included = core_.database()->Read<std::vector<Zido>>([&](db::Tx& tx) -> Result<std::vector<Zido>> {
        std::vector<Zido> out;
        KYV_TRY(tx.Query(fmt::format("SELECT {} FROM todos WHERE {} ORDER BY todos.uuid", rows::TodoColumns(), scope.sql),
                         scope.args, [&](const db::Row& r) -> Status {
                             auto t = rows::ScanTodo(r);
                             KYV_TRY(t);
                             bool completed_today = t->DoneAt && !t->CompletionTimeUnknown &&
                                                    t->DoneAt->Local().Date() == day;
                             if (!t->ArchivedAt || completed_today) out.push_back(std::move(*t));
                             return ok();
                         }));
        return out;
    });
    KYV_TRY(included);
    std::vector<const Zido*> listed;
    for (const auto& t : *included) {
        listed.push_back(&t);
        ctx.Tasks.push_back(TodoResponseOf(t, now));
    }
    ctx.Snapshot = rows::RevisionSnapshot(listed);
    return ctx;
}

Result<TodoResponse> Focus::UpdateDailyBriefTask(std::string_view uuid, std::string_view revision,
                                                 std::string_view day, std::string_view action) {
    if (day != Today()) return fail(kBriefDayChanged);
    auto task = materials_.GetMaterialTask(uuid);
    KYV_TRY(task);
    if (task->IsDone || task->ArchivedAt) return fail(kTaskChanged);
    int64_t order = UnixMillis(core_.clock().Now());
    Json patch = Json::object();
    if (action == "focus") {
        patch["focusDate"] = day;
        patch["focusOrder"] = order;
    } else if (action == "tomorrow") {
        std::string tomorrow = NextDay(day);
        patch["plannedDate"] = tomorrow;
        if (task->FocusDate == day) {
            patch["focusDate"] = tomorrow;
            patch["focusOrder"] = order;
        }
    } else {
        return fail("invalid brief action");
    }
    return tasks_.PatchTodoIfCurrent(std::to_string(task->ID), json::Write(patch), revision);
}

Result<std::vector<TodoResponse>> Focus::GetDailyFocusTasks(std::string_view day) {
    KYV_TRY(CheckFocusDay(day));
    Time now = core_.clock().Now();
    return core_.database()->Read<std::vector<TodoResponse>>([&](db::Tx& tx) -> Result<std::vector<TodoResponse>> {
        std::vector<TodoResponse> out;
        KYV_TRY(rows::CollectTodos(
            tx,
            fmt::format("SELECT {} FROM todos WHERE todos.username = ? AND (todos.archived_at IS NULL OR "
                        "todos.focus_date = ?) AND todos.deleted_at IS NULL "
                        "ORDER BY julianday(todos.created_at), todos.created_at, todos.id",
                        rows::TodoColumns()),
            {std::string(kLocalUser), std::string(day)}, now, out));
        return out;
    });
}

Result<std::vector<TodoResponse>> Focus::ReorderDailyFocus(std::string_view day, std::string_view list_json) {
    KYV_TRY(CheckFocusDay(day));
    auto list = ReadFocusList(list_json);
    KYV_TRY(list);
    Time now = core_.clock().Now();
    return core_.database()->Write<std::vector<TodoResponse>>([&](db::Tx& tx) -> Result<std::vector<TodoResponse>> {
        std::map<uint64_t, Zido> open;
        KYV_TRY(tx.Query(fmt::format("SELECT {} FROM todos WHERE todos.username = ? AND todos.focus_date = ? AND "
                                     "todos.archived_at IS NULL AND todos.done_at IS NULL AND "
                                     "todos.completion_time_unknown = false AND todos.deleted_at IS NULL",
                                     rows::TodoColumns()),
                         {std::string(kLocalUser), std::string(day)}, [&](const db::Row& r) -> Status {
                             auto t = rows::ScanTodo(r);
                             KYV_TRY(t);
                             open.emplace(t->ID, std::move(*t));
                             return ok();
                         }));
        if (list->size() != open.size()) return fail(kRefreshFocus);
        std::set<uint64_t> used;
        std::vector<TodoResponse> out;
        int64_t position = 0;
        for (const auto& e : *list) {
            ++position;
            auto it = open.find(e.id);
            if (it == open.end() || !used.insert(e.id).second) return fail(kRefreshFocus);
            const Zido& t = it->second;
            if (t.UpdatedAt.RFC3339Nano() != e.updated_at) return fail(kRefreshFocus);
            auto n = db::UpdateByID(tx, "todos", static_cast<int64_t>(t.ID), {{"focus_order", position}},
                                    WithTaskRevision(core_.clock(), t.UpdatedAt), t.UpdatedAt.DBText());
            KYV_TRY(n);
            if (*n != 1) return fail(kRefreshFocus);
            auto fresh = rows::LoadTodo(tx, static_cast<int64_t>(t.ID), rows::AnyOwner());
            KYV_TRY(fresh);
            out.push_back(TodoResponseOf(*fresh, now));
        }
        return out;
    });
}

}  // namespace kyv::todo::controller
