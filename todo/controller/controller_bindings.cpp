/*
 * Builds the one bound service through which the page calls the controller. ControllerService
 * starts an empty service and hands it to one Bind function per area, each of which appends its
 * methods through Add. A method is bound straight to a member function where the arguments fit, or
 * through a small lambda where they first have to be unwrapped. The lambdas hold references to the
 * areas, so the Controller must live as long as the service is in use. The method names are what
 * callers look up, so renaming one breaks its callers.
 */
#include "todo/controller/controller_bindings.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/bind.h"

namespace kyv::todo::controller {
namespace {

using platform::desktop::BoundService;
using platform::desktop::JsonText;
using platform::desktop::Method;
using platform::desktop::Named;
using platform::desktop::WithText;

void Add(BoundService& s, std::initializer_list<platform::desktop::BoundMethod> methods) {
    // Appends behind what earlier areas added, so the methods stand in the order of the calls in
    // ControllerService.
    s.methods.insert(s.methods.end(), methods);
}

// ---- one function per area ----

void BindTasks(BoundService& s, Tasks& t) {
    // Where a member function wants JSON as text, the lambda takes a JsonText and passes on its
    // text; parsing is left to the area. The other methods are bound directly.
    Add(s, {
        Method("GetTodos", t, &Tasks::GetTodos),
        Method("GetTodayTodos", t, &Tasks::GetTodayTodos),
        Method("AddTodo", [&t](const JsonText& draft) { return t.AddTodo(draft.text); }),
        Method("PatchTodo", [&t](std::string_view id, const JsonText& patch) { return t.PatchTodo(id, patch.text); }),
        Method("PatchTodoIfCurrent",
               [&t](std::string_view id, const JsonText& patch, std::string_view token) {
                   // Only the patch is unwrapped. The token goes through as given, and
                   // PatchTodoIfCurrent decides whether it still matches the task.
                   return t.PatchTodoIfCurrent(id, patch.text, token);
               }),
        Method("SetTodoStatus", t, &Tasks::SetTodoStatus),
        Method("MarkDone", t, &Tasks::MarkDone),
        Method("UpdateTodo", t, &Tasks::UpdateTodo),
        Method("DeleteTodo", t, &Tasks::DeleteTodo),
    });
}

void BindProjects(BoundService& s, Projects& p) {
    // UpdateProject needs a lambda for its JSON patch; the rest take plain arguments.
    Add(s, {
        Method("GetProjects", p, &Projects::GetProjects),
        Method("CreateProject", p, &Projects::CreateProject),
        Method("UpdateProject",
               [&p](std::string_view uuid, const JsonText& patch) { return p.UpdateProject(uuid, patch.text); }),
        Method("SetProjectState", p, &Projects::SetProjectState),
        Method("GetProjectSnapshot", p, &Projects::GetProjectSnapshot),
    });
}

void BindPages(BoundService& s, Pages& p) {
    Add(s, {
        Method("GetLiteInboxTasks", p, &Pages::GetLiteInboxTasks),
        Method("GetActiveTodos", p, &Pages::GetActiveTodos),
        // The page is the list's largest answer: written as text, row by row.
        WithText(Method("GetActiveTodoPage", p, &Pages::GetActiveTodoPage),
                 [&p](const std::optional<ActiveTodoCursor>& cursor) -> Result<std::string> {
                     // The same query as the plain form above, differing only in how the page is
                     // written out. The two must stay in step, since a caller uses the text form
                     // when a method has one.
                     auto page = p.GetActiveTodoPage(cursor);
                     // Returns the error to the caller before the page is touched; page may only
                     // be dereferenced after this.
                     KYV_TRY(page);
                     return page->ToJsonText();
                 }),
        Method("GetCompletedTodoPage", p, &Pages::GetCompletedTodoPage),
        Method("GetArchivedTodoPage", p, &Pages::GetArchivedTodoPage),
    });
}

void BindMoves(BoundService& s, Moves& m) {
    // MoveTodos returns the token that UndoTodoMove takes, so the two belong together on the
    // page's side.
    Add(s, {
        Method("MoveTodos", [&m](const JsonText& req) { return m.MoveTodos(req.text); }),
        Method("UndoTodoMove", m, &Moves::UndoTodoMove),
    });
}

void BindSubtasks(BoundService& s, Subtasks& st) {
    // GetTaskChildContext supplies the snapshot that CompleteParentAfterSubtasks expects back as
    // its second argument.
    Add(s, {
        Method("GetTaskChildContext", st, &Subtasks::GetTaskChildContext),
        Method("SetSubtaskState", st, &Subtasks::SetSubtaskState),
        Method("CompleteParentAfterSubtasks", st, &Subtasks::CompleteParentAfterSubtasks),
    });
}

void BindArchive(BoundService& s, Archive& ar) {
    using TaskIDs = Named<std::vector<uint64_t>, "a list of task ids">;
    // The two calls that take a request as JSON text unwrap it here, while the scope calls are
    // bound directly and get a scope already read from the argument. TaskIDs ties a readable
    // description to the id list, and its value member is the plain vector that the area expects.
    Add(s, {
        Method("ArchiveTodos", [&ar](const JsonText& req) { return ar.ArchiveTodos(req.text); }),
        Method("ArchiveCompletedTodoScope", ar, &Archive::ArchiveCompletedTodoScope),
        Method("GetArchivedTodos", ar, &Archive::GetArchivedTodos),
        Method("RestoreArchivedTodos", [&ar](const TaskIDs& ids) { return ar.RestoreArchivedTodos(ids.value); }),
        Method("PrepareArchivedTodoDeletion", ar, &Archive::PrepareArchivedTodoDeletion),
        Method("DeleteArchivedTodos", [&ar](const JsonText& req) { return ar.DeleteArchivedTodos(req.text); }),
    });
}

void BindImages(BoundService& s, Images& im) {
    // Bound directly, with no lambda in between that would have to take the large image argument
    // and pass it on.
    Add(s, {
        Method("SaveTodoImage", im, &Images::SaveTodoImage),  // up to 14 MiB, read where the call holds it
        Method("RemoveTodoImage", im, &Images::RemoveTodoImage),
        Method("RemoveImage", im, &Images::RemoveImage),
    });
}

void BindMaterials(BoundService& s, Materials& m) {
    Add(s, {
        Method("GetMaterialTargets", m, &Materials::GetMaterialTargets),
        Method("GetMaterialTask", m, &Materials::GetMaterialTask),
        Method("AppendTaskMaterial", m, &Materials::AppendTaskMaterial),
    });
}

void BindFocus(BoundService& s, Focus& f) {
    // Focus has a member function of its own for the text form, so WithText can take it directly,
    // where the active page needs a lambda. ReorderDailyFocus passes the day as it is and the new
    // order as JSON text.
    Add(s, {
        // Every task of today in one answer: written as text, row by row.
        WithText(Method("GetDailyBriefContext", f, &Focus::GetDailyBriefContext), f, &Focus::GetDailyBriefContextText),
        Method("UpdateDailyBriefTask", f, &Focus::UpdateDailyBriefTask),
        Method("GetDailyFocusTasks", f, &Focus::GetDailyFocusTasks),
        Method("ReorderDailyFocus", [&f](std::string_view day, const JsonText& list) { return f.ReorderDailyFocus(day, list.text); }),
    });
}

void BindReminders(BoundService& s, Reminders& r) {
    Add(s, {
        Method("GetReminderPreferences", r, &Reminders::GetReminderPreferences),
        Method("SetReminderPreferences", r, &Reminders::SetReminderPreferences),
        Method("GetDueTaskReminders", r, &Reminders::GetDueTaskReminders),
        Method("UpdateDueTaskReminder", r, &Reminders::UpdateDueTaskReminder),
        Method("GetReminderTask", r, &Reminders::GetReminderTask),
    });
}

}  // namespace

// The service is returned by value, but its methods work on the areas inside c, so c must outlive
// each copy of it. An area left out here compiles, yet its methods are missing from the service.
BoundService ControllerService(Controller& c) {
    BoundService s;
    s.qualified_type = std::string(kControllerQualifiedType);
    BindTasks(s, c.tasks);
    BindProjects(s, c.projects);
    BindPages(s, c.pages);
    BindMoves(s, c.moves);
    BindSubtasks(s, c.subtasks);
    BindArchive(s, c.archive);
    BindImages(s, c.images);
    BindMaterials(s, c.materials);
    BindFocus(s, c.focus);
    BindReminders(s, c.reminders);
    // Each area to come adds its Bind function above and its call here.
    return s;
}

}  // namespace kyv::todo::controller
