#include "todo/controller/tasks.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/unicode.h"
#include "todo/controller/errors.h"
#include "todo/controller/projects.h"
#include "todo/controller/rows.h"
#include "todo/db/schema.h"
#include "todo/model/errors.h"
#include "todo/utils/logger.h"

namespace kyv::todo::controller {
namespace {

using model::TodoResponse;
using model::Zido;
using Changes = std::vector<std::pair<std::string, db::Value>>;

// Replaces the value of a column already listed, so each column appears once in the UPDATE and a
// later rule can override what the document asked for.
void SetChange(Changes& c, std::string_view column, db::Value v) {
    for (auto& [k, val] : c)
        if (k == column) {
            val = std::move(v);
            return;
        }
    c.emplace_back(std::string(column), std::move(v));
}

// With an expected updated_at, the caller must look at the returned row count to learn whether the
// row still carried that text.
Result<int64_t> UpdateRow(db::Tx& tx, int64_t id, const Changes& changes, const Time& revision,
                          const std::optional<std::string>& expect_updated_at = std::nullopt) {
    return db::UpdateByID(tx, "todos", id, changes, revision, expect_updated_at);
}

// The patch document, read by the patch table.
struct Patch {
    Changes changes;
    // These tell a key that was absent from one sent as null or empty: an absent key leaves the
    // column alone, while a null due or reminder clears it.
    bool has_due_date = false, has_due = false, has_reminder = false;
    std::string due_date;
    std::optional<Time> due;
    std::optional<model::TaskReminder> reminder;
};

// Turns the document into column changes without touching the database. The first bad key ends the
// reading, so nothing of a partly valid patch is applied. Rules that span several keys wait until
// after the loop, because keys may come in any order.
Result<Patch> ReadPatch(std::string_view text) {
    auto doc = json::Parse(text);
    KYV_TRY(doc);
    if (doc->is_null() || (doc->is_object() && doc->empty())) return fail("no changes supplied");
    if (!doc->is_object()) return fail(Error(fmt::format("json: cannot unmarshal {} into a patch", model::JsonKindName(*doc))));
    Patch p;
    bool focus_cleared = false;
    for (const auto& [key, v] : doc->items()) {
        if (key == "content") {
            // A null reads as the empty text, which is blank.
            if (!v.is_string() && !v.is_null()) return fail(model::UnmarshalTypeError(v, key, "string"));
            auto trimmed = v.is_null() ? std::string_view() : unicode::TrimSpace(v.get_ref<const std::string&>());
            if (trimmed.empty()) return fail("content must not be empty");
            SetChange(p.changes, "content", trimmed);
        } else if (key == "priority") {
            if (v.is_null()) return fail("priority cannot be null");
            // Only JSON integers pass: 1 is accepted, while 3 and 1.0 are refused.
            if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 2 ||
                (v.is_number_unsigned() && v.get<uint64_t>() > 2))
                return fail("priority must be 0, 1, or 2");
            SetChange(p.changes, "priority", v.get<int64_t>());
        } else if (key == "dueDate") {
            if (v.is_null()) return fail("dueDate cannot be null");
            if (!v.is_string()) return fail(model::UnmarshalTypeError(v, key, "string"));
            p.due_date = v.get<std::string>();
            // Only the date itself can be judged here, as "due" may not have been read yet. The
            // pair is checked after the loop.
            KYV_TRY(model::ValidateDeadline(p.due_date, std::nullopt));
            p.has_due_date = true;
            SetChange(p.changes, "due_date", p.due_date);
        } else if (key == "due") {
            if (!v.is_null()) {
                if (!v.is_string()) return fail("due must be an RFC3339 timestamp or null");
                auto t = Time::ParseRFC3339(v.get_ref<const std::string&>());
                if (!t) return fail("due must be an RFC3339 timestamp or null");
                p.due = *t;
            }
            p.has_due = true;
            SetChange(p.changes, "due", db::Value(p.due));
        } else if (key == "plannedDate") {
            if (v.is_null()) return fail("plannedDate must be a date string or empty string");
            if (!v.is_string()) return fail(model::UnmarshalTypeError(v, key, "string"));
            KYV_TRY(model::ValidatePlannedDate(v.get_ref<const std::string&>()));
            SetChange(p.changes, "planned_date", v.get<std::string>());
        } else if (key == "focusDate") {
            if (v.is_null()) return fail("focusDate cannot be null");
            if (!v.is_string()) return fail(model::UnmarshalTypeError(v, key, "string"));
            KYV_TRY(model::ValidatePlannedDate(v.get_ref<const std::string&>()));
            // Assigned on each reading of the key and acted on only after the loop, so a
            // focusOrder that follows cannot undo the reset.
            focus_cleared = v.get_ref<const std::string&>().empty();
            SetChange(p.changes, "focus_date", v.get<std::string>());
        } else if (key == "focusOrder") {
            if (v.is_null()) return fail("focusOrder cannot be null");
            // Non-negative numbers are held unsigned, so the upper bound is tested as unsigned
            // before the cast: 9223372036854775808 is refused instead of turning negative.
            if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<int64_t>() < 0) ||
                (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
                return fail("invalid focus order");
            SetChange(p.changes, "focus_order", v.get<int64_t>());
        } else if (key == "reminder") {
            p.has_reminder = true;
            if (!v.is_null()) {
                auto r = model::TaskReminder::FromJson(v);
                // The object test is kept beside the parse result, so a reminder of another JSON
                // type is refused whatever the parser made of it.
                if (!r || !v.is_object()) return fail(model::kReminderInvalid);
                p.reminder = std::move(*r);
            }
            SetChange(p.changes, "reminder", rows::ReminderValue(p.reminder));
        } else {
            return fail(Error(fmt::format("unsupported field: {}", key)));
        }
    }
    // A task has only one kind of deadline.
    if (p.has_due_date && !p.has_due) SetChange(p.changes, "due", nullptr);
    // This holds for a null as well: {"due":null} empties due and also due_date, so it removes
    // either kind of deadline.
    if (p.has_due && !p.has_due_date) SetChange(p.changes, "due_date", "");
    if (p.has_due_date) {
        std::optional<Time> due = p.has_due ? p.due : std::nullopt;
        KYV_TRY(model::ValidateDeadline(p.due_date, due));
    }
    // Without a focus date there is no place in the focus order: {"focusDate":"","focusOrder":5}
    // stores 0, not 5.
    if (focus_cleared) SetChange(p.changes, "focus_order", 0);
    return p;
}

}  // namespace

