/*
 * Checks how DatabaseTodoSource claims, orders, projects and looks up local records, against a
 * database filled through the Controller. Two sources share that database and differ only in
 * scope, so each test can show who owns a row by listing for one account and then the other.
 * Listing is itself what claims rows, so the order of Listed calls, additions and direct SQL
 * updates decides each expected result. Raw SQL sets up states such as pending projects and soft
 * deletions.
 */
#include "todo/pro/sync/source.h"

#include <gtest/gtest.h>

#include "todo/controller/controller.h"
#include "todo/pro/sync/testing/database.h"

namespace kyv::todo::pro::sync {
namespace {

using testing::Database;

const std::string kAnn(64, 'a');
const std::string kBob(64, 'b');

// Tasks and projects written by the real Controller into a database the real init made.
struct Fixture {
    Database d;
    FakeClock clock{Time::Unix(1700000000, 0, 8 * 3600)};
    controller::Controller c{d.db, &clock};
    DatabaseTodoSource ann{db::BoundDB(d.db, Context::Background()), kAnn};
    DatabaseTodoSource bob{db::BoundDB(d.db, Context::Background()), kBob};

    Fixture() {
        // The ownership tables have to exist before either source lists, since listing writes
        // claims into them.
        auto st = MigrateOwnership(*d.db);
        EXPECT_TRUE(st) << st.error().message;
        clock.SetStep(std::chrono::seconds(1));
    }
    model::TodoResponse Add(std::string draft) {
        auto r = c.tasks.AddTodo(draft);
        EXPECT_TRUE(r) << r.error().message;
        // A failed add is reported above and yields an empty response, so the helper does not read
        // a value out of an error.
        return r.value_or(model::TodoResponse{});
    }
    // Soft deletion, as applying a remote deletion leaves a task.
    void SoftDelete(const model::TodoResponse& t) {
        // The row stays in the table with only deleted_at set, and updated_at keeps its value.
        // DeleteTodo, used further down, removes the task for good instead.
        d.Exec("UPDATE todos SET deleted_at = updated_at WHERE id = ?", {static_cast<int64_t>(t.ID)});
    }
    std::string Project(std::string name) {
        auto p = c.projects.CreateProject(name, "");
        EXPECT_TRUE(p) << p.error().message;
        return p ? p->UUID : "";
    }
};

std::vector<std::string> Listed(DatabaseTodoSource& s) {
    auto list = s.ListSyncable();
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> out;
    // Turns a record into one readable label: a deleted project named Home becomes "project Home
    // (deleted)". Reading Project is valid here because the project projection sets Kind and
    // Project together.
    for (const auto& l : list.value_or(std::vector<LocalTodo>{}))
        out.push_back((l.Kind == "project" ? "project " + l.Project->Name : l.Content) + (l.Deleted ? " (deleted)" : "") +
                      (l.LocalOnly ? " (local)" : ""));
    return out;
}

TEST(TodoSource, TheFirstAccountToSyncClaimsUnownedRows) {
    Fixture f;
    f.Add(R"({"content":"milk"})");
    f.Add(R"({"content":"private","isOnlyLocal":true})");
    auto gone = f.Add(R"({"content":"gone before sync"})");
    f.SoftDelete(gone);
    f.Project("Home");
    EXPECT_EQ(Listed(f.ann), (std::vector<std::string>{"project Home", "milk"}));
    // The second listing runs the claims again and must neither add nor duplicate a row.
    EXPECT_EQ(Listed(f.ann), (std::vector<std::string>{"project Home", "milk"}));
    // Rows owned by the first account are never listed for the second.
    EXPECT_TRUE(Listed(f.bob).empty());
    // Rows made while nobody synced go to the next account that lists.
    f.Add(R"({"content":"bread"})");
    f.Project("Work");
    // Bob lists before Ann does, so the two new rows become his. Ann's next listing must not pick
    // them up.
    EXPECT_EQ(Listed(f.bob), (std::vector<std::string>{"project Work", "bread"}));
    EXPECT_EQ(Listed(f.ann), (std::vector<std::string>{"project Home", "milk"}));
    // One owner row for milk and one for bread. The local-only task and the one deleted before the
    // first listing were left unclaimed.
    EXPECT_EQ(f.d.One("SELECT count(*) FROM todo_sync_owners_v2"), "2");
}

TEST(TodoSource, OwnedRowsAreListedWhateverBecameOfThem) {
    Fixture f;
    auto milk = f.Add(R"({"content":"milk"})");
    auto eggs = f.Add(R"({"content":"eggs"})");
    auto later = f.Add(R"({"content":"later local"})");
    std::string home = f.Project("Home");
    // This listing claims all four rows while they are still live and shareable. Had the updates
    // below come first, the deleted and local-only rows would have been skipped by the claim.
    ASSERT_EQ(Listed(f.ann).size(), 4u);
    f.SoftDelete(eggs);
    f.d.Exec("UPDATE todos SET is_only_local = true WHERE id = ?", {static_cast<int64_t>(later.ID)});
    f.d.Exec("UPDATE projects SET deleted_at = updated_at WHERE uuid = ?", {home});
    EXPECT_EQ(Listed(f.ann),
              (std::vector<std::string>{"project Home (deleted)", "milk", "eggs (deleted)", "later local (local)"}));
    // A task removed for good is no longer listed.
    ASSERT_TRUE(f.c.tasks.DeleteTodo(std::to_string(milk.ID)));
    EXPECT_EQ(Listed(f.ann), (std::vector<std::string>{"project Home (deleted)", "eggs (deleted)", "later local (local)"}));
}

TEST(TodoSource, ProjectsComeFirstInTheirOrderAndPlaceholdersWait) {
    Fixture f;
    f.Add(R"({"content":"task"})");
    // The declarators run left to right, so the ids rise in the order B, A, C. With C at sort
    // order 0 and the other two tied at 1, the id breaks the tie and B comes before A, not the
    // name.
    std::string b = f.Project("B"), a = f.Project("A"), c = f.Project("C");
    f.d.Exec("UPDATE projects SET sort_order = 1 WHERE uuid IN (?, ?)", {a, b});
    f.d.Exec("UPDATE projects SET sort_order = 0 WHERE uuid = ?", {c});
    f.d.Exec("INSERT INTO projects (uuid, name, pending, created_at, updated_at) VALUES "
             "('p-pending', 'Pending', true, '2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00')");
    EXPECT_EQ(Listed(f.ann), (std::vector<std::string>{"project C", "project B", "project A", "task"}));
    EXPECT_EQ(f.d.One("SELECT count(*) FROM project_sync_owners_v1 WHERE uuid = 'p-pending'"), "0");
    // Once its record is applied it is claimed like any other.
    f.d.Exec("UPDATE projects SET pending = false, sort_order = 5 WHERE uuid = 'p-pending'");
    EXPECT_EQ(Listed(f.ann).back(), "task");
    EXPECT_EQ(Listed(f.ann)[3], "project Pending");
}

TEST(TodoSource, Projections) {
    Fixture f;
    std::string home = f.Project("Home");
    f.d.Exec("UPDATE projects SET goal = 'tidy', sort_order = 7, archived_at = updated_at WHERE uuid = ?", {home});
    auto t = f.Add(R"({"content":"a <b>","priority":2,"dueDate":"2024-05-01","plannedDate":"2024-04-30"})");
    // Marks the task done without giving it a completion time, which is the case where Done and
    // DoneAt differ.
    f.d.Exec("UPDATE todos SET completion_time_unknown = true, images = '[\"x.png\"]', subtask_order = 3 WHERE id = ?",
             {static_cast<int64_t>(t.ID)});
    auto list = f.ann.ListSyncable();
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    const LocalTodo& p = (*list)[0];
    EXPECT_EQ(p.UUID, home);
    EXPECT_TRUE(p.Project == (ProjectRecord{"Home", "tidy", 7, true}));
    EXPECT_EQ(p.Content, "");
    EXPECT_FALSE(p.Images);
    const LocalTodo& task = (*list)[1];
    EXPECT_TRUE(task.Done);  // done, the completion time unknown
    EXPECT_FALSE(task.DoneAt);
    EXPECT_EQ(task.Kind, "");
    EXPECT_FALSE(task.Project);
    // The direct updates above leave updated_at alone, so it must still equal what AddTodo
    // returned.
    EXPECT_EQ(task.UpdatedAt.RFC3339Nano(), t.UpdatedAt);
    // The text is compared exactly, which pins the key order and the omission of empty members: no
    // reminder, doneAt or localOnly appears, while Done, Images and Deleted are written even when
    // false or null.
    EXPECT_EQ(json::Write(task.ToJson()),
              R"({"subtaskOrder":3,"completionTimeUnknown":true,"dueDate":"2024-05-01","plannedDate":"2024-04-30",)"
              R"("priority":2,"createdAt":")" + task.CreatedAt.RFC3339Nano() + R"(","uuid":")" + t.UUID +
                  R"(","Content":"a <b>","Done":true,"Images":["x.png"],"Deleted":false})");
    EXPECT_EQ(json::Write(p.ToJson()),
              R"({"kind":"project","project":{"name":"Home","goal":"tidy","sortOrder":7,"archived":true},"createdAt":")" +
                  p.CreatedAt.RFC3339Nano() + R"(","uuid":")" + home + R"(","Content":"","Done":false,"Images":null,"Deleted":false})");
}

