/*
 * Answers for pinned notes by pairing a row of desktop_notes with the task its uuid names.
 * Reading, unpinning, completing and opening details of a note all pass through GetDesktopNote:
 * the row must exist, then the task must lie in the material scope and not be archived. A refusal
 * there comes before any write, window call or event. Changes that succeed are announced through
 * the shared application pointer, which may still be null; only opening the details fails without
 * it.
 */
#include "todo/controller/desktop_notes.h"

#include <algorithm>

#include "platform/desktop/application.h"
#include "todo/controller/rows.h"

namespace kyv::todo::controller {

// The size is settled before the position, because the right and bottom limits depend on the final
// size. On a 1920 x 1040 area a note at (5000, 5000) of 100 x 50 grows to 280 x 180 and moves to
// (1640, 860).
NoteRect desktopNoteBounds(const NoteRect& note, const std::vector<NoteRect>& areas) {
    if (areas.empty()) return note;
    const NoteRect* area = &areas.front();
    for (const auto& a : areas)
        if (note.X >= a.X && note.X < a.X + a.Width && note.Y >= a.Y && note.Y < a.Y + a.Height) {
            area = &a;
            break;
        }
    NoteRect r = note;
    // The area wins over the minimum: on an area 200 wide the 280 is cut back to 200. The height
    // follows the same rule.
    r.Width = std::min(std::max<int64_t>(r.Width, 280), area->Width);
    r.X = std::min(r.X, area->X + area->Width - r.Width);
    r.Height = std::min(std::max<int64_t>(r.Height, 180), area->Height);
    r.Y = std::min(r.Y, area->Y + area->Height - r.Height);
    // The width no longer exceeds the area's, so pulling the left edge in cannot push the right
    // edge out.
    r.X = std::max(r.X, area->X);
    r.Y = std::max(r.Y, area->Y);
    return r;
}

Status DesktopNotes::PinDesktopNote(std::string_view) { return fail(std::string(kDesktopNotesMacOSOnly)); }

Result<model::TodoResponse> DesktopNotes::desktopNoteTask(std::string_view uuid) {
    db::Condition scope = ctrl_.core.MaterialQuery();
    auto task = ctrl_.core.database()->Read<model::Zido>(
        [&](db::Tx& tx) { return rows::LoadTodoByUUID(tx, uuid, scope); });
    if (!task) return fail(task.error());
    // GetDesktopNoteIDs recognises this case by its exact message, so wrapping the text here would
    // make one archived task fail the whole list.
    if (task->ArchivedAt) return fail(std::string(kArchiveReadOnly));
    return TodoResponseOf(*task, ctrl_.core.clock().Now());
}

Result<model::TodoResponse> DesktopNotes::GetDesktopNote(std::string_view uuid) {
    // Only the row's existence counts; without a row the not-found error is returned and the task
    // is not looked up.
    auto st = ctrl_.core.database()->ReadTx([&](db::Tx& tx) {
        return tx.QueryRow("SELECT uuid FROM desktop_notes WHERE uuid = ? LIMIT 1", {std::string(uuid)},
                           [](const db::Row&) { return ok(); });
    });
    if (!st) return fail(st.error());
    return desktopNoteTask(uuid);
}

Result<std::vector<std::string>> DesktopNotes::GetDesktopNoteIDs() {
    std::vector<std::string> pinned;
    // The uuids are collected first, since each desktopNoteTask call below opens a read of its
    // own.
    auto st = ctrl_.core.database()->ReadTx([&](db::Tx& tx) {
        return tx.Query("SELECT uuid FROM desktop_notes ORDER BY uuid", {}, [&](const db::Row& r) {
            pinned.push_back(r.Text(0));
            return ok();
        });
    });
    if (!st) return fail(st.error());
    std::vector<std::string> out;
    for (const auto& uuid : pinned) {
        auto task = desktopNoteTask(uuid);
        if (task) {
            out.push_back(uuid);
            continue;
        }
        // A task gone from the scope or archived keeps its row but is not shown.
        if (db::IsNotFound(task.error()) || task.error().message == kArchiveReadOnly) continue;
        // Any other error fails the call, so a partial list is not mistaken for the full one.
        return fail(task.error());
    }
    return out;
}

Status DesktopNotes::UnpinDesktopNote(std::string_view uuid) {
    if (auto note = GetDesktopNote(uuid); !note) return fail(note.error());
    auto st = ctrl_.core.database()->WriteTx([&](db::Tx& tx) -> Status {
        auto n = tx.Exec("DELETE FROM desktop_notes WHERE uuid = ?", {std::string(uuid)});
        if (!n) return fail(n.error());
        return ok();
    });
    if (!st) return st;
    // Emitted only after the delete has succeeded, from one load of the pointer, so the value
    // tested is the value used.
    if (auto* app = app_.load()) app->Emit("todo:desktop-notes-changed");
    return ok();
}

Result<model::TodoResponse> DesktopNotes::CompleteDesktopNote(std::string_view uuid, std::string_view revision) {
    if (auto note = GetDesktopNote(uuid); !note) return fail(note.error());
    // The revision is checked in this call: a stale or empty one fails here, before the event. The
    // note's row is not deleted by this method.
    auto done = ctrl_.subtasks.SetSubtaskState(uuid, revision, "completed");
    if (!done) return fail(done.error());
    if (auto* app = app_.load()) app->Emit("todo:desktop-note-completed", std::string(uuid));
    return done;
}

Status DesktopNotes::OpenDesktopNoteDetails(std::string_view uuid) {
    if (auto note = GetDesktopNote(uuid); !note) return fail(note.error());
    platform::desktop::Application* app = app_.load();
    if (app == nullptr || !app->HasWindow()) return fail("main window unavailable");
    app->Present();
    // The page of the main window is the bridge's page: the event reaches it there.
    app->Emit("todo:desktop-note-details", std::string(uuid));
    return ok();
}

}  // namespace kyv::todo::controller
