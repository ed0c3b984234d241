// Subtasks: a task with its direct children and their family snapshot, subtask state changes,
// completing a parent after its subtasks, and children created in one batch under caller-chosen
// identities. Every read goes through the material scope.
#include <set>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/unicode.h"
#include "todo/controller/controller.h"
#include "todo/controller/rows.h"
#include "todo/db/schema.h"

namespace kyv::todo::controller {
namespace {

using model::TodoResponse;
using model::Zido;

constexpr std::size_t kMaxChildren = 20;

Result<Zido> LoadByUUID(db::Tx& tx, std::string_view uuid, const db::Condition& scope) {
    db::Values args{std::string(uuid)};
    for (const auto& a : scope.args) args.push_back(a);
    std::optional<Zido> out;
    auto st = tx.QueryRow(fmt::format("SELECT {} FROM todos WHERE todos.uuid = ? AND ({}) ORDER BY todos.id LIMIT 1",
                                      rows::kTodoColumns, scope.sql),
                          args, [&](const db::Row& r) -> Status {
                              auto t = rows::ScanTodo(r);
                              if (!t) return fail(t.error());
                              out = std::move(*t);
                              return ok();
                          });
    if (!st) return fail(st.error());
    return std::move(*out);
}

// Direct children of `parent`: linked by uuid, or by id when they carry no uuid link.
Result<std::vector<Zido>> LoadChildren(db::Tx& tx, const Zido& parent, const db::Condition& scope) {
    db::Values args{parent.UUID, static_cast<int64_t>(parent.ID)};
    for (const auto& a : scope.args) args.push_back(a);
    std::vector<Zido> out;
    auto st = tx.Query(
        fmt::format("SELECT {} FROM todos WHERE (todos.parent_uuid = ? OR (COALESCE(todos.parent_uuid, '') = '' AND "
                    "todos.parent_id = ?)) AND ({}) ORDER BY todos.subtask_order, julianday(todos.created_at), "
                    "todos.created_at, todos.uuid",
                    rows::kTodoColumns, scope.sql),
        args, [&](const db::Row& r) -> Status {
            auto t = rows::ScanTodo(r);
            if (!t) return fail(t.error());
            out.push_back(std::move(*t));
            return ok();
        });
    if (!st) return fail(st.error());
    return out;
}

std::string FamilySnapshot(const Zido& task, const std::vector<Zido>& children) {
    Json list = Json::array();
    auto add = [&](const Zido& t) {
        Json e = Json::object();
        e["UUID"] = t.UUID;
        e["UpdatedAt"] = t.UpdatedAt.RFC3339Nano();
        list.push_back(std::move(e));
    };
    add(task);
    for (const auto& c : children) add(c);
    return Sha256Hex(json::Write(list, {.escaping = json::Escaping::Html}));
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
    for (std::size_t i = 0; i < text.size();) {
        auto d = unicode::DecodeAt(text, i);
        if (unicode::IsSpace(d.cp)) flush();
        else field.append(text.substr(i, d.width));
        i += d.width;
    }
    flush();
    return db::LowerSimple(joined);
}

Result<TaskChildContext> Controller::childContext(db::Tx& tx, const Zido& task) {
    auto children = LoadChildren(tx, task, MaterialQuery());
    if (!children) return fail(children.error());
    Time now = clock_->Now();
    TaskChildContext ctx{TodoResponseOf(task, now), {}, FamilySnapshot(task, *children)};
    for (const auto& c : *children) ctx.Children.push_back(TodoResponseOf(c, now));
    return ctx;
}

Result<TaskChildContext> Controller::GetTaskChildContext(std::string_view uuid) {
    db::Condition scope = MaterialQuery();
    return db_->Read<TaskChildContext>([&](db::Tx& tx) -> Result<TaskChildContext> {
        auto task = LoadByUUID(tx, uuid, scope);
        if (!task) return fail(task.error());
        return childContext(tx, *task);
    });
}

Result<TodoResponse> Controller::SetSubtaskState(std::string_view uuid, std::string_view revision,
                                                 std::string_view status) {
    if (revision.empty()) return fail("task revision required");
    db::Condition scope = MaterialQuery();
    auto task = db_->Read<Zido>([&](db::Tx& tx) { return LoadByUUID(tx, uuid, scope); });
    if (!task) return fail(task.error());
    return setTodoStatus(std::to_string(task->ID), status, revision);
}

Result<TodoResponse> Controller::CompleteParentAfterSubtasks(std::string_view uuid, std::string_view snapshot) {
    if (snapshot.empty()) return fail("task snapshot required");
    db::Condition scope = MaterialQuery();
    return db_->Write<TodoResponse>([&](db::Tx& tx) -> Result<TodoResponse> {
        auto task = LoadByUUID(tx, uuid, scope);
        if (!task) return fail(task.error());
        if (task->ArchivedAt) return fail("ARCHIVE_READ_ONLY");
        auto children = LoadChildren(tx, *task, scope);
        if (!children) return fail(children.error());
        if (FamilySnapshot(*task, *children) != snapshot) return fail("task changed");
        if (children->empty()) return fail("SUBTASKS_NOT_COMPLETE");
        for (const auto& c : *children)
            if (!c.IsDone()) return fail("SUBTASKS_NOT_COMPLETE");
        Time now = clock_->Now();
        if (task->IsDone()) return TodoResponseOf(*task, now);
        auto n = db::UpdateByID(tx, "todos", static_cast<int64_t>(task->ID),
                                {{"done_at", now}, {"completion_time_unknown", false}},
                                WithTaskRevision(*clock_, task->UpdatedAt));
        if (!n) return fail(n.error());
        auto back = rows::LoadTodo(tx, static_cast<int64_t>(task->ID), rows::AnyOwner());
        if (!back) return fail(back.error());
        return TodoResponseOf(*back, now);
    });
}

Result<std::vector<uint64_t>> CreateMaterialChildren(Controller& c, db::DB* db, std::string_view parent_uuid,
                                                     std::string_view version, std::string_view snapshot,
                                                     std::string_view material_id, std::string_view reopen,
                                                     const std::vector<Zido>& children) {
    if (material_id.empty()) return fail("MATERIAL_NOT_FOUND");
    return CreateTaskChildren(c, db, parent_uuid, version, snapshot, material_id, reopen, children);
}

Result<std::vector<uint64_t>> CreateTaskChildren(Controller& c, db::DB* db, std::string_view parent_uuid,
                                                 std::string_view version, std::string_view snapshot,
                                                 std::string_view material_id, std::string_view reopen,
                                                 const std::vector<Zido>& children) {
    if (children.empty() || children.size() > kMaxChildren || version.empty() ||
        (reopen != "keep" && reopen != "reopen"))
        return fail("MATERIAL_INVALID");
    if (!db) return fail("database is not initialized");
    db::Condition scope = c.MaterialQuery();
    return db->Write<std::vector<uint64_t>>([&](db::Tx& tx) -> Result<std::vector<uint64_t>> {
        auto parent = LoadByUUID(tx, parent_uuid, scope);
        if (!parent) return fail(parent.error());
        if (parent->ArchivedAt) return fail("ARCHIVE_READ_ONLY");
        const model::TaskMaterial* material = nullptr;
        if (!material_id.empty()) {
            if (parent->Materials)
                for (const auto& m : *parent->Materials)
                    if (m.ID == material_id) material = &m;
            if (!material) return fail("MATERIAL_NOT_FOUND");
        }

        // Replay: children found by their uuids.
        std::vector<uint64_t> existing;
        for (const auto& child : children) {
            auto found = LoadByUUID(tx, child.UUID, scope);
            if (!found) {
                if (db::IsNotFound(found.error())) continue;
                return fail(found.error());
            }
            if (found->ParentUUID != parent->UUID) return fail("MATERIAL_OPERATION_CONFLICT");
            existing.push_back(found->ID);
        }
        if (existing.size() == children.size()) return existing;
        if (!existing.empty()) return fail("MATERIAL_OPERATION_CONFLICT");

        if (parent->UpdatedAt.RFC3339Nano() != version) return fail("task changed");
        auto family = LoadChildren(tx, *parent, scope);
        if (!family) return fail(family.error());
        if (!snapshot.empty()) {
            if (FamilySnapshot(*parent, *family) != snapshot) return fail("task changed");
            std::set<std::string> titles;
            for (const auto& f : *family) titles.insert(normalizedTaskTitle(f.Content));
            for (const auto& child : children)
                if (!titles.insert(normalizedTaskTitle(child.Content)).second) return fail("SUBTASK_DUPLICATE");
        }
        int64_t order = 0;
        for (const auto& f : *family) order = std::max(order, f.SubtaskOrder);

        Time now = c.clock().Now();
        bool any_open = false;
        for (const auto& child : children) any_open = any_open || !child.CompletionTimeUnknown;
        if (any_open && parent->IsDone()) {
            if (reopen == "keep") return fail("MATERIAL_REOPEN_REQUIRED");
            parent->ReopenReminder(now);
            parent->DoneAt.reset();
            parent->CompletionTimeUnknown = false;
            auto n = db::UpdateByID(tx, "todos", static_cast<int64_t>(parent->ID),
                                    {{"done_at", nullptr},
                                     {"completion_time_unknown", false},
                                     {"reminder", rows::ReminderValue(parent->Reminder)}},
                                    WithTaskRevision(c.clock(), parent->UpdatedAt));
            if (!n) return fail(n.error());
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
            t.ParentID = parent->ID;
            t.ParentUUID = parent->UUID;
            t.ProjectUUID = parent->ProjectUUID;
            if (material && material->Images) t.Images = *material->Images;
            auto created = CreateTodoRecord(tx, std::move(t), c.clock());
            if (!created) return fail(created.error());
            ids.push_back(created->ID);
        }
        return ids;
    });
}

}  // namespace kyv::todo::controller