// ---- creation ----

Status ValidateTodoFields(db::Tx& tx, const Zido& t) {
    // Checks a whole record before it is inserted. It needs the transaction to look up the parent,
    // so a parent created earlier in the same transaction is found.
    if (t.SubtaskOrder < 0) return fail("invalid subtask order");
    // A task is done either at a known time or at an unknown one; holding both would contradict
    // itself.
    if (t.CompletionTimeUnknown && t.DoneAt) return fail("completion time must be unknown or timestamped");
    KYV_TRY(model::Resolve(t.Reminder, t.DueDate, t.Due));
    if (!model::ValidatePlannedDate(t.FocusDate)) return fail("plannedDate must be YYYY-MM-DD or empty");
    if (t.FocusOrder < 0) return fail("invalid focus order");
    if (auto st = model::ValidateDeadline(t.DueDate, t.Due); !st) return st;
    if (auto st = model::ValidatePlannedDate(t.PlannedDate); !st) return st;
    if (t.Priority < 0 || t.Priority > 2) return fail("priority must be 0 (normal), 1 (high), or 2 (urgent)");
    if (t.ParentID) {
        // Zero is never a usable parent id, and a task may not be its own parent.
        if (*t.ParentID == 0 || *t.ParentID == t.ID) return fail("invalid parent task");
        // Ids are stored as signed 64-bit values. A larger one would turn negative in the cast
        // below, so it is answered as a parent that does not exist.
        if (*t.ParentID > static_cast<uint64_t>(INT64_MAX)) return fail_wrap("parent task", db::NotFound());
        // The parent must belong to the local user and not be soft-deleted.
        auto st = tx.QueryRow("SELECT 1 FROM todos WHERE id = ? AND username = ? AND deleted_at IS NULL LIMIT 1",
                              {static_cast<int64_t>(*t.ParentID), std::string(kLocalUser)},
                              [](const db::Row&) { return ok(); });
        if (!st) return fail_wrap("parent task", st.error());
    }
    return ok();
}

