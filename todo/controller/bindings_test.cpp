/*
 * Calls the controller through its bound service, by method name and with a JSON argument list, to
 * check names, argument reading and the shape of the answers. Call finds the method and returns
 * Json whichever form it answers in. The two tests are long sequences on one database: later calls
 * use ids, revisions, tokens and snapshots returned by earlier ones, so steps can't be reordered
 * freely.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "todo/controller/controller_bindings.h"
#include "todo/controller/testing/fixture.h"

namespace kyv::todo::controller {
namespace {

using testing::ControllerTest;

// Calls a method the way the bridge does: through its text form when it has one.
Result<Json> Call(const platform::desktop::BoundService& s, std::string_view method, const Json& args) {
    for (const auto& m : s.methods) {
        if (m.name != method) continue;
        // Without a text form the Json result is returned as it is. With one, the text is parsed
        // back, so malformed text from a method fails the test here.
        if (!m.text_fn) return m.fn(platform::desktop::Args(args));
        auto text = m.text_fn(platform::desktop::Args(args));
        KYV_TRY(text);
        return json::Parse(*text);
    }
    return fail("no such method");
}

TEST_F(ControllerTest, BoundServiceCallsTheController) {
    auto s = ControllerService(*c_);
    EXPECT_EQ(s.qualified_type, "taskdeck/controller.Controller");
    std::set<std::string> names;
    for (const auto& m : s.methods) names.insert(m.name);
    // Checks that these names are present but allows others, so adding a method does not break the
    // test; a missing one is printed by name.
    for (const char* m : {"GetTodos", "GetTodayTodos", "AddTodo", "PatchTodo", "PatchTodoIfCurrent", "SetTodoStatus",
                          "MarkDone", "UpdateTodo", "DeleteTodo", "GetProjects", "CreateProject", "UpdateProject",
                          "SetProjectState", "GetProjectSnapshot"})
        EXPECT_TRUE(names.contains(m)) << m;

    // The draft is sent as a string of JSON text inside the argument list, not as a nested object.
    auto added = Call(s, "AddTodo", Json::array({R"({"content":"from the page"})"}));
    ASSERT_TRUE(added) << added.error().message;
    std::string id = std::to_string((*added)["id"].get<uint64_t>());
    // Uses the revision that AddTodo returned. The patch changes that revision, so the same token
    // sent again below is refused as stale.
    auto patched = Call(s, "PatchTodoIfCurrent", Json::array({id, R"({"priority":2})", (*added)["updatedAt"]}));
    ASSERT_TRUE(patched) << patched.error().message;
    EXPECT_EQ((*patched)["priority"], 2);
    auto stale = Call(s, "PatchTodoIfCurrent", Json::array({id, R"({"priority":1})", (*added)["updatedAt"]}));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "task changed; generate a new preview");
    // MarkDone takes a string id. The number 5 is refused while the arguments are read, and
    // positions in the message count from 0.
    auto wrong_type = Call(s, "MarkDone", Json::array({5}));
    ASSERT_FALSE(wrong_type);
    EXPECT_EQ(wrong_type.error().message, "argument 0: expected string");
    auto list = Call(s, "GetTodos", Json::array());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);

    auto project = Call(s, "CreateProject", Json::array({"P", "goal"}));
    ASSERT_TRUE(project);
    // Here the patch is an object rather than text; a JsonText parameter takes either.
    auto renamed = Call(s, "UpdateProject", Json::array({(*project)["uuid"], Json{{"name", "Q"}, {"goal", ""}}}));
    ASSERT_TRUE(renamed) << renamed.error().message;
    EXPECT_EQ((*renamed)["name"], "Q");
    auto snap = Call(s, "GetProjectSnapshot", Json::array({(*project)["uuid"]}));
    ASSERT_TRUE(snap);
    // A project without tasks has to give an empty list, not null, so the page can loop over it
    // directly.
    EXPECT_EQ((*snap)["tasks"], Json::array());
    auto deleted = Call(s, "DeleteTodo", Json::array({id}));
    ASSERT_TRUE(deleted);
    // A call with nothing to return still succeeds, with null as its answer.
    EXPECT_TRUE(deleted->is_null());
}

TEST_F(ControllerTest, BoundListMoveArchiveAndSubtaskCalls) {
    auto s = ControllerService(*c_);
    std::set<std::string> names;
    for (const auto& m : s.methods) names.insert(m.name);
    for (const char* m : {"GetLiteInboxTasks", "GetActiveTodos", "GetActiveTodoPage", "GetCompletedTodoPage",
                          "GetArchivedTodoPage", "MoveTodos", "UndoTodoMove", "GetTaskChildContext", "SetSubtaskState",
                          "CompleteParentAfterSubtasks", "ArchiveTodos", "ArchiveCompletedTodoScope", "GetArchivedTodos",
                          "RestoreArchivedTodos", "PrepareArchivedTodoDeletion", "DeleteArchivedTodos"})
        EXPECT_TRUE(names.contains(m)) << m;

    auto parent = Add(R"({"content":"parent"})");
    // A null argument becomes an empty cursor, which asks for the first page. The single task fits
    // on it, so "next" is null.
    auto page = Call(s, "GetActiveTodoPage", Json::array({nullptr}));
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ((*page)["rows"].size(), 1u);
    EXPECT_TRUE((*page)["next"].is_null());
    auto family = Call(s, "GetTaskChildContext", Json::array({parent.UUID}));
    ASSERT_TRUE(family);
    // The snapshot is fresh, so the refusal comes from the family itself: the parent has no
    // subtasks that could be complete.
    auto none = Call(s, "CompleteParentAfterSubtasks", Json::array({parent.UUID, (*family)["snapshot"]}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "SUBTASKS_NOT_COMPLETE");
    // Leaves the task completed, which the completed page and the archive calls below depend on.
    auto done = Call(s, "SetSubtaskState", Json::array({parent.UUID, parent.UpdatedAt, "completed"}));
    ASSERT_TRUE(done) << done.error().message;

    // Takes the revision from the status change, since the one in parent dates from before it.
    Json item = Json{{"id", parent.ID}, {"updatedAt", (*done)["updatedAt"]}};
    auto moved = Call(s, "MoveTodos", Json::array({Json{{"items", {item}}, {"projectUuid", ""}}.dump()}));
    ASSERT_TRUE(moved) << moved.error().message;
    // The undo is tied to the move by the token MoveTodos returned.
    auto undone = Call(s, "UndoTodoMove", Json::array({(*moved)["token"]}));
    ASSERT_TRUE(undone) << undone.error().message;

    auto completed = Call(s, "GetCompletedTodoPage",
                          Json::array({Json{{"project", nullptr}, {"search", ""}, {"priority", nullptr},
                                            {"flat", false}, {"offset", 0}, {"targetId", 0}}}));
    ASSERT_TRUE(completed) << completed.error().message;
    EXPECT_EQ((*completed)["total"], 1);
    auto archived = Call(s, "ArchiveCompletedTodoScope", Json::array({Json{{"project", nullptr}}}));
    ASSERT_TRUE(archived) << archived.error().message;
    EXPECT_EQ((*archived)["count"], 1);
    auto shelf = Call(s, "GetArchivedTodoPage", Json::array({Json{{"project", nullptr}, {"search", ""}, {"offset", 0}}}));
    ASSERT_TRUE(shelf);
    EXPECT_EQ((*shelf)["total"], 1);
    // The outer array is the argument list and the inner one is the single argument, the list of
    // ids.
    auto restored = Call(s, "RestoreArchivedTodos", Json::array({Json::array({parent.ID})}));
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ((*restored)["ids"], Json::array({parent.ID}));
    // An id given as the string "1" is refused; ids have to be numbers.
    auto bad_ids = Call(s, "RestoreArchivedTodos", Json::array({Json::array({"1"})}));
    EXPECT_FALSE(bad_ids);

    // An empty object is a valid scope too. The restored task is archived again here so that the
    // deletion below has something to work on.
    ASSERT_TRUE(Call(s, "ArchiveCompletedTodoScope", Json::array({Json::object()})));
    auto preview = Call(s, "PrepareArchivedTodoDeletion", Json::array({Json{{"project", nullptr}, {"all", true}}}));
    ASSERT_TRUE(preview) << preview.error().message;
    ASSERT_EQ(preview->size(), 1u);
    // The preview goes back unchanged as the items to delete, in the same shape it was returned.
    auto deleted = Call(s, "DeleteArchivedTodos", Json::array({Json{{"items", *preview}}}));
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ((*deleted)["count"], 1);
    auto list = Call(s, "GetArchivedTodos", Json::array());
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, Json::array());
    // The offset is a string instead of a number, so the scope can't be read and the call fails.
    auto wrong = Call(s, "GetCompletedTodoPage", Json::array({Json{{"offset", "0"}}}));
    EXPECT_FALSE(wrong);
}

}  // namespace
}  // namespace kyv::todo::controller
