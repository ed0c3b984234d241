/*
 * Reads and changes the tasks of a single day. The brief side streams today's tasks through
 * readBrief, which hashes their uuids and revisions into a snapshot while a callback collects them
 * as records or as JSON text; its action on one task becomes a patch handed on with the caller's
 * revision. The focus side lists tasks for a day or rewrites their ranks in one write transaction.
 * Brief calls refuse a day other than the local today, while the focus calls take any valid date.
 */
#include "todo/controller/focus.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "common/crypto.h"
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
    // The caller must pass a valid date, since the parse result is not checked. Adding the day on
    // sys_days carries over month and year ends: 2025-02-28 becomes 2025-03-01, and 2025-12-31
    // becomes 2026-01-01.
    int y = 0;
    unsigned m = 0, d = 0;
    std::sscanf(std::string(day).c_str(), "%d-%u-%u", &y, &m, &d);
    std::chrono::year_month_day next{std::chrono::sys_days{std::chrono::year{y} / m / d} + std::chrono::days{1}};
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(next.year()), static_cast<unsigned>(next.month()),
                       static_cast<unsigned>(next.day()));
}

// One entry of the caller's list. A member that is absent or null keeps its default, so a missing
// revision stays empty and is refused later by the comparison in ReorderDailyFocus.
struct FocusRevision {
    uint64_t id = 0;
    std::string updated_at;
};

