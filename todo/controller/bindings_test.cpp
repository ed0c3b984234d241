#include <gtest/gtest.h>

#include <set>

#include "todo/controller/controller_bindings.h"
#include "todo/controller/test_support.h"

namespace kyv::controller {
namespace {

using testing::ControllerTest;

Result<Json> Call(const desktop::BoundService& s, std::string_view method, const Json& args) {
    for (const auto& m : s.methods)
        if (m.name == method) return m.fn(desktop::Args(args));
    return fail("no such method");
}

TEST_F(ControllerTest, BoundServiceCallsTheController) {
    auto s = ControllerService(*c_);
    EXPECT_EQ(s.qualified_type, "taskdeck/controller.Controller");
    std::set<std::string> names;
    for (const auto& m : s.methods) names.insert(m.name);
    for (const char* m : {"GetTodos", "GetTodayTodos", "AddTodo", "PatchTodo", "PatchTodoIfCurrent", "SetTodoStatus",
                          "MarkDone", "UpdateTodo", "DeleteTodo", "GetProjects", "CreateProject", "UpdateProject",
                          "SetProjectState", "GetProjectSnapshot"})
        EXPECT_TRUE(names.contains(m)) << m;

    auto added = Call(s, "AddTodo", Json::array({R"({"content":"from the page"})"}));
    ASSERT_TRUE(added) << added.error().message;
    std::string id = std::to_string((*added)["id"].get<uint64_t>());
    auto patched = Call(s, "PatchTodoIfCurrent", Json::array({id, R"({"priority":2})", (*added)["updatedAt"]}));
    ASSERT_TRUE(patched) << patched.error().message;
    EXPECT_EQ((*patched)["priority"], 2);
    auto stale = Call(s, "PatchTodoIfCurrent", Json::array({id, R"({"priority":1})", (*added)["updatedAt"]}));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "task changed; generate a new preview");
    auto wrong_type = Call(s, "MarkDone", Json::array({5}));
    ASSERT_FALSE(wrong_type);
    EXPECT_EQ(wrong_type.error().message, "argument 0: expected string");
    auto list = Call(s, "GetTodos", Json::array());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);

    auto project = Call(s, "CreateProject", Json::array({"P", "goal"}));
    ASSERT_TRUE(project);
    auto renamed = Call(s, "UpdateProject", Json::array({(*project)["uuid"], Json{{"name", "Q"}, {"goal", ""}}}));
    ASSERT_TRUE(renamed) << renamed.error().message;
    EXPECT_EQ((*renamed)["name"], "Q");
    auto snap = Call(s, "GetProjectSnapshot", Json::array({(*project)["uuid"]}));
    ASSERT_TRUE(snap);
    EXPECT_EQ((*snap)["tasks"], Json::array());
    auto deleted = Call(s, "DeleteTodo", Json::array({id}));
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted->is_null());
}

}  // namespace
}  // namespace kyv::controller
