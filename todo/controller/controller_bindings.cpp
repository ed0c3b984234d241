#include "todo/controller/controller_bindings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kyv::todo::controller {
namespace {

using platform::desktop::Args;
using platform::desktop::BoundService;

using platform::desktop::Answer;

// A JSON-text argument; the page may also pass the object itself.
Result<std::string> JsonText(const Args& a, std::size_t i) {
    const Json& v = a.raw(i);
    if (v.is_object() || v.is_array()) return json::Write(v);
    return a.String(i);
}

// An object argument; the page may also pass it as JSON text.
Result<Json> ObjectArg(const Args& a, std::size_t i) {
    const Json& v = a.raw(i);
    if (v.is_string()) return json::Parse(v.get_ref<const std::string&>());
    return v;
}

void Add(BoundService& s, std::string name, platform::desktop::MethodFn fn) {
    s.methods.push_back({std::move(name), std::move(fn)});
}

// ---- one function per area ----

void BindTasks(BoundService& s, Tasks& t) {
    Add(s, "GetTodos", [&t](const Args&) { return Answer(t.GetTodos()); });
    Add(s, "GetTodayTodos", [&t](const Args&) { return Answer(t.GetTodayTodos()); });
    Add(s, "AddTodo", [&t](const Args& a) -> Result<Json> {
        auto draft = JsonText(a, 0);
        KYV_TRY(draft);
        return Answer(t.AddTodo(*draft));
    });
    Add(s, "PatchTodo", [&t](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        auto patch = JsonText(a, 1);
        KYV_TRY(patch);
        return Answer(t.PatchTodo(*id, *patch));
    });
    Add(s, "PatchTodoIfCurrent", [&t](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        auto patch = JsonText(a, 1);
        KYV_TRY(patch);
        auto token = a.String(2);
        KYV_TRY(token);
        return Answer(t.PatchTodoIfCurrent(*id, *patch, *token));
    });
    Add(s, "SetTodoStatus", [&t](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        auto status = a.String(1);
        KYV_TRY(status);
        return Answer(t.SetTodoStatus(*id, *status));
    });
    Add(s, "MarkDone", [&t](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        return Answer(t.MarkDone(*id));
    });
    Add(s, "UpdateTodo", [&t](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        auto content = a.String(1);
        KYV_TRY(content);
        return Answer(t.UpdateTodo(*id, *content));
    });
    Add(s, "DeleteTodo", [&t](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        return Answer(t.DeleteTodo(*id));
    });
}

void BindProjects(BoundService& s, Projects& p) {
    Add(s, "GetProjects", [&p](const Args&) { return Answer(p.GetProjects()); });
    Add(s, "CreateProject", [&p](const Args& a) -> Result<Json> {
        auto name = a.String(0);
        KYV_TRY(name);
        auto goal = a.String(1);
        KYV_TRY(goal);
        return Answer(p.CreateProject(*name, *goal));
    });
    Add(s, "UpdateProject", [&p](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        auto patch = JsonText(a, 1);
        KYV_TRY(patch);
        return Answer(p.UpdateProject(*uuid, *patch));
    });
    Add(s, "SetProjectState", [&p](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        auto state = a.String(1);
        KYV_TRY(state);
        return Answer(p.SetProjectState(*uuid, *state));
    });
    Add(s, "GetProjectSnapshot", [&p](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        return Answer(p.GetProjectSnapshot(*uuid));
    });
}

void BindPages(BoundService& s, Pages& p) {
    Add(s, "GetLiteInboxTasks", [&p](const Args&) { return Answer(p.GetLiteInboxTasks()); });
    Add(s, "GetActiveTodos", [&p](const Args&) { return Answer(p.GetActiveTodos()); });
    auto active_page = [&p](const Args& a) -> Result<ActiveTodoPage> {
        auto v = ObjectArg(a, 0);
        KYV_TRY(v);
        std::optional<ActiveTodoCursor> cursor;
        if (!v->is_null()) {
            auto parsed = ActiveTodoCursor::FromJson(*v);
            KYV_TRY(parsed);
            cursor = std::move(*parsed);
        }
        return p.GetActiveTodoPage(cursor);
    };
    // The page is the list's largest answer: written as text, row by row.
    s.methods.push_back({"GetActiveTodoPage",
                         [active_page](const Args& a) { return Answer(active_page(a)); },
                         [active_page](const Args& a) -> Result<std::string> {
                             auto page = active_page(a);
                             KYV_TRY(page);
                             return page->ToJsonText();
                         }});
    Add(s, "GetCompletedTodoPage", [&p](const Args& a) -> Result<Json> {
        auto v = ObjectArg(a, 0);
        KYV_TRY(v);
        auto req = TodoPageRequest::FromJson(*v);
        KYV_TRY(req);
        return Answer(p.GetCompletedTodoPage(*req));
    });
    Add(s, "GetArchivedTodoPage", [&p](const Args& a) -> Result<Json> {
        auto v = ObjectArg(a, 0);
        KYV_TRY(v);
        auto req = TodoPageRequest::FromJson(*v);
        KYV_TRY(req);
        return Answer(p.GetArchivedTodoPage(*req));
    });
}

void BindMoves(BoundService& s, Moves& m) {
    Add(s, "MoveTodos", [&m](const Args& a) -> Result<Json> {
        auto req = JsonText(a, 0);
        KYV_TRY(req);
        return Answer(m.MoveTodos(*req));
    });
    Add(s, "UndoTodoMove", [&m](const Args& a) -> Result<Json> {
        auto token = a.String(0);
        KYV_TRY(token);
        return Answer(m.UndoTodoMove(*token));
    });
}

void BindSubtasks(BoundService& s, Subtasks& st) {
    Add(s, "GetTaskChildContext", [&st](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        return Answer(st.GetTaskChildContext(*uuid));
    });
    Add(s, "SetSubtaskState", [&st](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        auto revision = a.String(1);
        KYV_TRY(revision);
        auto status = a.String(2);
        KYV_TRY(status);
        return Answer(st.SetSubtaskState(*uuid, *revision, *status));
    });
    Add(s, "CompleteParentAfterSubtasks", [&st](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        auto snapshot = a.String(1);
        KYV_TRY(snapshot);
        return Answer(st.CompleteParentAfterSubtasks(*uuid, *snapshot));
    });
}

void BindArchive(BoundService& s, Archive& ar) {
    Add(s, "ArchiveTodos", [&ar](const Args& a) -> Result<Json> {
        auto req = JsonText(a, 0);
        KYV_TRY(req);
        return Answer(ar.ArchiveTodos(*req));
    });
    Add(s, "ArchiveCompletedTodoScope", [&ar](const Args& a) -> Result<Json> {
        auto v = ObjectArg(a, 0);
        KYV_TRY(v);
        auto scope = TodoListScope::FromJson(*v);
        KYV_TRY(scope);
        return Answer(ar.ArchiveCompletedTodoScope(*scope));
    });
    Add(s, "GetArchivedTodos", [&ar](const Args&) { return Answer(ar.GetArchivedTodos()); });
    Add(s, "RestoreArchivedTodos", [&ar](const Args& a) -> Result<Json> {
        auto v = ObjectArg(a, 0);
        KYV_TRY(v);
        std::vector<uint64_t> ids;
        if (!v->is_null()) {
            if (!v->is_array()) return fail("argument 0: expected array");
            for (const Json& e : *v) {
                if (!e.is_number_unsigned() && !(e.is_number_integer() && e.get<int64_t>() >= 0))
                    return fail("argument 0: expected array of task ids");
                ids.push_back(e.get<uint64_t>());
            }
        }
        return Answer(ar.RestoreArchivedTodos(ids));
    });
    Add(s, "PrepareArchivedTodoDeletion", [&ar](const Args& a) -> Result<Json> {
        auto v = ObjectArg(a, 0);
        KYV_TRY(v);
        auto scope = ArchiveDeleteScope::FromJson(*v);
        KYV_TRY(scope);
        return Answer(ar.PrepareArchivedTodoDeletion(*scope));
    });
    Add(s, "DeleteArchivedTodos", [&ar](const Args& a) -> Result<Json> {
        auto req = JsonText(a, 0);
        KYV_TRY(req);
        return Answer(ar.DeleteArchivedTodos(*req));
    });
}

void BindImages(BoundService& s, Images& im) {
    Add(s, "SaveTodoImage", [&im](const Args& a) -> Result<Json> {
        auto payload = a.StringView(0);  // up to 14 MiB
        KYV_TRY(payload);
        return Answer(im.SaveTodoImage(*payload));
    });
    Add(s, "RemoveTodoImage", [&im](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        auto name = a.String(1);
        KYV_TRY(name);
        return Answer(im.RemoveTodoImage(*id, *name));
    });
    Add(s, "RemoveImage", [&im](const Args& a) -> Result<Json> {
        auto name = a.String(0);
        KYV_TRY(name);
        return Answer(im.RemoveImage(*name));
    });
}

void BindMaterials(BoundService& s, Materials& m) {
    Add(s, "GetMaterialTargets", [&m](const Args&) { return Answer(m.GetMaterialTargets()); });
    Add(s, "GetMaterialTask", [&m](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        return Answer(m.GetMaterialTask(*uuid));
    });
    Add(s, "AppendTaskMaterial", [&m](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        auto revision = a.String(1);
        KYV_TRY(revision);
        auto v = ObjectArg(a, 2);
        KYV_TRY(v);
        auto input = MaterialInput::FromJson(*v);
        KYV_TRY(input);
        return Answer(m.AppendTaskMaterial(*uuid, *revision, *input));
    });
}

void BindFocus(BoundService& s, Focus& f) {
    // Every task of today in one answer: written as text, row by row.
    s.methods.push_back({"GetDailyBriefContext",
                         [&f](const Args& a) -> Result<Json> {
                             auto day = a.String(0);
                             KYV_TRY(day);
                             return Answer(f.GetDailyBriefContext(*day));
                         },
                         [&f](const Args& a) -> Result<std::string> {
                             auto day = a.String(0);
                             KYV_TRY(day);
                             return f.GetDailyBriefContextText(*day);
                         }});
    Add(s, "UpdateDailyBriefTask", [&f](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        auto revision = a.String(1);
        KYV_TRY(revision);
        auto day = a.String(2);
        KYV_TRY(day);
        auto action = a.String(3);
        KYV_TRY(action);
        return Answer(f.UpdateDailyBriefTask(*uuid, *revision, *day, *action));
    });
    Add(s, "GetDailyFocusTasks", [&f](const Args& a) -> Result<Json> {
        auto day = a.String(0);
        KYV_TRY(day);
        return Answer(f.GetDailyFocusTasks(*day));
    });
    Add(s, "ReorderDailyFocus", [&f](const Args& a) -> Result<Json> {
        auto day = a.String(0);
        KYV_TRY(day);
        auto list = JsonText(a, 1);
        KYV_TRY(list);
        return Answer(f.ReorderDailyFocus(*day, *list));
    });
}

void BindReminders(BoundService& s, Reminders& r) {
    Add(s, "GetReminderPreferences", [&r](const Args&) { return Answer(r.GetReminderPreferences()); });
    Add(s, "SetReminderPreferences", [&r](const Args& a) -> Result<Json> {
        auto v = ObjectArg(a, 0);
        KYV_TRY(v);
        auto p = ReminderPreference::FromJson(*v);
        KYV_TRY(p);
        return Answer(r.SetReminderPreferences(*p));
    });
    Add(s, "GetDueTaskReminders", [&r](const Args&) { return Answer(r.GetDueTaskReminders()); });
    Add(s, "UpdateDueTaskReminder", [&r](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        auto revision = a.String(1);
        KYV_TRY(revision);
        auto action = a.String(2);
        KYV_TRY(action);
        return Answer(r.UpdateDueTaskReminder(*id, *revision, *action));
    });
    Add(s, "GetReminderTask", [&r](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        return Answer(r.GetReminderTask(*uuid));
    });
}

}  // namespace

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
