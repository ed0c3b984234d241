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

template <class T>
Result<Json> ToJsonResult(const Result<T>& r) {
    KYV_TRY(r);
    return r->ToJson();
}

template <class T>
Result<Json> ToJsonList(const Result<std::vector<T>>& r) {
    KYV_TRY(r);
    Json a = Json::array();
    for (const auto& x : *r) a.push_back(x.ToJson());
    return a;
}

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
    Add(s, "GetTodos", [&t](const Args&) { return ToJsonList(t.GetTodos()); });
    Add(s, "GetTodayTodos", [&t](const Args&) { return ToJsonList(t.GetTodayTodos()); });
    Add(s, "AddTodo", [&t](const Args& a) -> Result<Json> {
        auto draft = JsonText(a, 0);
        KYV_TRY(draft);
        return ToJsonResult(t.AddTodo(*draft));
    });
    Add(s, "PatchTodo", [&t](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        auto patch = JsonText(a, 1);
        KYV_TRY(patch);
        return ToJsonResult(t.PatchTodo(*id, *patch));
    });
    Add(s, "PatchTodoIfCurrent", [&t](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        auto patch = JsonText(a, 1);
        KYV_TRY(patch);
        auto token = a.String(2);
        KYV_TRY(token);
        return ToJsonResult(t.PatchTodoIfCurrent(*id, *patch, *token));
    });
    Add(s, "SetTodoStatus", [&t](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        auto status = a.String(1);
        KYV_TRY(status);
        return ToJsonResult(t.SetTodoStatus(*id, *status));
    });
    Add(s, "MarkDone", [&t](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        return ToJsonResult(t.MarkDone(*id));
    });
    Add(s, "UpdateTodo", [&t](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        auto content = a.String(1);
        KYV_TRY(content);
        return ToJsonResult(t.UpdateTodo(*id, *content));
    });
    Add(s, "DeleteTodo", [&t](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        KYV_TRY(t.DeleteTodo(*id));
        return Json(nullptr);
    });
}

void BindProjects(BoundService& s, Projects& p) {
    Add(s, "GetProjects", [&p](const Args&) { return ToJsonList(p.GetProjects()); });
    Add(s, "CreateProject", [&p](const Args& a) -> Result<Json> {
        auto name = a.String(0);
        KYV_TRY(name);
        auto goal = a.String(1);
        KYV_TRY(goal);
        return ToJsonResult(p.CreateProject(*name, *goal));
    });
    Add(s, "UpdateProject", [&p](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        auto patch = JsonText(a, 1);
        KYV_TRY(patch);
        return ToJsonResult(p.UpdateProject(*uuid, *patch));
    });
    Add(s, "SetProjectState", [&p](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        auto state = a.String(1);
        KYV_TRY(state);
        return ToJsonResult(p.SetProjectState(*uuid, *state));
    });
    Add(s, "GetProjectSnapshot", [&p](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        return ToJsonResult(p.GetProjectSnapshot(*uuid));
    });
}

void BindPages(BoundService& s, Pages& p) {
    Add(s, "GetLiteInboxTasks", [&p](const Args&) { return ToJsonList(p.GetLiteInboxTasks()); });
    Add(s, "GetActiveTodos", [&p](const Args&) { return ToJsonList(p.GetActiveTodos()); });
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
                         [active_page](const Args& a) { return ToJsonResult(active_page(a)); },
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
        return ToJsonResult(p.GetCompletedTodoPage(*req));
    });
    Add(s, "GetArchivedTodoPage", [&p](const Args& a) -> Result<Json> {
        auto v = ObjectArg(a, 0);
        KYV_TRY(v);
        auto req = TodoPageRequest::FromJson(*v);
        KYV_TRY(req);
        return ToJsonResult(p.GetArchivedTodoPage(*req));
    });
}

void BindMoves(BoundService& s, Moves& m) {
    Add(s, "MoveTodos", [&m](const Args& a) -> Result<Json> {
        auto req = JsonText(a, 0);
        KYV_TRY(req);
        return ToJsonResult(m.MoveTodos(*req));
    });
    Add(s, "UndoTodoMove", [&m](const Args& a) -> Result<Json> {
        auto token = a.String(0);
        KYV_TRY(token);
        return ToJsonList(m.UndoTodoMove(*token));
    });
}

void BindSubtasks(BoundService& s, Subtasks& st) {
    Add(s, "GetTaskChildContext", [&st](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        return ToJsonResult(st.GetTaskChildContext(*uuid));
    });
    Add(s, "SetSubtaskState", [&st](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        auto revision = a.String(1);
        KYV_TRY(revision);
        auto status = a.String(2);
        KYV_TRY(status);
        return ToJsonResult(st.SetSubtaskState(*uuid, *revision, *status));
    });
    Add(s, "CompleteParentAfterSubtasks", [&st](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        auto snapshot = a.String(1);
        KYV_TRY(snapshot);
        return ToJsonResult(st.CompleteParentAfterSubtasks(*uuid, *snapshot));
    });
}