// Opens a transaction around the overload below, for callers that have none; a null database is
// answered with an error.
Result<TodoResponse> CreateTodoRecord(db::DB* db, Zido todo, Clock& clock) {
    if (!db) return fail(kDatabaseNotInitialized);
    return db->Write<TodoResponse>([&](db::Tx& tx) { return CreateTodoRecord(tx, todo, clock); });
}

// Runs inside the caller's transaction, so several tasks can be created together or not at all.
// The answer is built from the record in memory after the insert, not from a second read.
Result<TodoResponse> CreateTodoRecord(db::Tx& tx, Zido todo, Clock& clock) {
    if (unicode::TrimSpace(todo.Content).empty()) return fail("content must not be empty");
    Time now = clock.Now();
    if (todo.Reminder) {
        auto at = todo.Reminder->Resolve(todo.DueDate, todo.Due);
        KYV_TRY(at);
        // The moment must lie strictly after now; a reminder due at this very instant already
        // counts as past.
        if (!at->After(now)) return fail(kReminderPast);
        if (todo.IsDone()) return fail(kReminderCompletedTask);
    }
    if (todo.ArchivedAt) return fail(kArchiveReadOnly);
    // The limit counts bytes, not characters: 22 characters of three bytes each make 66 and are
    // refused.
    if (unicode::TrimSpace(todo.UUID).empty() || todo.UUID.size() > 64)
        return fail("todo identity must contain 1 to 64 bytes");

    // A failure part-way undoes the work for this one task and leaves the caller's transaction
    // usable.
    auto st = tx.Savepoint([&](db::Tx& tx) -> Status {
        if (auto s = ValidateTodoFields(tx, todo); !s) return s;
        if (auto s = PrepareTodoProject(tx, todo); !s) return s;
        todo.Username = std::string(kLocalUser);
        if (todo.Images) {
            // Names that are not attachment names are dropped without an error. This has to come
            // before the materials are checked, because they are compared with the kept list.
            std::vector<std::string> kept;
            for (auto& name : *todo.Images)
                if (IsAttachmentName(name)) kept.push_back(std::move(name));
            todo.Images = std::move(kept);
        }
        if (todo.Materials) {
            static const std::vector<std::string> kNone;
            if (auto s = model::ValidateMaterials(*todo.Materials, todo.Images ? *todo.Images : kNone); !s) return s;
        }
        // Stamps already set by the caller are kept. When both are empty they get the same
        // instant, so a new task starts with equal created and updated times.
        if (todo.CreatedAt.IsZero()) todo.CreatedAt = now;
        if (todo.UpdatedAt.IsZero()) todo.UpdatedAt = now;
        auto id = tx.Insert("todos", rows::TodoInsertRow(todo));
        KYV_TRY(id);
        // The id is known only after the insert, and the response built below needs it.
        todo.ID = static_cast<uint64_t>(*id);
        return ok();
    });
    KYV_TRY(st);
    return TodoResponseOf(todo, now);
}

Result<TodoResponse> Tasks::AddTodo(std::string_view draft_json) {
    auto doc = json::Parse(draft_json);
    KYV_TRY(doc);
    if (doc->is_object()) {
        // An absent key is fine here; only an explicit null is refused, before the draft is read.
        auto is_null = [&](const char* k) { return doc->contains(k) && (*doc)[k].is_null(); };
        if (is_null("focusDate") || is_null("focusOrder")) return fail("focus fields cannot be null");
        if (is_null("dueDate")) return fail("dueDate must be a date string or empty");
        if (is_null("plannedDate")) return fail("plannedDate must be a date string or empty");
    }
    // Identity and stamps are the system's, never the caller's: those members are not read at all.
    if (doc->is_object())
        for (const char* k : {"ID", "CreatedAt", "UpdatedAt", "DeletedAt", "uuid"}) doc->erase(k);
    auto todo = Zido::FromJson(*doc);
    if (!todo) {
        utils::Error("Failed to unmarshal JSON: ", todo.error());
        return fail(todo.error());
    }
    // Set after parsing, so the identity is new for each call, and two calls with the same draft
    // make two tasks.
    todo->UUID = utils::GenUUID();
    return CreateTodoRecord(core_.database(), std::move(*todo), core_.clock());
}