TEST(TodoSource, ConflictCurrentAndProtocol) {
    Fixture f;
    auto t = f.Add(R"({"content":"mine"})");
    std::string home = f.Project("Home");
    // ConflictCurrent does not claim, so this listing has to come first. The task added after it
    // stays without an owner, which the lookups below rely on.
    ASSERT_TRUE(f.ann.ListSyncable());
    f.Add(R"({"content":"not claimed yet"})");
    EXPECT_EQ(f.ann.SyncProtocol(), 4);
    const SyncSource& as_the_engine_sees_it = f.ann;
    EXPECT_EQ(as_the_engine_sees_it.SyncProtocol(), 4);

    // Opens a read transaction and runs the lookup inside it, as the method needs one from its
    // caller. The result has two layers: the outer one holds an error, the inner one tells whether
    // a record was found.
    auto current = [&](DatabaseTodoSource& s, const std::string& uuid, const Context& ctx = Context::Background()) {
        return f.d.db->Read<std::optional<LocalTodo>>([&](db::Tx& tx) { return s.ConflictCurrent(ctx, tx, uuid); });
    };
    EXPECT_EQ(current(f.ann, t.UUID)->value().Content, "mine");
    EXPECT_EQ(current(f.ann, home)->value().Kind, "project");
    f.SoftDelete(t);
    EXPECT_TRUE(current(f.ann, t.UUID)->value().Deleted);
    // Nothing owned under that uuid: none, and no error.
    auto unowned = f.d.One("SELECT uuid FROM todos WHERE content = 'not claimed yet'");
    // Three ways to find nothing: the row has no owner, it belongs to another scope, or no row has
    // the uuid.
    EXPECT_FALSE(current(f.ann, unowned)->has_value());
    EXPECT_FALSE(current(f.bob, t.UUID)->has_value());
    EXPECT_FALSE(current(f.ann, "no-such-uuid")->has_value());
    Context done = Context::WithCancel(Context::Background());
    done.cancel();
    // The task is owned by Ann and would be found, so the error shows that the context is checked
    // before the lookup.
    EXPECT_EQ(current(f.ann, t.UUID, done).error().message, "context canceled");
}

TEST(TodoSource, AnEndedSessionListsNothingAndClaimsNothing) {
    Fixture f;
    f.Add(R"({"content":"milk"})");
    Context session = Context::WithCancel(Context::Background());
    // This source is bound to a session of its own, while the count at the end goes through the
    // fixture's database and still works after the cancel.
    DatabaseTodoSource s(db::BoundDB(f.d.db, session), kAnn);
    session.cancel();
    auto list = s.ListSyncable();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "context canceled");
    // The milk task was eligible for claiming, so a count of zero shows that the cancelled session
    // wrote no ownership.
    EXPECT_EQ(f.d.One("SELECT count(*) FROM todo_sync_owners_v2"), "0");
}

}  // namespace
}  // namespace kyv::todo::pro::sync