void BindArchive(BoundService& s, Archive& ar) {
    Add(s, "ArchiveTodos", [&ar](const Args& a) -> Result<Json> {
        auto req = JsonText(a, 0);
        KYV_TRY(req);
        return ToJsonResult(ar.ArchiveTodos(*req));
    });
    Add(s, "ArchiveCompletedTodoScope", [&ar](const Args& a) -> Result<Json> {
        auto v = ObjectArg(a, 0);
        KYV_TRY(v);
        auto scope = TodoListScope::FromJson(*v);
        KYV_TRY(scope);
        return ToJsonResult(ar.ArchiveCompletedTodoScope(*scope));
    });
    Add(s, "GetArchivedTodos", [&ar](const Args&) { return ToJsonList(ar.GetArchivedTodos()); });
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
        return ToJsonResult(ar.RestoreArchivedTodos(ids));
    });
    Add(s, "PrepareArchivedTodoDeletion", [&ar](const Args& a) -> Result<Json> {
        auto v = ObjectArg(a, 0);
        KYV_TRY(v);
        auto scope = ArchiveDeleteScope::FromJson(*v);
        KYV_TRY(scope);
        return ToJsonList(ar.PrepareArchivedTodoDeletion(*scope));
    });
    Add(s, "DeleteArchivedTodos", [&ar](const Args& a) -> Result<Json> {
        auto req = JsonText(a, 0);
        KYV_TRY(req);
        return ToJsonResult(ar.DeleteArchivedTodos(*req));
    });
}

void BindImages(BoundService& s, Images& im) {
    Add(s, "SaveTodoImage", [&im](const Args& a) -> Result<Json> {
        auto payload = a.String(0);
        KYV_TRY(payload);
        auto name = im.SaveTodoImage(*payload);
        KYV_TRY(name);
        return Json(*name);
    });
    Add(s, "RemoveTodoImage", [&im](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        auto name = a.String(1);
        KYV_TRY(name);
        return ToJsonResult(im.RemoveTodoImage(*id, *name));
    });
    Add(s, "RemoveImage", [&im](const Args& a) -> Result<Json> {
        auto name = a.String(0);
        KYV_TRY(name);
        KYV_TRY(im.RemoveImage(*name));
        return Json(nullptr);
    });
}

void BindMaterials(BoundService& s, Materials& m) {
    Add(s, "GetMaterialTargets", [&m](const Args&) { return ToJsonList(m.GetMaterialTargets()); });
    Add(s, "GetMaterialTask", [&m](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        return ToJsonResult(m.GetMaterialTask(*uuid));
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
        return ToJsonResult(m.AppendTaskMaterial(*uuid, *revision, *input));
    });
}

void BindFocus(BoundService& s, Focus& f) {
    // Every task of today in one answer: written as text, row by row.
    s.methods.push_back({"GetDailyBriefContext",
                         [&f](const Args& a) -> Result<Json> {
                             auto day = a.String(0);
                             KYV_TRY(day);
                             return ToJsonResult(f.GetDailyBriefContext(*day));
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
        return ToJsonResult(f.UpdateDailyBriefTask(*uuid, *revision, *day, *action));
    });
    Add(s, "GetDailyFocusTasks", [&f](const Args& a) -> Result<Json> {
        auto day = a.String(0);
        KYV_TRY(day);
        return ToJsonList(f.GetDailyFocusTasks(*day));
    });
    Add(s, "ReorderDailyFocus", [&f](const Args& a) -> Result<Json> {
        auto day = a.String(0);
        KYV_TRY(day);
        auto list = JsonText(a, 1);
        KYV_TRY(list);
        return ToJsonList(f.ReorderDailyFocus(*day, *list));
    });
}

void BindReminders(BoundService& s, Reminders& r) {
    Add(s, "GetReminderPreferences", [&r](const Args&) { return ToJsonResult(r.GetReminderPreferences()); });
    Add(s, "SetReminderPreferences", [&r](const Args& a) -> Result<Json> {
        auto v = ObjectArg(a, 0);
        KYV_TRY(v);
        auto p = ReminderPreference::FromJson(*v);
        KYV_TRY(p);
        KYV_TRY(r.SetReminderPreferences(*p));
        return Json(nullptr);
    });
    Add(s, "GetDueTaskReminders", [&r](const Args&) { return ToJsonList(r.GetDueTaskReminders()); });
    Add(s, "UpdateDueTaskReminder", [&r](const Args& a) -> Result<Json> {
        auto id = a.String(0);
        KYV_TRY(id);
        auto revision = a.String(1);
        KYV_TRY(revision);
        auto action = a.String(2);
        KYV_TRY(action);
        return ToJsonResult(r.UpdateDueTaskReminder(*id, *revision, *action));
    });
    Add(s, "GetReminderTask", [&r](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        return ToJsonResult(r.GetReminderTask(*uuid));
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