// ---- patches ----

Result<TodoResponse> Tasks::PatchTodo(std::string_view id, std::string_view patch_json) {
    // The empty token switches off the revision check, so the patch applies to whatever revision
    // is stored.
    return patchTodoAtRevision(id, patch_json, "");
}

Result<TodoResponse> Tasks::PatchTodoIfCurrent(std::string_view id, std::string_view patch_json,
                                                    std::string_view token) {
    // Without this an empty token would quietly become an unchecked patch.
    if (token.empty()) return fail(kTaskRevisionRequired);
    return patchTodoAtRevision(id, patch_json, token);
}

// Applies a patch in one transaction. The reminder has to agree with the deadline as it will be
// after the patch, so both are worked out on a copy first, and extra column changes are added
// where the reminder must follow.
Result<TodoResponse> Tasks::patchTodoAtRevision(std::string_view id, std::string_view patch_json, std::string_view token) {
    auto patch = ReadPatch(patch_json);
    KYV_TRY(patch);
    Time now = core_.clock().Now();
    return core_.database()->Write<TodoResponse>([&](db::Tx& tx) -> Result<TodoResponse> {
        auto loaded = rows::LoadTodoText(tx, id, rows::LocalOwner());
        KYV_TRY(loaded);
        if (loaded->ArchivedAt) return fail(kArchiveReadOnly);
        // Used only to judge the reminder against the new deadline; what gets written is the list
        // of changes.
        Zido next = *loaded;
        // Either key replaces the whole deadline. With a stored date of 2025-03-01 and a patch
        // holding only "due", the copy ends with an empty date and the new time, just as the
        // change list will write it.
        if (patch->has_due_date || patch->has_due) {
            next.DueDate = patch->has_due_date ? patch->due_date : "";
            next.Due = patch->has_due ? patch->due : std::nullopt;
        }
        if (patch->has_reminder) next.Reminder = patch->reminder;
        Changes changes = patch->changes;
        // Applies only to a reminder sent in this patch. One already stored may lie in the past
        // without blocking other edits.
        if (patch->has_reminder && patch->reminder) {
            auto at = patch->reminder->Resolve(next.DueDate, next.Due);
            KYV_TRY(at);
            if (!at->After(now)) return fail(kReminderPast);
            if (loaded->IsDone()) return fail(kReminderCompletedTask);
        }
        bool deadline_changed = patch->has_due || patch->has_due_date;
        // A reminder tied to the deadline moves along when the deadline changes, unless the patch
        // sets or clears the reminder itself.
        if (next.Reminder && next.Reminder->Kind == "deadline" && !patch->has_reminder && deadline_changed) {
            next.RefreshReminderAfterDeadlineChange(now);
            SetChange(changes, "reminder", rows::ReminderValue(next.Reminder));
        }
        if (next.Reminder) {
            if (auto at = next.Reminder->Resolve(next.DueDate, next.Due); !at) {
                // The deadline is gone, so a reminder that hangs on it has nothing to refer to and
                // is removed: {"due":null} on such a task clears both. Any other reminder that
                // cannot be resolved makes the patch fail.
                if (next.Reminder->Kind == "deadline" && next.DueDate.empty() && !next.Due && !patch->has_reminder) {
                    next.Reminder.reset();
                    SetChange(changes, "reminder", nullptr);
                } else {
                    return fail(at.error());
                }
            }
        }
        std::optional<std::string> expect;
        if (!token.empty()) {
            auto t = Time::ParseRFC3339(token);
            KYV_TRY(t);
            // The token is converted to the text form used in the database, so the comparison can
            // be part of the UPDATE itself.
            expect = t->DBText();
        }
        auto n = UpdateRow(tx, static_cast<int64_t>(loaded->ID), changes, WithTaskRevision(core_.clock(), loaded->UpdatedAt),
                           expect);
        KYV_TRY(n);
        // No row was changed, which with a token means that the stored revision is a different
        // one.
        if (*n != 1) return fail("task changed; generate a new preview");
        // Read back because the copy above never received the other patched columns, such as
        // content or priority.
        auto fresh = rows::LoadTodo(tx, static_cast<int64_t>(loaded->ID), rows::AnyOwner());
        KYV_TRY(fresh);
        return TodoResponseOf(*fresh, now);
    });
}

