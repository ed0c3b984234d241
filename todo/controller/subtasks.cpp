/*
 * Reads a task with its direct children, changes subtask state, completes a parent once its
 * children are done, and creates children in batches. Callers hold a snapshot computed over the
 * parent and its children, or the revision of one task, and hand it back with a write; a mismatch
 * is refused as a changed task. The family writes load the rows and compare inside the write
 * transaction, so nothing can slip in between check and write. New rows go through
 * CreateTodoRecord, and a state change goes through Tasks.
 */
#include "todo/controller/subtasks.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/unicode.h"
#include "todo/controller/errors.h"
#include "todo/controller/rows.h"
#include "todo/db/schema.h"
#include "todo/model/errors.h"

namespace kyv::todo::controller {
namespace {

using model::TodoResponse;
using model::Zido;

constexpr std::size_t kMaxChildren = 20;

// Direct children of `parent`: linked by uuid, or by id when they carry no uuid link.
Result<std::vector<Zido>> LoadChildren(db::Tx& tx, const Zido& parent, const db::Condition& scope) {
    // These two values fill the first two placeholders, so the scope's own arguments must follow
    // them, as its SQL does. An id link counts only where parent_uuid is null or empty; otherwise
    // the uuid alone decides.
    db::Values args{parent.UUID, static_cast<int64_t>(parent.ID)};
    for (const auto& a : scope.args) args.push_back(a);
    std::vector<Zido> out;
    auto st = tx.Query(
        fmt::format("SELECT {} FROM todos WHERE (todos.parent_uuid = ? OR (COALESCE(todos.parent_uuid, '') = '' AND "
                    "todos.parent_id = ?)) AND ({}) ORDER BY todos.subtask_order, julianday(todos.created_at), "
                    "todos.created_at, todos.uuid",
                    rows::TodoColumns(), scope.sql),
        args, [&](const db::Row& r) -> Status {
            auto t = rows::ScanTodo(r);
            KYV_TRY(t);
            out.push_back(std::move(*t));
            return ok();
        });
    KYV_TRY(st);
    return out;
}

std::string FamilySnapshot(const Zido& task, const std::vector<Zido>& children) {
    std::vector<const Zido*> family{&task};
    for (const auto& c : children) family.push_back(&c);
    return rows::RevisionSnapshot(family);
}

}  // namespace

std::string normalizedTaskTitle(std::string_view text) {
    std::string joined;
    std::string field;
    auto flush = [&] {
        if (field.empty()) return;
        if (!joined.empty()) joined.push_back(' ');
        joined += field;
        field.clear();
    };
    // Walks code points, not bytes, so a multi-byte space also ends a word. Flushing an empty
    // field does nothing, which swallows leading and repeated spaces: " Call  Bob" gives "Call
    // Bob" before lower-casing.
    for (std::size_t i = 0; i < text.size();) {
        auto d = unicode::DecodeAt(text, i);
        if (unicode::IsSpace(d.cp)) flush();
        else field.append(text.substr(i, d.width));
        i += d.width;
    }
    // The last word has no space after it, so it is still waiting in the field.
    flush();
    return db::LowerSimple(joined);
}

// The task must have been read in this same transaction; otherwise the snapshot could mix an old
// parent with newer children.
Result<TaskChildContext> Subtasks::childContextInTx(db::Tx& tx, const Zido& task) {
    auto children = LoadChildren(tx, task, core_.MaterialQuery());
    KYV_TRY(children);
    Time now = core_.clock().Now();
    TaskChildContext ctx{TodoResponseOf(task, now), {}, FamilySnapshot(task, *children)};
    for (const auto& c : *children) ctx.Children.push_back(TodoResponseOf(c, now));
    return ctx;
}

Result<TaskChildContext> Subtasks::GetTaskChildContext(std::string_view uuid) {
    db::Condition scope = core_.MaterialQuery();
    return core_.database()->Read<TaskChildContext>([&](db::Tx& tx) -> Result<TaskChildContext> {
        auto task = rows::LoadTodoByUUID(tx, uuid, scope);
        KYV_TRY(task);
        return childContextInTx(tx, *task);
    });
}

Result<TodoResponse> Subtasks::SetSubtaskState(std::string_view uuid, std::string_view revision,
                                                 std::string_view status) {
    // An empty token means "do not check" to setTodoStatusAtRevision, so it has to be stopped
    // here.
    if (revision.empty()) return fail(kTaskRevisionRequired);
    db::Condition scope = core_.MaterialQuery();
    auto task = core_.database()->Read<Zido>([&](db::Tx& tx) { return rows::LoadTodoByUUID(tx, uuid, scope); });
    KYV_TRY(task);
    // The uuid was resolved in a separate read. A change made since then is still caught, as the
    // revision is compared again inside the write transaction.
    return tasks_.setTodoStatusAtRevision(std::to_string(task->ID), status, revision);
}

Result<TodoResponse> Subtasks::CompleteParentAfterSubtasks(std::string_view uuid, std::string_view snapshot) {
    if (snapshot.empty()) return fail("task snapshot required");
    db::Condition scope = core_.MaterialQuery();
    return core_.database()->Write<TodoResponse>([&](db::Tx& tx) -> Result<TodoResponse> {
        auto task = rows::LoadTodoByUUID(tx, uuid, scope);
        KYV_TRY(task);
        if (task->ArchivedAt) return fail(kArchiveReadOnly);
        auto children = LoadChildren(tx, *task, scope);
        KYV_TRY(children);
        // Compared before the state of the children is looked at: a caller with an old view learns
        // that the family changed, not that subtasks are open.
        if (FamilySnapshot(*task, *children) != snapshot) return fail(kTaskChanged);
        // A task without children cannot be completed this way; the loop below would otherwise
        // pass on an empty list.
        if (children->empty()) return fail(kSubtasksNotComplete);
        for (const auto& c : *children)
            if (!c.IsDone()) return fail(kSubtasksNotComplete);
        Time now = core_.clock().Now();
        // Answered without a write, so the revision the caller holds stays valid.
        if (task->IsDone()) return TodoResponseOf(*task, now);
        auto n = db::UpdateByID(tx, "todos", static_cast<int64_t>(task->ID),
                                {{"done_at", now}, {"completion_time_unknown", false}},
                                WithTaskRevision(core_.clock(), task->UpdatedAt));
        KYV_TRY(n);
        auto back = rows::LoadTodo(tx, static_cast<int64_t>(task->ID), rows::AnyOwner());
        KYV_TRY(back);
        return TodoResponseOf(*back, now);
    });
}

Result<std::vector<uint64_t>> CreateMaterialChildren(Core& core, db::DB* db, const TaskChildrenRequest& req) {
    // Checked ahead of the batch rules, so a missing id is reported even when the rest of the
    // request is invalid too.
    if (req.MaterialID.empty()) return fail(kMaterialNotFound);
    return CreateTaskChildren(core, db, req);
}

Result<std::vector<uint64_t>> CreateTaskChildren(Core& core, db::DB* db, const TaskChildrenRequest& req) {
    const auto& children = req.Children;
    const std::string& material_id = req.MaterialID;
    if (children.empty() || children.size() > kMaxChildren || req.Version.empty() ||
        (req.Reopen != "keep" && req.Reopen != "reopen"))
        return fail(model::kMaterialInvalid);
    if (!db) return fail(kDatabaseNotInitialized);
    db::Condition scope = core.MaterialQuery();
    return db->Write<std::vector<uint64_t>>([&](db::Tx& tx) -> Result<std::vector<uint64_t>> {
        auto parent = rows::LoadTodoByUUID(tx, req.ParentUUID, scope);
        KYV_TRY(parent);
        if (parent->ArchivedAt) return fail(kArchiveReadOnly);
        const model::TaskMaterial* material = nullptr;
        if (!material_id.empty()) {
            if (parent->Materials)
                for (const auto& m : *parent->Materials)
                    if (m.ID == material_id) material = &m;
            if (!material) return fail(kMaterialNotFound);
        }

        // Replay: children found by their uuids.
        std::vector<uint64_t> existing;
        for (const auto& child : children) {
            auto found = rows::LoadTodoByUUID(tx, child.UUID, scope);
            if (!found) {
                // Not found is the normal answer for a new child; any other error ends the batch.
                if (db::IsNotFound(found.error())) continue;
                return fail(found.error());
            }
            // The uuid is already used under another parent, so this is no replay of the same
            // request.
            if (found->ParentUUID != parent->UUID) return fail(kMaterialOperationConflict);
            existing.push_back(found->ID);
        }
        // Must stay ahead of the version check: after a first success the parent may have moved
        // on, yet the repeated call should still get its ids. One of two children found is neither
        // new nor a replay and is a conflict.
        if (existing.size() == children.size()) return existing;
        if (!existing.empty()) return fail(kMaterialOperationConflict);

        if (parent->UpdatedAt.RFC3339Nano() != req.Version) return fail(kTaskChanged);
        auto family = LoadChildren(tx, *parent, scope);
        KYV_TRY(family);
        // An empty snapshot skips both the family comparison and the duplicate title check.
        if (!req.Snapshot.empty()) {
            if (FamilySnapshot(*parent, *family) != req.Snapshot) return fail(kTaskChanged);
            std::set<std::string> titles;
            for (const auto& f : *family) titles.insert(normalizedTaskTitle(f.Content));
            for (const auto& child : children)
                if (!titles.insert(normalizedTaskTitle(child.Content)).second) return fail(kSubtaskDuplicate);
        }
        int64_t order = 0;
        // New children go after the highest stored order: with 0 and 3 present, two new ones get 4
        // and 5.
        for (const auto& f : *family) order = std::max(order, f.SubtaskOrder);

        Time now = core.clock().Now();
        bool any_open = false;
        // CompletionTimeUnknown is the only sign of a done child here, since DoneAt is not copied
        // from the request.
        for (const auto& child : children) any_open = any_open || !child.CompletionTimeUnknown;
        if (any_open && parent->IsDone()) {
            if (req.Reopen == "keep") return fail(kMaterialReopenRequired);
            parent->ReopenReminder(now);
            parent->DoneAt.reset();
            parent->CompletionTimeUnknown = false;
            auto n = db::UpdateByID(tx, "todos", static_cast<int64_t>(parent->ID),
                                    {{"done_at", nullptr},
                                     {"completion_time_unknown", false},
                                     {"reminder", rows::ReminderValue(parent->Reminder)}},
                                    WithTaskRevision(core.clock(), parent->UpdatedAt));
            KYV_TRY(n);
        }

        std::vector<uint64_t> ids;
        for (const auto& child : children) {
            Zido t;
            t.UUID = child.UUID;
            t.Content = child.Content;
            t.Due = child.Due;
            t.DueDate = child.DueDate;
            t.Priority = child.Priority;
            t.CompletionTimeUnknown = child.CompletionTimeUnknown;
            t.SubtaskOrder = ++order;
            // Both links are set, in agreement, so the child is found by uuid and the id names the
            // same parent.
            t.ParentID = parent->ID;
            t.ParentUUID = parent->UUID;
            t.ProjectUUID = parent->ProjectUUID;
            if (material && material->Images) t.Images = *material->Images;
            auto created = CreateTodoRecord(tx, std::move(t), core.clock());
            KYV_TRY(created);
            ids.push_back(created->ID);
        }
        return ids;
    });
}

}  // namespace kyv::todo::controller
