/*
 * Runs the write side of two accounts' sources against one migrated database and checks the stored
 * rows with plain SQL. The cases cover refused rows, links between tasks and projects that arrive
 * in any order, what a local row keeps, the guard against changed listings, and deletions with
 * restored copies. The Controller plays the local user, and a fake clock makes the revisions
 * predictable. Refusals are checked by comparing a dump of the affected tables before and after,
 * so a half-finished write shows as a difference.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "todo/controller/controller.h"
#include "todo/db/init.h"
#include "todo/pro/sync/source.h"
#include "todo/pro/sync/testing/database.h"

namespace kyv::todo::pro::sync {
namespace {

using testing::Database;

const std::string kAnn(64, 'a');
const std::string kBob(64, 'b');
// The half second is there on purpose: the stored creation time is later compared as text, so
// losing the fraction would be noticed.
const Time kCreated = *Time::ParseRFC3339("2024-01-02T03:04:05.5Z");

// A database the real init made, the Controller over it, and the sources of two accounts.
struct Fixture {
    // The order of the members counts: the Controller and both sources are built from d.db and the
    // clock, so those two have to be declared first.
    Database d;
    FakeClock clock{Time::Unix(1700000000, 0, 8 * 3600)};
    controller::Controller c{d.db, &clock};
    DatabaseTodoSource ann{db::BoundDB(d.db, Context::Background()), kAnn, clock};
    DatabaseTodoSource bob{db::BoundDB(d.db, Context::Background()), kBob, clock};

    Fixture() {
        EXPECT_TRUE(MigrateOwnership(*d.db));
        EXPECT_TRUE(db::MigrateStatisticsOwners(*d.db));
        // Tasks the Controller adds fall to this scope in the statistics, which lets a test tell
        // them from rows the sync wrote under an account's scope.
        db::RegisterStatisticsOwnerHook(*d.db, [] { return std::string("signed-in"); });
        // Moving time lets successive writes differ without sleeping; the guard test sets the step
        // to zero for the opposite case.
        clock.SetStep(std::chrono::seconds(1));
    }
    std::string One(std::string_view sql, const db::Values& args = {}) { return d.One(sql, args); }
    std::string Task(std::string_view uuid, std::string_view columns) {
        return One(fmt::format("SELECT {} FROM todos WHERE uuid = ?", columns), {uuid});
    }
    // Everything the write side may touch, for "nothing changed".
    std::string Dump() {
        // Each nullable column goes through COALESCE, because in SQL joining text with NULL gives
        // NULL and would hide the whole row.
        std::string out;
        for (const char* sql :
             {"SELECT id || uuid || content || updated_at || COALESCE(deleted_at, '-') || COALESCE(parent_id, '-') "
              "|| COALESCE(images, '-') FROM todos ORDER BY id",
              "SELECT uuid || name || COALESCE(pending, '-') || updated_at || COALESCE(deleted_at, '-') FROM projects "
              "ORDER BY id",
              "SELECT todo_id || scope FROM todo_sync_owners_v2 ORDER BY todo_id",
              "SELECT uuid || scope FROM project_sync_owners_v1 ORDER BY uuid",
              "SELECT uuid || scope FROM todo_statistics_owners ORDER BY uuid"})
            for (const auto& v : d.Column(sql)) out += v + "\n";
        return out;
    }
    std::optional<LocalTodo> Listed(DatabaseTodoSource& s, std::string_view uuid) {
        // Listing is not only a read: it also claims unowned tasks for the account. After AddTodo
        // this is how a Controller task becomes one that the source may update.
        auto list = s.ListSyncable();
        EXPECT_TRUE(list) << list.error().message;
        for (auto& l : list.value_or(std::vector<LocalTodo>{}))
            if (l.UUID == uuid) return l;
        return std::nullopt;
    }
};

RemoteRow Row(std::string uuid, std::string content = "remote task") {
    RemoteRow r;
    // Version 1 marks a row whose order, materials and reminder all count, even when empty. Tests
    // that imitate an older sender set the versions back to 0.
    r.SubtaskOrderVersion = r.MaterialsVersion = r.TaskFieldsVersion = 1;
    r.UUID = std::move(uuid);
    r.Content = std::move(content);
    r.CreatedAt = kCreated;
    return r;
}

RemoteRow ProjectRow(std::string uuid, std::string name) {
    // The empty content is accepted since validation returns for projects before it looks at the
    // content.
    RemoteRow r = Row(std::move(uuid), "");
    r.Kind = "project";
    r.Project = ProjectRecord{std::move(name), "", 1, false};
    return r;
}

// Success becomes the empty string, so a single EXPECT_EQ covers both the failure and its message.
std::string Err(const Status& s) { return s ? "" : s.error().message; }

// Each case spoils one property of an otherwise valid row, and each refusal has to leave the dump
// as it was.
TEST(ApplyRemote, RowsTheTaskRulesRefuseWriteNothing) {
    Fixture f;
    ASSERT_TRUE(f.ann.UpsertFromRemote(Row("x-1")));
    RemoteRow child = Row("x-2");
    // x-3 does not exist, which is allowed: the walk up the parents simply ends there. It prepares
    // the cycle case, where x-3 arrives as a child of x-2.
    child.ParentUUID = "x-3";
    ASSERT_TRUE(f.ann.UpsertFromRemote(child));
    ASSERT_TRUE(f.ann.UpsertFromRemote(ProjectRow("p-1", "Home")));
    auto local = f.c.tasks.AddTodo(R"({"content":"local"})");
    ASSERT_TRUE(local);

    // The material shows a picture that the image list of the row lacks.
    model::TaskMaterial m{"m1", "note", std::vector<std::string>{"gone.png"}, kCreated};
    struct Case {
        std::string name;
        std::function<void(RemoteRow&)> change;
        std::string want;
    };
    std::vector<Case> cases = {
        {"too many materials", [](RemoteRow& r) { r.Materials.assign(101, model::TaskMaterial{"m", "t", {}, kCreated}); },
         "MATERIAL_LIMIT"},
        {"material image missing", [&](RemoteRow& r) { r.Materials = {m}; }, "MATERIAL_IMAGE_MISSING"},
        {"negative subtask order", [](RemoteRow& r) { r.SubtaskOrder = -1; }, "invalid subtask order"},
        {"negative order version", [](RemoteRow& r) { r.SubtaskOrderVersion = -1; }, "invalid subtask order"},
        {"negative materials version", [](RemoteRow& r) { r.MaterialsVersion = -2; }, "invalid materials version"},
        {"negative fields version", [](RemoteRow& r) { r.TaskFieldsVersion = -1; }, "invalid task metadata version"},
        {"unknown kind", [](RemoteRow& r) { r.Kind = "note"; }, "unsupported sync record"},
        {"archived, not done", [](RemoteRow& r) { r.ArchivedAt = kCreated; }, "archived task must be completed"},
        {"focus date", [](RemoteRow& r) { r.FocusDate = "2024-2-1"; }, "plannedDate must be YYYY-MM-DD or empty"},
        {"focus order", [](RemoteRow& r) { r.FocusOrder = -1; }, "invalid focus order"},
        {"due date", [](RemoteRow& r) { r.DueDate = "tomorrow"; }, "dueDate must be YYYY-MM-DD or empty"},
        {"two deadlines",
         [](RemoteRow& r) {
             // Each deadline is valid alone; only the pair is refused.
             r.DueDate = "2024-01-02";
             r.Due = kCreated;
         },
         "choose a date-only or a timed deadline"},
        {"priority 3", [](RemoteRow& r) { r.Priority = 3; }, "invalid priority"},
        {"planned date", [](RemoteRow& r) { r.PlannedDate = "2024-02-30"; }, "plannedDate must be YYYY-MM-DD or empty"},
        {"no uuid", [](RemoteRow& r) { r.UUID.clear(); }, "remote row has no uuid"},
        {"uuid of 65 bytes", [](RemoteRow& r) { r.UUID = std::string(65, 'u'); }, "todo identity must contain 1 to 64 bytes"},
        {"blank uuid", [](RemoteRow& r) { r.UUID = "  "; }, "todo identity must contain 1 to 64 bytes"},
        {"blank content", [](RemoteRow& r) { r.Content = " \n "; }, "content must not be empty"},
        {"unknown completion, not done", [](RemoteRow& r) { r.CompletionTimeUnknown = true; }, "invalid imported completion"},
        {"unknown completion with a time",
         [](RemoteRow& r) {
             r.CompletionTimeUnknown = r.Done = true;
             r.DoneAt = kCreated;
         },
         "invalid imported completion"},
        {"reminder without a time, in a new project",
         [](RemoteRow& r) {
             // The uuid p-new is unknown, so a placeholder project and its ownership are written
             // before the reminder fails. The unchanged dump proves that both are rolled back.
             r.ProjectUUID = "p-new";
             r.Reminder = model::TaskReminder{"absolute", std::nullopt, 0, "", ""};
         },
         "REMINDER_INVALID"},
        {"reminder zone",
         [](RemoteRow& r) {
             r.DueDate = "2030-01-01";
             r.Reminder = model::TaskReminder{"deadline", std::nullopt, 10, "09:00", "Mars/Olympus"};
         },
         "REMINDER_ZONE_INVALID"},
        {"parent cycle", [](RemoteRow& r) { r.UUID = "x-3"; r.ParentUUID = "x-2"; }, "remote parent relation forms a cycle"},
        {"a project's uuid", [](RemoteRow& r) { r.UUID = "p-1"; }, "task identity collides with a project"},
        {"another account's task", [&](RemoteRow& r) { r.UUID = local->UUID; }, "remote uuid collides with an excluded task"},
        {"project without record", [](RemoteRow& r) { r.Kind = "project"; }, "invalid remote project"},
        {"project named by blanks", [](RemoteRow& r) { r = ProjectRow("p-2", "   "); }, "project name must contain 1 to 100 characters"},
        {"project goal",
         [](RemoteRow& r) {
             r = ProjectRow("p-2", "Work");
             // One character over the limit of 2000.
             r.Project->Goal = std::string(2001, 'g');
         },
         "project goal exceeds 2000 characters"},
        {"negative sort order",
         [](RemoteRow& r) {
             r = ProjectRow("p-2", "Work");
             r.Project->SortOrder = -1;
         },
         "invalid remote project"},
        {"a task's uuid as a project", [](RemoteRow& r) { r = ProjectRow("x-1", "Work"); }, "project identity collides with a task"},
    };
    // The other account's claim makes the Controller's task theirs.
    ASSERT_TRUE(f.bob.ListSyncable());
    // Taken after the other account's listing, because the claim itself adds an ownership row that
    // the comparison would otherwise report.
    const std::string before = f.Dump();
    for (const auto& c : cases) {
        // x-9 is never stored, so the guarded call with a null listing finds no task and gives the
        // rule's own message instead of a retry.
        RemoteRow row = Row("x-9");
        c.change(row);
        EXPECT_EQ(Err(f.ann.UpsertFromRemote(row)), c.want) << c.name;
        EXPECT_EQ(Err(f.ann.ApplyRemoteIfUnchanged(row, false, nullptr)), c.want) << c.name;
        // A refused version restored as a copy is refused alike, inside the caller's transaction.
        if (c.want != "task identity collides with a project" && c.want != "remote uuid collides with an excluded task" &&
            c.want != "project identity collides with a task") {
            // The identity collisions are left out because their uuids exist already:
            // RestoreConflictCopy would answer CONFLICT_COPY_EXISTS before any rule is tried.
            auto st = f.d.db->WriteTx([&](db::Tx& tx) { return f.ann.RestoreConflictCopy(Context::Background(), tx, row); });
            EXPECT_EQ(Err(st), c.want) << c.name;
        }
        EXPECT_EQ(f.Dump(), before) << c.name;
    }
    // Another account's project is not this account's to change.
    ASSERT_TRUE(f.bob.UpsertFromRemote(ProjectRow("p-bob", "Bob's")));
    EXPECT_EQ(Err(f.ann.UpsertFromRemote(ProjectRow("p-bob", "Mine"))), "project belongs to another sync account");
    RemoteRow in_bobs = Row("x-8");
    // The same refusal by another route: here the task's project reference is claimed, not the
    // project record itself.
    in_bobs.ProjectUUID = "p-bob";
    EXPECT_EQ(Err(f.ann.UpsertFromRemote(in_bobs)), "project belongs to another sync account");
}

TEST(ApplyRemote, NewRowsTheirParentsAndTheirProjects) {
    Fixture f;
    // A child before its parent keeps the parent's uuid without an id; the parent's arrival links
    // it. A child in another project keeps only the uuid.
    RemoteRow child = Row("c-1", "child");
    child.ParentUUID = "p-task";
    child.ProjectUUID = "proj";
    RemoteRow stranger = Row("c-2", "elsewhere");
    // The parent will arrive in proj while this task has no project, so the link by uuid must not
    // turn into an id.
    stranger.ParentUUID = "p-task";
    ASSERT_TRUE(f.ann.UpsertFromRemote(child));
    ASSERT_TRUE(f.ann.UpsertFromRemote(stranger));
    EXPECT_EQ(f.Task("c-1", "COALESCE(parent_id, 'none') || ' ' || parent_uuid"), "none p-task");
    // The unknown project became a placeholder, not listed until its record arrives.
    EXPECT_EQ(f.One("SELECT pending FROM projects WHERE uuid = 'proj'"), "1");
    RemoteRow parent = Row("p-task", "parent");
    parent.ProjectUUID = "proj";
    // Taken before the parent arrives, to show that linking a child does not count as an edit of
    // it. A new revision would make every listing of the child stale.
    const std::string child_revision = f.Task("c-1", "updated_at");
    ASSERT_TRUE(f.ann.UpsertFromRemote(parent));
    EXPECT_EQ(f.Task("c-1", "parent_id"), f.Task("p-task", "id"));
    EXPECT_EQ(f.Task("c-1", "updated_at"), child_revision);
    EXPECT_EQ(f.Task("c-2", "COALESCE(parent_id, 'none')"), "none");
    EXPECT_EQ(f.Listed(f.ann, "proj"), std::nullopt);
    ASSERT_TRUE(f.ann.UpsertFromRemote(ProjectRow("proj", "Garden")));
    // The placeholder was created at the fake clock's time; the record replaces that with its own
    // creation time and clears the pending mark.
    EXPECT_EQ(f.One("SELECT name || ' ' || pending || ' ' || created_at FROM projects WHERE uuid = 'proj'"),
              "Garden 0 2024-01-02 03:04:05.5+00:00");
    ASSERT_TRUE(f.Listed(f.ann, "proj"));

    // New rows: the row's creation time, the owner "local", owned by the account for sync and
    // for the statistics alike.
    EXPECT_EQ(f.Task("c-1", "created_at || ' ' || username"), "2024-01-02 03:04:05.5+00:00 local");
    // The three are c-1, c-2 and p-task; projects have their ownership in another table.
    EXPECT_EQ(f.One("SELECT count(*) FROM todo_sync_owners_v2 WHERE scope = ?", {kAnn}), "3");
    EXPECT_EQ(f.One("SELECT group_concat(scope) FROM todo_statistics_owners"), kAnn + "," + kAnn + "," + kAnn);
    // Tasks the Controller adds afterwards are the signed-in account's again.
    ASSERT_TRUE(f.c.tasks.AddTodo(R"({"content":"typed"})"));
    // Shows that the scope set while the sync was writing does not leak into later writes of the
    // Controller.
    EXPECT_EQ(f.One("SELECT count(*) FROM todo_statistics_owners WHERE scope = 'signed-in'"), "1");
}

TEST(ApplyRemote, WhatTheLocalRowKeeps) {
    Fixture f;
    // A local-only task is left alone, and that is no error.
    auto mine = f.c.tasks.AddTodo(R"({"content":"private","isOnlyLocal":false})");
    ASSERT_TRUE(mine);
    // The task has to be claimed before it is marked local-only. Without an owner, the upsert
    // would fail as a collision with an excluded task and never reach the local-only rule.
    ASSERT_TRUE(f.ann.ListSyncable());
    f.d.Exec("UPDATE todos SET is_only_local = true WHERE uuid = ?", {mine->UUID});
    EXPECT_TRUE(f.ann.UpsertFromRemote(Row(mine->UUID, "overwritten")));
    EXPECT_EQ(f.Task(mine->UUID, "content"), "private");
    // A deletion of a uuid nobody has succeeds without a write.
    std::string before = f.Dump();
    EXPECT_TRUE(f.ann.SoftDeleteLocal("never-seen"));
    EXPECT_EQ(f.Dump(), before);

    // A sender that did not know materials or reminders leaves the local ones, and the pictures
    // the local materials show stay in the image list.
    RemoteRow row = Row("t-1");
    row.Images = {"a.png", "b.png"};
    row.Materials = {model::TaskMaterial{"m1", "", std::vector<std::string>{"b.png"}, kCreated}};
    row.DueDate = "2030-01-02";
    row.Reminder = model::TaskReminder{"deadline", std::nullopt, 60, "09:00", "UTC"};
    ASSERT_TRUE(f.ann.UpsertFromRemote(row));
    RemoteRow old = Row("t-1", "edited elsewhere");
    // With all versions at 0 and neither materials nor a reminder in the row, the local ones have
    // to survive.
    old.SubtaskOrderVersion = old.MaterialsVersion = old.TaskFieldsVersion = 0;
    // b.png is missing from the sender's list but shown by the kept material m1, so it is appended
    // and the stored list becomes a.png, b.png.
    old.Images = {"a.png"};
    // Replaces the date-only deadline with a timed one, which counts as a change of deadline. The
    // reminder keeps its 60 minutes but loses 09:00 and UTC.
    old.Due = *Time::ParseRFC3339("2030-01-03T10:00:00Z");
    ASSERT_TRUE(f.ann.UpsertFromRemote(old));
    EXPECT_EQ(f.Task("t-1", "content || ' ' || images"), "edited elsewhere [\"a.png\",\"b.png\"]");
    EXPECT_NE(f.Task("t-1", "materials").find("\"m1\""), std::string::npos);
    // The deadline moved, so the deadline reminder follows it (without a clock for a timed one).
    EXPECT_EQ(f.Task("t-1", "reminder"), R"({"kind":"deadline","offsetMinutes":60})");
    // An empty materials list counts as the sender's.
    auto cleared = RemoteRow::Parse(R"({"UUID":"t-1","Content":"c","materials":[],"Images":["a.png"]})");
    ASSERT_TRUE(cleared);
    ASSERT_TRUE(f.ann.UpsertFromRemote(*cleared));
    // "[]" and not 'none': a list emptied by the sender is stored as empty, not as missing.
    EXPECT_EQ(f.Task("t-1", "COALESCE(materials, 'none')"), "[]");

    // Completion: a time, or unknown when the row has none; reopening drops a reminder in the past.
    RemoteRow done = Row("t-2");
    done.Done = true;
    done.DoneAt = *Time::ParseRFC3339("2024-05-06T07:08:09Z");
    ASSERT_TRUE(f.ann.UpsertFromRemote(done));
    EXPECT_EQ(f.Task("t-2", "done_at || ' ' || completion_time_unknown"), "2024-05-06 07:08:09+00:00 0");
    done.DoneAt.reset();
    // An absolute time well before the fake clock's, so that it is already past when the task is
    // reopened.
    done.Reminder = model::TaskReminder{"absolute", *Time::ParseRFC3339("2020-01-01T00:00:00Z"), 0, "", ""};
    ASSERT_TRUE(f.ann.UpsertFromRemote(done));
    EXPECT_EQ(f.Task("t-2", "COALESCE(done_at, 'none') || ' ' || completion_time_unknown"), "none 1");
    RemoteRow reopened = Row("t-2");
    // With version 1 the row's missing reminder would simply overwrite the stored one. Version 0
    // keeps it at first, so its absence afterwards comes from the reopening.
    reopened.TaskFieldsVersion = 0;
    ASSERT_TRUE(f.ann.UpsertFromRemote(reopened));
    EXPECT_EQ(f.Task("t-2", "COALESCE(reminder, 'none') || ' ' || completion_time_unknown"), "none 0");
}

TEST(ApplyRemote, TheGuardComparesWithTheListingAndStampsANewRevision) {
    Fixture f;
    auto t = f.c.tasks.AddTodo(R"({"content":"mine"})");
    ASSERT_TRUE(t);
    // Claims the task for the account and gives the record that the guarded calls compare with.
    auto listed = f.Listed(f.ann, t->UUID);
    ASSERT_TRUE(listed);
    // Unchanged: applied, with a revision after the listed one even on a clock that stands still
    // at it, so a revision token taken before no longer matches.
    f.clock.SetStep(std::chrono::seconds(0));
    // With the step at zero the clock reads exactly the listed revision, so a plain timestamp
    // would repeat it. The write must move on by itself, and the smallest step is the one
    // nanosecond expected below.
    f.clock.Set(listed->UpdatedAt);
    ASSERT_TRUE(f.ann.ApplyRemoteIfUnchanged(Row(t->UUID, "from the cloud"), false, &*listed));
    auto after = f.Listed(f.ann, t->UUID);
    EXPECT_EQ(after->UpdatedAt.Sub(listed->UpdatedAt), std::chrono::nanoseconds(1));
    // Uses the revision from before the pull, as an editor left open during the sync would.
    auto stale = f.c.tasks.PatchTodoIfCurrent(std::to_string(t->ID), R"({"content":"stale"})", t->UpdatedAt);
    ASSERT_FALSE(stale);
    EXPECT_NE(stale.error().message.find("task changed"), std::string::npos) << stale.error().message;
    // Any later edit, if only of the revision, makes the listing stale.
    f.clock.SetStep(std::chrono::seconds(1));
    f.d.Exec("UPDATE todos SET updated_at = ? WHERE uuid = ?", {after->UpdatedAt.Add(std::chrono::seconds(1)), t->UUID});
    std::string before = f.Dump();
    EXPECT_EQ(Err(f.ann.ApplyRemoteIfUnchanged(Row(t->UUID, "lost"), false, &*after)),
              "task changed during sync; retry required");
    // A deletion passes the same guard as an update, so a local edit is not lost to it.
    EXPECT_EQ(Err(f.ann.ApplyRemoteIfUnchanged(Row(t->UUID), true, &*after)), "task changed during sync; retry required");
    // A null listing says the task was absent, but it exists, hence the other message.
    EXPECT_EQ(Err(f.ann.ApplyRemoteIfUnchanged(Row(t->UUID, "lost"), false, nullptr)),
              "task appeared during sync; retry required");
    EXPECT_EQ(f.Dump(), before);
    // A record the listing did not hold is expected to be absent.
    LocalTodo ghost = *after;
    // Here the expected record names a task that is not stored. The guard asks for a retry instead
    // of inserting it as new.
    ghost.UUID = "ghost";
    EXPECT_EQ(Err(f.ann.ApplyRemoteIfUnchanged(Row("ghost"), false, &ghost)), "task changed during sync; retry required");

    // Projects: a placeholder may be overwritten or deleted without a listing, a project not.
    RemoteRow in_project = Row("t-3");
    // Creates pp as a placeholder only, with no record of its own yet.
    in_project.ProjectUUID = "pp";
    ASSERT_TRUE(f.ann.UpsertFromRemote(in_project));
    // Filling the placeholder clears its pending mark, which is why the same call is refused right
    // after.
    EXPECT_TRUE(f.ann.ApplyRemoteIfUnchanged(ProjectRow("pp", "Placeholder filled"), false, nullptr));
    EXPECT_EQ(Err(f.ann.ApplyRemoteIfUnchanged(ProjectRow("pp", "Again"), false, nullptr)),
              "project appeared during sync; retry required");
    // The row has no project kind; the uuid alone leads the deletion to the project. As pp is no
    // longer pending, a listing is required.
    EXPECT_EQ(Err(f.ann.ApplyRemoteIfUnchanged(Row("pp"), true, nullptr)), "project changed during deletion; retry required");
    auto project = f.Listed(f.ann, "pp");
    ASSERT_TRUE(project);
    EXPECT_TRUE(f.ann.ApplyRemoteIfUnchanged(Row("pp"), true, &*project));
    EXPECT_EQ(f.One("SELECT deleted_at IS NOT NULL FROM projects WHERE uuid = 'pp'"), "1");
}

TEST(ApplyRemote, DeletionsAndRestoredRecords) {
    Fixture f;
    // A pulled deletion of an archived task keeps only the deleted shell.
    RemoteRow archived = Row("t-1", "secret");
    archived.Done = true;
    archived.ArchivedAt = kCreated;
    archived.Priority = 2;
    archived.Images = {"x.png"};
    // Stored first with a priority and a picture, so that the empty values read after the deletion
    // prove they were cleared.
    ASSERT_TRUE(f.ann.UpsertFromRemote(archived));
    ASSERT_TRUE(f.ann.SoftDeleteLocal("t-1"));
    EXPECT_EQ(f.Task("t-1", "'[' || content || '] ' || priority || ' ' || COALESCE(images, 'none') || ' ' || "
                            "COALESCE(archived_at, 'none') || ' ' || (deleted_at IS NOT NULL)"),
              "[] 0 none none 1");
    // A pulled upsert brings a deleted task back; a deleted project takes the values and stays deleted.
    ASSERT_TRUE(f.ann.UpsertFromRemote(Row("t-1", "back")));
    EXPECT_EQ(f.Task("t-1", "content || ' ' || (deleted_at IS NULL)"), "back 1");
    ASSERT_TRUE(f.ann.UpsertFromRemote(ProjectRow("p-1", "Old")));
    // Set by SQL to stand for a deletion made locally, without going through the sync.
    f.d.Exec("UPDATE projects SET deleted_at = updated_at WHERE uuid = 'p-1'");
    RemoteRow renamed = ProjectRow("p-1", "New");
    renamed.Project->Archived = true;
    // The name and the archive mark are taken over, while the deletion mark is left alone.
    ASSERT_TRUE(f.ann.UpsertFromRemote(renamed));
    EXPECT_EQ(f.One("SELECT name || ' ' || (deleted_at IS NOT NULL) || ' ' || (archived_at IS NOT NULL) FROM projects "
                    "WHERE uuid = 'p-1'"),
              "New 1 1");

    // A restored conflict copy is a new task inside the caller's transaction, refused when the
    // uuid exists anywhere.
    auto restore = [&](const RemoteRow& row, bool commit) {
        return f.d.db->WriteTx([&](db::Tx& tx) -> Status {
            KYV_TRY(f.ann.RestoreConflictCopy(Context::Background(), tx, row));
            // Failing after a successful restore makes the outer transaction roll back, which
            // shows that the copy does not outlive it.
            return commit ? ok() : fail("rolled back");
        });
    };
    // One uuid belongs to a task and the other to a deleted project, so both halves of the lookup
    // are exercised.
    EXPECT_EQ(Err(restore(Row("t-1"), true)), "CONFLICT_COPY_EXISTS");
    EXPECT_EQ(Err(restore(Row("p-1"), true)), "CONFLICT_COPY_EXISTS");
    EXPECT_EQ(Err(restore(Row("copy-1", "my version"), false)), "rolled back");
    // Also explains why the same uuid can be restored just below: the attempt that was rolled back
    // left no row behind.
    EXPECT_EQ(f.Task("copy-1", "count(*)"), "0");
    ASSERT_TRUE(restore(Row("copy-1", "my version"), true));
    EXPECT_EQ(f.Task("copy-1", "content"), "my version");
    Context gone = Context::WithCancel(Context::Background());
    // Cancelled before the call, so the answer comes from the context check ahead of any lookup or
    // write.
    gone.cancel();
    EXPECT_EQ(Err(f.d.db->WriteTx([&](db::Tx& tx) { return f.ann.RestoreConflictCopy(gone, tx, Row("copy-2")); })),
              "context canceled");
}

}  // namespace
}  // namespace kyv::todo::pro::sync
