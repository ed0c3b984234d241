/*
 * Moves tasks with their descendants to another project and can reverse such a move once within a
 * short window. A move checks the request against one reading of the task graph, updates each row,
 * and stores a receipt holding each task's old place and new revision. Undo finds the receipt by
 * its token, checks that no task has changed since, and writes the old places back. Each operation
 * runs in a single write transaction, so rows and receipt belong together.
 */
#include "todo/controller/moves.h"

#include <optional>

#include <fmt/format.h>

#include "todo/controller/errors.h"
#include "todo/controller/projects.h"
#include "todo/controller/rows.h"
#include "todo/db/schema.h"
#include "todo/utils/logger.h"

namespace kyv::todo::controller {
namespace {

using model::TodoResponse;

// One task's place before a move, plus the revision the move gave it. MoveTodos fills it by
// position, so the order of the fields matters.
struct Snapshot {
    int64_t id = 0;
    std::string project_uuid;
    std::optional<int64_t> parent_id;
    std::string parent_uuid;
    std::string after_revision;

    Json ToJson() const {
        Json j = Json::object();
        j["id"] = id;
        j["projectUuid"] = project_uuid;
        j["parentId"] = parent_id ? Json(*parent_id) : Json(nullptr);
        j["parentUuid"] = parent_uuid;
        j["afterRevision"] = after_revision;
        return j;
    }
    // Only the id is required. Missing or null texts become empty, and a missing or null parentId
    // means there was no parent id. A value of another type makes the whole receipt invalid, so
    // undo never works from a half-read place.
    static Result<Snapshot> FromJson(const Json& j) {
        Snapshot s;
        auto bad = [] { return fail(Error("invalid move receipt")); };
        if (!j.is_object()) return bad();
        const Json* id = json::Member(j, "id");
        if (!id || !id->is_number_integer()) return bad();
        s.id = id->get<int64_t>();
        for (auto [key, field] : {std::pair{"projectUuid", &s.project_uuid}, std::pair{"parentUuid", &s.parent_uuid},
                                  std::pair{"afterRevision", &s.after_revision}}) {
            const Json* v = json::Member(j, key);
            if (v && v->is_string()) *field = v->get<std::string>();
            else if (v && !v->is_null()) return bad();
        }
        if (const Json* p = json::Member(j, "parentId"); p && !p->is_null()) {
            if (!p->is_number_integer()) return bad();
            s.parent_id = p->get<int64_t>();
        }
        return s;
    }
};

// Loads the row again after an update, so the answer and its revision are what the database holds.
Result<TodoResponse> ReadBack(db::Tx& tx, int64_t id, const Time& now) {
    auto t = rows::LoadTodo(tx, id, rows::AnyOwner());
    KYV_TRY(t);
    return TodoResponseOf(*t, now);
}

}  // namespace

// Both options may be left out: the target project is then empty and detaching is not allowed.
// Tasks come back in graph order, not in the order requested.
Result<MoveTodosResult> Moves::MoveTodos(std::string_view request_json) {
    auto req = rows::ReadItemsRequest(request_json, "a move request");
    KYV_TRY(req);
    const Json* doc = &req->doc;
    const auto& items = req->items;
    std::string target;
    if (const Json* p = json::Member(*doc, "projectUuid"); p && !p->is_null()) {
        if (!p->is_string()) return fail(model::UnmarshalTypeError(*p, "projectUuid", "string"));
        target = p->get<std::string>();
    }
    bool detach = false;
    if (const Json* d = json::Member(*doc, "detach"); d && !d->is_null()) {
        if (!d->is_boolean()) return fail(model::UnmarshalTypeError(*d, "detach", "bool"));
        detach = d->get<bool>();
    }
    // Counts only the listed tasks; the descendants that come along are not part of this limit.
    if (items.empty() || items.size() > static_cast<std::size_t>(kMaxMoveItems)) return fail("select 1 to 1000 tasks");

    return core_.database()->Write<MoveTodosResult>([&](db::Tx& tx) -> Result<MoveTodosResult> {
        KYV_TRY(ActiveProject(tx, target));
        auto graph = rows::ReadTaskGraph(tx);
        KYV_TRY(graph);
        const auto& g = *graph;
        // Flags by position in g.rows, so a task listed twice is still moved once.
        std::vector<char> selected(g.rows.size(), 0);
        for (const auto& item : items) {
            auto at = g.Find(item.ID);
            if (!at) return fail("task not found");
            const auto& row = g.rows[*at];
            if (row.archived) return fail(kArchiveReadOnly);
            // The caller must have seen the latest state of each task it lists; an empty revision
            // never matches.
            if (item.UpdatedAt.empty() || item.UpdatedAt != row.token) return fail("task changed; refresh before moving");
            selected[*at] = 1;
        }
        // Two sets are needed: `moving` grows by the descendants, while `selected` keeps what was
        // asked for and decides below who may lose a parent.
        std::vector<char> moving = selected;
        g.AddDescendants(moving);

        MoveTodosResult result;
        result.Token = utils::GenUUID();
        Json snapshots = Json::array();
        Time now = core_.clock().Now();
        for (std::size_t i = 0; i < g.rows.size(); ++i) {
            if (!moving[i]) continue;
            const auto& row = g.rows[i];
            auto parent = g.Parent(i);
            // A listed task is cut off when its parent stays behind. With A the parent of B,
            // moving B alone cuts the link, while moving A, or both, keeps it. A link to a parent
            // that the graph does not contain counts as cut too.
            bool detached = selected[i] && row.HasParentLink() && !(parent && moving[*parent]);
            // Earlier rows of this loop may already be updated, so the refusal depends on the
            // transaction being dropped when the lambda fails.
            if (detached && !detach) return fail("detach_required: move the parent or explicitly detach this task");
            // Taken from the graph, which still has the values from before the update. The
            // revision stays empty until the row is read back.
            Snapshot snap{row.id, row.project, row.parent_id, row.parent_uuid, ""};
            // The stored project as it was, NULL kept as empty.
            std::vector<std::pair<std::string, db::Value>> cols{{"project_uuid", target}};
            // Both forms of the link are cleared together; other moved tasks keep theirs, since
            // their parent moves too or they never had one.
            if (detached) {
                cols.emplace_back("parent_id", nullptr);
                cols.emplace_back("parent_uuid", "");
            }
            auto n = db::UpdateByID(tx, "todos", row.id, cols, WithTaskRevision(core_.clock(), row.updated_at));
            KYV_TRY(n);
            auto back = ReadBack(tx, row.id, now);
            KYV_TRY(back);
            // Undo compares this text exactly, so it is taken from the stored row and not from the
            // value passed to the update.
            snap.after_revision = back->UpdatedAt;
            snapshots.push_back(snap.ToJson());
            result.Tasks.push_back(std::move(*back));
        }
        Time created = core_.clock().Now();
        // Written in the same transaction as the moves, so a committed move has its receipt.
        auto id = tx.Insert("todo_move_receipts", {{"token", result.Token},
                                                   {"created_at", created},
                                                   {"undone_at", nullptr},
                                                   {"snapshots", json::Write(snapshots)}});
        KYV_TRY(id);
        // Counted from the receipt's own creation time, the one undo measures from: created at
        // 10:00:00, it ends at 10:01:00.
        result.ExpiresAt = created.Add(kMoveUndoWindow).Local().RFC3339Nano();
        return result;
    });
}

// Reverses all tasks of a receipt or none of them.
Result<std::vector<TodoResponse>> Moves::UndoTodoMove(std::string_view token) {
    auto r = core_.database()->Write<std::vector<TodoResponse>>([&](db::Tx& tx) -> Result<std::vector<TodoResponse>> {
        std::optional<Time> created, undone;
        std::string text;
        auto st = tx.QueryRow("SELECT created_at, undone_at, snapshots FROM todo_move_receipts WHERE token = ? LIMIT 1",
                              {std::string(token)}, [&](const db::Row& row) -> Status {
                                  auto c = row.TimeAt(0);
                                  KYV_TRY(c);
                                  created = *c;
                                  // A null undone_at leaves `undone` empty, which means the move
                                  // can still be undone.
                                  auto u = row.OptTime(1);
                                  KYV_TRY(u);
                                  undone = *u;
                                  text = row.Text(2);
                                  return ok();
                              });
        KYV_TRY(st);
        // Comes before the time check, so a second undo is reported as such even after the window
        // has passed.
        if (undone) return fail("move already undone");
        Time now = core_.clock().Now();
        // At exactly 60 seconds the undo is already refused; just under 60 it still goes through.
        if (now.Sub(*created) >= kMoveUndoWindow) return fail("undo expired");

        auto doc = json::Parse(text.empty() ? std::string_view("[]") : std::string_view(text));
        KYV_TRY(doc);
        if (!doc->is_array()) return fail("invalid move receipt");
        std::vector<Snapshot> snaps;
        for (const Json& e : *doc) {
            auto s = Snapshot::FromJson(e);
            KYV_TRY(s);
            snaps.push_back(std::move(*s));
        }
        // Every check before the first write, so a refused undo changes nothing.
        std::vector<model::Zido> current;
        for (const auto& s : snaps) {
            // The project being returned to may have been archived since the move, so it has to
            // pass the same check as a move's target.
            KYV_TRY(ActiveProject(tx, s.project_uuid));
            auto t = rows::LoadTodo(tx, s.id, rows::LocalOwner());
            KYV_TRY(t);
            // One later change to one task refuses the whole undo, because restoring the old place
            // could clash with that change.
            if (t->UpdatedAt.RFC3339Nano() != s.after_revision) return fail("task changed; cannot undo this move");
            current.push_back(std::move(*t));
        }
        std::vector<TodoResponse> out;
        for (std::size_t i = 0; i < snaps.size(); ++i) {
            const auto& s = snaps[i];
            // Restores project and parent for each task, whether or not it was detached. The new
            // revision is built from the current one, so the revision from before the move does
            // not return.
            auto n = db::UpdateByID(tx, "todos", s.id,
                                    {{"project_uuid", s.project_uuid},
                                     {"parent_id", db::Value(s.parent_id)},
                                     {"parent_uuid", s.parent_uuid}},
                                    WithTaskRevision(core_.clock(), current[i].UpdatedAt));
            KYV_TRY(n);
            auto back = ReadBack(tx, s.id, now);
            KYV_TRY(back);
            out.push_back(std::move(*back));
        }
        // Marks the receipt as used in the same transaction, which is what makes the next attempt
        // fail.
        auto n = tx.Exec("UPDATE todo_move_receipts SET undone_at = ? WHERE token = ?", {core_.clock().Now(), std::string(token)});
        KYV_TRY(n);
        return out;
    });
    // Wraps refusals and database errors alike, so each failure names the operation it came from.
    if (!r) return fail_wrap("undo move", r.error());
    return r;
}

}  // namespace kyv::todo::controller
