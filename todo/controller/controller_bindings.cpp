#include "todo/controller/controller_bindings.h"

namespace kyv::todo::controller {
namespace {

using platform::desktop::Args;

template <class T>
Result<Json> ToJsonResult(const Result<T>& r) {
    if (!r) return fail(r.error());
    return r->ToJson();
}

template <class T>
Result<Json> ToJsonList(const Result<std::vector<T>>& r) {
    if (!r) return fail(r.error());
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

#define KYV_ARG(var, expr)                 \
    auto var = (expr);                     \
    if (!var) return fail(var.error());

}  // namespace

platform::desktop::BoundService ControllerService(Controller& c) {
    platform::desktop::BoundService s;
    s.qualified_type = std::string(kControllerQualifiedType);
    auto add = [&](std::string name, platform::desktop::MethodFn fn) { s.methods.push_back({std::move(name), std::move(fn)}); };

    add("GetTodos", [&c](const Args&) { return ToJsonList(c.GetTodos()); });
    add("GetTodayTodos", [&c](const Args&) { return ToJsonList(c.GetTodayTodos()); });
    add("AddTodo", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(draft, JsonText(a, 0));
        return ToJsonResult(c.AddTodo(*draft));
    });
    add("PatchTodo", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(id, a.String(0));
        KYV_ARG(patch, JsonText(a, 1));
        return ToJsonResult(c.PatchTodo(*id, *patch));
    });
    add("PatchTodoIfCurrent", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(id, a.String(0));
        KYV_ARG(patch, JsonText(a, 1));
        KYV_ARG(token, a.String(2));
        return ToJsonResult(c.PatchTodoIfCurrent(*id, *patch, *token));
    });
    add("SetTodoStatus", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(id, a.String(0));
        KYV_ARG(status, a.String(1));
        return ToJsonResult(c.SetTodoStatus(*id, *status));
    });
    add("MarkDone", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(id, a.String(0));
        return ToJsonResult(c.MarkDone(*id));
    });
    add("UpdateTodo", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(id, a.String(0));
        KYV_ARG(content, a.String(1));
        return ToJsonResult(c.UpdateTodo(*id, *content));
    });
    add("DeleteTodo", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(id, a.String(0));
        if (auto st = c.DeleteTodo(*id); !st) return fail(st.error());
        return Json(nullptr);
    });
    add("GetProjects", [&c](const Args&) { return ToJsonList(c.GetProjects()); });
    add("CreateProject", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(name, a.String(0));
        KYV_ARG(goal, a.String(1));
        return ToJsonResult(c.CreateProject(*name, *goal));
    });
    add("UpdateProject", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(uuid, a.String(0));
        KYV_ARG(patch, JsonText(a, 1));
        return ToJsonResult(c.UpdateProject(*uuid, *patch));
    });
    add("SetProjectState", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(uuid, a.String(0));
        KYV_ARG(state, a.String(1));
        return ToJsonResult(c.SetProjectState(*uuid, *state));
    });
    add("GetProjectSnapshot", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(uuid, a.String(0));
        return ToJsonResult(c.GetProjectSnapshot(*uuid));
    });
    add("GetLiteInboxTasks", [&c](const Args&) { return ToJsonList(c.GetLiteInboxTasks()); });
    add("GetActiveTodos", [&c](const Args&) { return ToJsonList(c.GetActiveTodos()); });
    add("GetActiveTodoPage", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(v, ObjectArg(a, 0));
        std::optional<ActiveTodoCursor> cursor;
        if (!v->is_null()) {
            KYV_ARG(parsed, ActiveTodoCursor::FromJson(*v));
            cursor = std::move(*parsed);
        }
        return ToJsonResult(c.GetActiveTodoPage(cursor));
    });
    add("GetCompletedTodoPage", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(v, ObjectArg(a, 0));
        KYV_ARG(req, TodoPageRequest::FromJson(*v));
        return ToJsonResult(c.GetCompletedTodoPage(*req));
    });
    add("GetArchivedTodoPage", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(v, ObjectArg(a, 0));
        KYV_ARG(req, TodoPageRequest::FromJson(*v));
        return ToJsonResult(c.GetArchivedTodoPage(*req));
    });
    add("MoveTodos", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(req, JsonText(a, 0));
        return ToJsonResult(c.MoveTodos(*req));
    });
    add("UndoTodoMove", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(token, a.String(0));
        return ToJsonList(c.UndoTodoMove(*token));
    });
    add("GetTaskChildContext", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(uuid, a.String(0));
        return ToJsonResult(c.GetTaskChildContext(*uuid));
    });
    add("SetSubtaskState", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(uuid, a.String(0));
        KYV_ARG(revision, a.String(1));
        KYV_ARG(status, a.String(2));
        return ToJsonResult(c.SetSubtaskState(*uuid, *revision, *status));
    });
    add("CompleteParentAfterSubtasks", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(uuid, a.String(0));
        KYV_ARG(snapshot, a.String(1));
        return ToJsonResult(c.CompleteParentAfterSubtasks(*uuid, *snapshot));
    });
    add("ArchiveTodos", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(req, JsonText(a, 0));
        return ToJsonResult(c.ArchiveTodos(*req));
    });
    add("ArchiveCompletedTodoScope", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(v, ObjectArg(a, 0));
        KYV_ARG(scope, TodoListScope::FromJson(*v));
        return ToJsonResult(c.ArchiveCompletedTodoScope(*scope));
    });
    add("GetArchivedTodos", [&c](const Args&) { return ToJsonList(c.GetArchivedTodos()); });
    add("RestoreArchivedTodos", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(v, ObjectArg(a, 0));
        std::vector<uint64_t> ids;
        if (!v->is_null()) {
            if (!v->is_array()) return fail("argument 0: expected array");
            for (const Json& e : *v) {
                if (!e.is_number_unsigned() && !(e.is_number_integer() && e.get<int64_t>() >= 0))
                    return fail("argument 0: expected array of task ids");
                ids.push_back(e.get<uint64_t>());
            }
        }
        return ToJsonResult(c.RestoreArchivedTodos(ids));
    });
    add("PrepareArchivedTodoDeletion", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(v, ObjectArg(a, 0));
        KYV_ARG(scope, ArchiveDeleteScope::FromJson(*v));
        return ToJsonList(c.PrepareArchivedTodoDeletion(*scope));
    });
    add("DeleteArchivedTodos", [&c](const Args& a) -> Result<Json> {
        KYV_ARG(req, JsonText(a, 0));
        return ToJsonResult(c.DeleteArchivedTodos(*req));
    });
    return s;
}

}  // namespace kyv::todo::controller