// ---- status ----

Result<TodoResponse> Tasks::SetTodoStatus(std::string_view id, std::string_view status) {
    return setTodoStatusAtRevision(id, status, "");
}

// The status is checked before the database is opened, and the lookup goes through the material
// scope, so a task outside it is reported as not found.
Result<TodoResponse> Tasks::setTodoStatusAtRevision(std::string_view id, std::string_view status, std::string_view token) {
    bool complete;
    if (status == "completed") complete = true;
    else if (status == "active") complete = false;
    else return fail("invalid todo status");
    Time now = core_.clock().Now();
    db::Condition scope = core_.MaterialQuery();
    return core_.database()->Write<TodoResponse>([&](db::Tx& tx) -> Result<TodoResponse> {
        auto t = rows::LoadTodoText(tx, id, scope);
        KYV_TRY(t);
        if (t->ArchivedAt) return fail(kArchiveReadOnly);
        // Comes before the test for an unchanged state, so an old token fails even if the task
        // already has the wanted status.
        if (!token.empty() && t->UpdatedAt.RFC3339Nano() != token) return fail(kTaskChanged);
        // Nothing is written, so the revision stays. A task done at an unknown time also ends here
        // when completed again and does not gain a time.
        if (t->IsDone() == complete) return TodoResponseOf(*t, now);
        t->CompletionTimeUnknown = false;
        if (complete) {
            t->DoneAt = now;
        } else {
            t->DoneAt.reset();
            // A reopened task may hold a reminder from before it was done, so the reminder is
            // adjusted and written together with the status.
            t->ReopenReminder(now);
        }
        Time revision = WithTaskRevision(core_.clock(), t->UpdatedAt);
        Changes changes{{"done_at", db::Value(t->DoneAt)},
                        {"completion_time_unknown", false},
                        {"reminder", rows::ReminderValue(t->Reminder)}};
        auto n = UpdateRow(tx, static_cast<int64_t>(t->ID), changes, revision);
        KYV_TRY(n);
        // The stored revision and the answered one are the same value, so the caller can use it as
        // the token of its next call.
        t->UpdatedAt = revision;
        return TodoResponseOf(*t, now);
    });
}

// Toggles the status. The target is picked from a first read and written in a second transaction;
// if the task has reached that state in between, it is answered unchanged.
Result<TodoResponse> Tasks::MarkDone(std::string_view id) {
    auto t = core_.database()->Read<Zido>([&](db::Tx& tx) { return rows::LoadTodoText(tx, id, rows::AnyOwner()); });
    KYV_TRY(t);
    return setTodoStatusAtRevision(id, t->IsDone() ? "active" : "completed", "");
}

// ---- content and deletion ----

Result<TodoResponse> Tasks::UpdateTodo(std::string_view id, std::string_view content) {
    // Blank text is refused, but the content is stored as passed: " a " keeps its spaces here,
    // while a patch stores "a".
    if (unicode::TrimSpace(content).empty()) return fail("content must not be empty");
    Time now = core_.clock().Now();
    return core_.database()->Write<TodoResponse>([&](db::Tx& tx) -> Result<TodoResponse> {
        auto t = rows::LoadTodoText(tx, id, rows::AnyOwner());
        if (!t) {
            utils::Error("Failed to find todo with id ", std::string(id), ": ", t.error());
            return fail(t.error());
        }
        if (t->ArchivedAt) return fail(kArchiveReadOnly);
        // Only the content and the revision are written, so a concurrent change of another
        // column is kept.
        Time revision = WithTaskRevision(core_.clock(), t->UpdatedAt);
        auto n = UpdateRow(tx, static_cast<int64_t>(t->ID), {{"content", content}}, revision);
        if (!n) {
            utils::Error("Failed to save todo with id ", std::string(id), ": ", n.error());
            return fail(n.error());
        }
        // Brings the loaded copy in line with the two written columns, so the answer needs no
        // second read.
        t->Content = std::string(content);
        t->UpdatedAt = revision;
        return TodoResponseOf(*t, now);
    });
}