// Checks JSON kinds only; whether the ids exist, repeat or are current is decided against the
// database by the caller. The text null gives an empty list, just as [] does.
Result<std::vector<FocusRevision>> ReadFocusList(std::string_view text) {
    auto doc = json::Parse(text);
    KYV_TRY(doc);
    std::vector<FocusRevision> out;
    if (doc->is_null()) return out;
    if (!doc->is_array())
        return fail(Error(fmt::format("json: cannot unmarshal {} into a focus list", model::JsonKindName(*doc))));
    for (const Json& e : *doc) {
        if (e.is_null()) {
            // A null element still counts as an entry, with id 0 and an empty revision, so it
            // takes part in the size check of the reorder.
            out.emplace_back();
            continue;
        }
        if (!e.is_object())
            return fail(Error(fmt::format("json: cannot unmarshal {} into a focus list element", model::JsonKindName(e))));
        FocusRevision r;
        if (e.contains("id") && !e["id"].is_null()) {
            // An id such as -1, 1.5 or "1" is a type error here, so the conversion to uint64_t
            // never has to wrap or round.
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
    // The shared date check lets an empty text through, because a planned date may be cleared. A
    // focus day may not, so that case is caught first.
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

// `take` runs inside the read transaction, once for each accepted row, and may rely on `expect`
// being filled before its first call. `snapshot` is set only on success.
Status Focus::readBrief(std::string_view day, const Time& now, std::size_t* expect,
                       const std::function<void(TodoResponse&&)>& take, std::string& snapshot) {
    static const int kArchived = rows::TodoColumnIndex("archived_at"), kDone = rows::TodoColumnIndex("done_at");
    db::Condition scope = core_.MaterialQuery();
    // Archived rows come only when completed at a known time; whether that was today is decided
    // per row, in the local zone.
    std::string sql = fmt::format(
        "SELECT {} FROM todos WHERE ({}) AND (todos.archived_at IS NULL OR (todos.done_at IS NOT NULL AND "
        "todos.completion_time_unknown = false)) ORDER BY todos.uuid",
        rows::TodoColumns(), scope.sql);
    // The snapshot hashes the JSON text of [{"UUID","UpdatedAt"}, ...], written as the rows come.
    Sha256Hasher hash;
    std::string element;
    bool first = true;
    auto st = core_.database()->ReadTx([&](db::Tx& tx) -> Status {
        // Counted in the same transaction as the rows below, so both see one state of the table.
        if (expect) {
            // At most the user's live rows: counted on the list index alone.
            KYV_TRY(tx.QueryRow("SELECT COUNT(*) FROM todos INDEXED BY idx_todos_user_created WHERE "
                                "todos.username = ? AND todos.deleted_at IS NULL",
                                {std::string(kLocalUser)}, [&](const db::Row& r) -> Status {
                                    *expect = static_cast<std::size_t>(r.Int(0));
                                    return ok();
                                }));
        }
        return tx.Query(sql, scope.args, [&](const db::Row& r) -> Status {
            if (!r.IsNull(kArchived)) {
                auto done = r.TimeAt(kDone);
                KYV_TRY(done);
                // Decided before the row is scanned, so archived tasks of other days cost only the
                // reading of one column. Returning ok skips the row and goes on with the next.
                if (done->Local().Date() != day) return ok();
            }
            auto t = rows::ScanTodo(r);
            KYV_TRY(t);
            TodoResponse resp = TodoResponseOf(std::move(*t), now);
            // The first element also opens the array and later ones bring their comma, so the
            // bytes hashed for two tasks are [{...},{...} and then the closing bracket.
            element.assign(first ? "[{\"UUID\":" : ",{\"UUID\":");
            json::AppendString(element, resp.UUID, json::Escaping::Html);
            element += ",\"UpdatedAt\":";
            json::AppendString(element, resp.UpdatedAt, json::Escaping::Html);
            element += '}';
            // Hashed before the hand-over below, which moves the strings out of `resp`.
            hash.Update(element);
            first = false;
            take(std::move(resp));
            return ok();
        });
    });
    KYV_TRY(st);
    // Without any row the opening bracket was never written, so the whole text [] is hashed;
    // otherwise only the closing bracket is due.
    hash.Update(first ? "[]" : "]");
    Sha256Digest d = hash.Final();
    snapshot = HexEncode(std::span<const uint8_t>(d.data(), d.size()));
    return ok();
}

Result<DailyBriefContext> Focus::GetDailyBriefContext(std::string_view day) {
    // One reading of the clock serves the day check, asOf and the task responses, so a midnight
    // passing during the call cannot mix two days.
    Time now = core_.clock().Now();
    Time local = now.Local();
    if (day != local.Date()) return fail(kBriefDayChanged);
    DailyBriefContext ctx{std::string(day), local.RFC3339(), {}, {}};
    std::size_t expect = 0;
    bool reserved = false;
    KYV_TRY(readBrief(day, now, &expect, [&](TodoResponse&& t) {
        // The reservation waits for the first task because `expect` is still 0 when the callback
        // is built; readBrief fills it before handing over a row.
        if (!reserved) {
            ctx.Tasks.reserve(expect);
            reserved = true;
        }
        ctx.Tasks.push_back(std::move(t));
    }, ctx.Snapshot));
    return ctx;
}

Result<std::string> Focus::GetDailyBriefContextText(std::string_view day) {
    Time now = core_.clock().Now();
    Time local = now.Local();
    if (day != local.Date()) return fail(kBriefDayChanged);
    // The snapshot precedes the tasks but is known only after them: its 64 digits are written over
    // a placeholder.
    std::string out = "{\"day\":";
    // Members must be written in the order ToJson sets them, or the two forms of the context stop
    // being the same text.
    json::AppendString(out, day);
    out += ",\"asOf\":";
    json::AppendString(out, local.RFC3339());
    out += ",\"snapshot\":\"";
    // An offset rather than a pointer, because the text may be reallocated as tasks are appended.
    std::size_t digits = out.size();
    out.append(64, '0');
    out += "\",\"tasks\":[";
    bool first = true;
    std::string snapshot;
    std::size_t expect = 0;
    KYV_TRY(readBrief(day, now, &expect, [&](TodoResponse&& t) {
        if (first) {
            // Room for a few hundred bytes a task, so the text is not copied as it grows.
            out.reserve(out.size() + expect * 384);
        } else {
            out.push_back(',');
        }
        first = false;
        t.AppendJson(out);
    }, snapshot));
    out += "]}";
    // The hex digest has exactly 64 digits, so it replaces the zeros without shifting the tasks
    // after it.
    out.replace(digits, 64, snapshot);
    return out;
}

Result<TodoResponse> Focus::UpdateDailyBriefTask(std::string_view uuid, std::string_view revision,
                                                 std::string_view day, std::string_view action) {
    if (day != Today()) return fail(kBriefDayChanged);
    auto task = materials_.GetMaterialTask(uuid);
    KYV_TRY(task);
    // A finished or archived task is refused even when the caller's revision is current. The
    // revision itself is checked by PatchTodoIfCurrent at the end, not here.
    if (task->IsDone || task->ArchivedAt) return fail(kTaskChanged);
    // A clock value in milliseconds, such as 1740791107500, is far above the ranks 1, 2, 3 that
    // ReorderDailyFocus gives, so a newly added task ranks behind the ones already arranged.
    int64_t order = UnixMillis(core_.clock().Now());
    Json patch = Json::object();
    if (action == "focus") {
        patch["focusDate"] = day;
        patch["focusOrder"] = order;
    } else if (action == "tomorrow") {
        std::string tomorrow = NextDay(day);
        patch["plannedDate"] = tomorrow;
        // Only a focus on today moves along. A task focused on another day, or on none, keeps that
        // and just gets the planned date.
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
        // The rows come by creation, not by focus_order, and include tasks without a focus on
        // `day`. julianday compares instants, so stored times with different offsets sort
        // correctly; the text and then the id settle ties.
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
    // Checks and updates share one write transaction. An entry may be refused after earlier ones
    // were already written, and the failure then has to undo those ranks too.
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
        // Equal sizes, together with the lookup and the duplicate check below, prove that the list
        // names each open task exactly once. With three open tasks, [a, b] fails here, while [a,
        // b, b] passes here and fails at its third entry.
        if (list->size() != open.size()) return fail(kRefreshFocus);
        std::set<uint64_t> used;
        std::vector<TodoResponse> out;
        int64_t position = 0;
        for (const auto& e : *list) {
            ++position;
            auto it = open.find(e.id);
            if (it == open.end() || !used.insert(e.id).second) return fail(kRefreshFocus);
            const Zido& t = it->second;
            // Compared as text, so the caller must send back the updatedAt it received unchanged,
            // down to the fraction and the offset.
            if (t.UpdatedAt.RFC3339Nano() != e.updated_at) return fail(kRefreshFocus);
            // Each listed task is written, even one whose rank stays the same, and gets a new
            // revision. Revisions held from before a successful reorder are therefore stale.
            auto n = db::UpdateByID(tx, "todos", static_cast<int64_t>(t.ID), {{"focus_order", position}},
                                    WithTaskRevision(core_.clock(), t.UpdatedAt), t.UpdatedAt.DBText());
            KYV_TRY(n);
            if (*n != 1) return fail(kRefreshFocus);
            // Read again so that the response carries the rank and revision now stored, which the
            // caller needs for its next change.
            auto fresh = rows::LoadTodo(tx, static_cast<int64_t>(t.ID), rows::AnyOwner());
            KYV_TRY(fresh);
            out.push_back(TodoResponseOf(*fresh, now));
        }
        return out;
    });
}

}  // namespace kyv::todo::controller
