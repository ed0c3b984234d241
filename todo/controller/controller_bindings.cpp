#include "todo/controller/controller_bindings.h"

namespace kyv::controller {
namespace {

using desktop::Args;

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

#define KYV_ARG(var, expr)                 \
    auto var = (expr);                     \
    if (!var) return fail(var.error());

}  // namespace

desktop::BoundService ControllerService(Controller& c) {
    desktop::BoundService s;
    s.qualified_type = std::string(kControllerQualifiedType);
    auto add = [&](std::string name, desktop::MethodFn fn) { s.methods.push_back({std::move(name), std::move(fn)}); };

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
    return s;
}

}  // namespace kyv::controller