Status Tasks::DeleteTodo(std::string_view id) {
    // Filled inside the transaction and used after it, since the row that names the files is gone
    // by then.
    std::vector<std::string> images;
    auto st = core_.database()->WriteTx([&](db::Tx& tx) -> Status {
        auto t = rows::LoadTodoText(tx, id, rows::AnyOwner());
        if (!t) {
            utils::Error("Failed to find todo with id ", std::string(id), ": ", t.error());
            return fail(t.error());
        }
        if (t->ArchivedAt) return fail(kArchiveReadOnly);
        // Removes the row for good; deleted_at is not used here.
        auto n = tx.Exec("DELETE FROM todos WHERE id = ?", {static_cast<int64_t>(t->ID)});
        if (!n) {
            utils::Error("Failed to delete todo with id ", std::string(id), ": ", n.error());
            return fail(n.error());
        }
        if (t->Images) images = *t->Images;
        return ok();
    });
    // Files are removed only after the transaction has succeeded. They cannot be rolled back, so
    // removing them earlier could leave a surviving task without its pictures.
    if (!st) return st;
    for (const auto& name : images) core_.removeImageFile(name);
    return ok();
}

// ---- reads ----

Result<std::vector<TodoResponse>> Tasks::GetTodos() {
    Time now = core_.clock().Now();
    return core_.database()->Read<std::vector<TodoResponse>>([&](db::Tx& tx) -> Result<std::vector<TodoResponse>> {
        std::vector<TodoResponse> out;
        // Sorted by julianday first, so stamps written with different offsets line up by instant;
        // the text and then the id settle ties and keep the order stable.
        auto st = tx.Query(fmt::format("SELECT {} FROM todos WHERE todos.username = ? AND todos.archived_at IS NULL "
                                       "AND todos.deleted_at IS NULL ORDER BY julianday(todos.created_at), "
                                       "todos.created_at, todos.id",
                                       rows::TodoColumns()),
                           {std::string(kLocalUser)}, [&](const db::Row& r) -> Status {
                               auto t = rows::ScanTodo(r);
                               KYV_TRY(t);
                               out.push_back(TodoResponseOf(*t, now));
                               return ok();
                           });
        KYV_TRY(st);
        return out;
    });
}

namespace {

// Local midnight of the civil date of `t` (already in local time).
Time LocalMidnight(const CivilTime& day) { return LocalTime({day.year, day.month, day.day, 0, 0, 0, 0}); }

}  // namespace

Result<std::vector<Zido>> Tasks::GetTodayTodos() {
    Time now = core_.clock().Now().Local();
    CivilTime today = now.Civil();
    Time start = LocalMidnight(today);
    // Noon of the next day is safely inside it whatever the zone's transitions.
    CivilTime next = start.Add(std::chrono::hours(36)).Local().Civil();
    Time end = LocalMidnight(next);
    // The day is the stored text's own: a row counts by the date it was written with, whatever
    // its offset, and the comparison stays on the text as stored.
    auto r = core_.database()->Read<std::vector<Zido>>([&](db::Tx& tx) -> Result<std::vector<Zido>> {
        std::vector<Zido> out;
        // The range includes its start and excludes its end. A row stored as 2025-02-20
        // 23:30:00-05:00 belongs to 20 February here, even where the local clock already showed
        // the 21st. No order is requested, so callers must not rely on one.
        auto st = tx.Query(fmt::format("SELECT {} FROM todos WHERE todos.username = ? AND todos.archived_at IS NULL "
                                       "AND todos.deleted_at IS NULL AND todos.created_at >= ? AND todos.created_at < ?",
                                       rows::TodoColumns()),
                           {std::string(kLocalUser), start, end}, [&](const db::Row& row) -> Status {
                               auto t = rows::ScanTodo(row);
                               KYV_TRY(t);
                               out.push_back(std::move(*t));
                               return ok();
                           });
        KYV_TRY(st);
        return out;
    });
    // The failure is logged and still returned, so the caller can tell it from an empty day.
    if (!r) utils::Error("Failed to get today's todos: ", r.error());
    return r;
}

}  // namespace kyv::todo::controller
