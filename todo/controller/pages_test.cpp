/*
 * Runs the task-list reads against the fixture's database and checks what they return: completed
 * and archived pages with their scopes, the active list with its cursor, the lite inbox, and rows
 * whose parents form a cycle. Tests seed rows, patch them with raw SQL where a special state is
 * needed, then compare contents, totals and the values that lead to the next page. Contents are
 * compared in order where order matters and sorted where only membership does. Two tests use a
 * second implementation as the reference: one pits the search pass against the scan, the other the
 * text writer against the JSON tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "todo/controller/controller.h"
#include "todo/controller/rows.h"
#include "todo/controller/testing/fixture.h"

namespace kyv::todo::controller {
namespace {

using model::TodoResponse;

class ListTest : public testing::ControllerTest {
protected:
    // A failed read is recorded as a test failure and gives an empty page, so the caller's later
    // checks run on Total 0 and NextOffset -1 instead of reading an error as a value. Tests that
    // expect a failure call the controller directly.
    TodoPage Completed(TodoListScope scope, int64_t offset = 0, uint64_t target = 0) {
        auto p = c_->pages.GetCompletedTodoPage(TodoPageRequest{std::move(scope), offset, target});
        EXPECT_TRUE(p) << p.error().message;
        return p ? *p : TodoPage{};
    }
    TodoPage Archived(TodoListScope scope, int64_t offset = 0) {
        auto p = c_->pages.GetArchivedTodoPage(TodoPageRequest{std::move(scope), offset, 0});
        EXPECT_TRUE(p) << p.error().message;
        return p ? *p : TodoPage{};
    }
    // Keeps the order of the rows, so comparing the result with a literal list checks the order as
    // well as the membership.
    static std::vector<std::string> Contents(const std::vector<TodoResponse>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.Content);
        return out;
    }
    // For checks where the order is not the point. Duplicates survive the sort, so a row listed
    // twice still fails the comparison.
    static std::vector<std::string> Sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
};

using V = std::vector<std::string>;

TEST_F(ListTest, CompletedScopeProjectSearchAndPriority) {
    SeedProject("live");
    SeedProject("shelved", true);
    // The priority is left empty on purpose: the lookup with priority 0 below must find this row.
    Seed({.content = "Inbox Done", .done = true, .priority = std::nullopt});
    Seed({.content = "live done", .project = "live", .done = true, .priority = 1});
    Seed({.content = "shelved done", .project = "shelved", .done = true, .priority = 2});
    Seed({.content = "open one"});

    // Without a project in the scope, the done row of the shelved project stays out; it shows only
    // when that project is named, as in the next check.
    EXPECT_EQ(Sorted(Contents(Completed({}).Rows)), (V{"Inbox Done", "live done"}));
    EXPECT_EQ(Contents(Completed({.Project = "shelved"}).Rows), V{"shelved done"});
    EXPECT_EQ(Contents(Completed({.Project = ""}).Rows), V{"Inbox Done"});

    // A search of spaces does not filter; case of the text does not matter; priority 0 finds NULL.
    EXPECT_EQ(Completed({.Search = "   "}).Total, 2);
    // The content starts with the word, so this matches only if the leading space of the search is
    // dropped.
    EXPECT_EQ(Contents(Completed({.Search = " INBOX "}).Rows), V{"Inbox Done"});
    auto p0 = Completed({.Priority = 0});
    EXPECT_EQ(Contents(p0.Rows), V{"Inbox Done"});
    // allDone ignores search and priority.
    EXPECT_EQ(p0.AllDone, 2);
    // The project scope still applies to allDone: three rows are done, but the one in the shelved
    // project is not counted.
    EXPECT_EQ(Completed({.Search = "nothing like this"}).AllDone, 2);
    EXPECT_EQ(Completed({.Search = "nothing like this"}).Total, 0);
}

// Shows which done rows get a line of their own. The families of "done parent" and "closed parent"
// differ in the open sibling: with it, the done child is listed too; without it, the child is left
// to its parent and comes only in Related. A done row under an open parent is in neither.
TEST_F(ListTest, CompletedNestingAndRelatedRows) {
    Seed({.content = "open parent"});
    Seed({.content = "done under open", .parent = "open parent", .done = true});
    Seed({.content = "done parent", .done = true});
    Seed({.content = "done sibling", .parent = "done parent", .done = true});
    Seed({.content = "open sibling", .parent = "done parent"});
    Seed({.content = "closed parent", .done = true});
    Seed({.content = "covered child", .parent = "closed parent", .done = true});

    auto nested = Completed({});
    EXPECT_EQ(Sorted(Contents(nested.Rows)), (V{"closed parent", "done parent", "done sibling"}));
    // The page rows' families come along in "related", without the page rows themselves.
    EXPECT_EQ(Sorted(Contents(nested.Related)), (V{"covered child", "open sibling"}));
    // Counts the done rows that nesting keeps off the list as well: three listed, plus "covered
    // child" and "done under open".
    EXPECT_EQ(nested.AllDone, 5);

    // Flat drops the nesting rules, so each of the five done rows is listed and no family has to
    // be sent along.
    auto flat = Completed({.Flat = true});
    EXPECT_EQ(flat.Total, 5);
    EXPECT_TRUE(flat.Related.empty());
    EXPECT_TRUE(flat.ToJson()["related"].is_null());

    // Once its open parent is archived, the done subtask stands on its own.
    Sql("UPDATE todos SET archived_at = '2025-03-01 00:00:00+00:00' WHERE content = 'open parent'");
    // The three rows from before plus "done under open". The update touches the parent alone, so
    // the child itself is still unarchived.
    EXPECT_EQ(Completed({}).Total, 4);
}

// Runs the same scope through both SQL passes and requires the same ids. The seeded text mixes
// letter case, accents, Chinese characters, quotes and brackets, since those are the places where
// an index lookup and a scan could disagree.
TEST_F(ListTest, ASearchThroughTheContentIndexListsWhatTheScanLists) {
    SeedProject("shelved", true);
    Seed({.content = "Open PARENT \u00E9t\u00E9"});
    Seed({.content = "done under open parent", .parent = "Open PARENT \u00E9t\u00E9", .done = true});
    Seed({.content = "Done Parent: \u4E2D\u6587\u6D4B\u8BD5!", .done = true});
    Seed({.content = "done sibling (\u4E2D\u6587)", .parent = "Done Parent: \u4E2D\u6587\u6D4B\u8BD5!", .done = true});
    Seed({.content = "open sibling", .parent = "Done Parent: \u4E2D\u6587\u6D4B\u8BD5!"});
    Seed({.content = "shelved DONE \u00C9T\u00C9", .project = "shelved", .done = true, .priority = 1});
    Seed({.content = "\u0130stanbul \"quoted\" done", .done = true});
    // The rows each pass puts on the list, by id: the scan's over every done row of the scope, the
    // index's over the rows it finds.
    auto listed = [&](const db::Condition& pass) {
        std::vector<int64_t> ids;
        auto st = db_->ReadTx([&](db::Tx& tx) {
            return tx.Query(pass.sql, pass.args, [&](const db::Row& r) -> Status {
                // A pass may return rows that are not on the list: column 2 tells whether the row
                // is listed, column 0 is its id.
                if (r.Bool(2)) ids.push_back(r.Int(0));
                return ok();
            });
        });
        EXPECT_TRUE(st) << st.error().message;
        // The passes may return rows in different orders; only the set of ids is compared.
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    int served = 0;
    for (const char* search : {"done", "DONE", " Done Parent ", "\u00C9t\u00E9", "\u4E2D\u6587", "\u4E2D\u6587\u6D4B",
                               "(\u4E2D\u6587", "istanbul", "\"quoted\"", "sibling (", "nothing like it", "d", "on"})
        for (std::optional<std::string> project : {std::optional<std::string>(), std::optional<std::string>("shelved")})
            for (bool flat : {false, true}) {
                TodoListScope scope{.Project = project, .Search = search, .Priority = std::nullopt, .Flat = flat};
                auto match = rows::SearchMatch(scope);
                // Without a match there is no index pass to compare with, so the combination is
                // skipped and not counted in served.
                if (!match) continue;
                ++served;
                EXPECT_EQ(listed(rows::CompletedSearchPass(scope, *match)), listed(rows::CompletedPass(scope)))
                    << search << (flat ? " flat" : "") << (project ? " shelved" : "");
                auto page = Completed(scope);
                // The page's allDone must equal that of the same scope without a search, whichever
                // way the search was run.
                EXPECT_EQ(page.AllDone, Completed({.Project = project, .Flat = flat}).AllDone) << search;
            }
    // Keeps the loop from passing by skipping too much. Of the thirteen terms ten must get a
    // match, each with two projects and two flat settings, which makes 40. The other three fit the
    // terms shorter than three characters: the two Chinese characters alone, "d" and "on".
    EXPECT_EQ(served, 2 * 2 * 10);
}

// Forty-five done rows make pages of 20, 20 and 5, which covers a full page, a short last page and
// an offset past the end.
TEST_F(ListTest, CompletedPageBoundariesAndTarget) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 45; ++i) ids.push_back(Seed({.content = "done " + std::to_string(i), .done = true}));
    int64_t open = Seed({.content = "still open"});
    // Equal done times: newest id first.
    auto first = Completed({.Flat = true});
    ASSERT_EQ(first.Rows.size(), 20u);
    EXPECT_EQ(first.Rows.front().ID, static_cast<uint64_t>(ids.back()));
    EXPECT_EQ(first.Total, 45);
    EXPECT_EQ(first.NextOffset, 20);
    EXPECT_EQ(Completed({.Flat = true}, 20).NextOffset, 40);
    auto last = Completed({.Flat = true}, 40);
    EXPECT_EQ(last.Rows.size(), 5u);
    EXPECT_EQ(last.NextOffset, -1);
    // An offset past the end is not an error: the page has no rows and no next offset but still
    // reports the full total.
    auto past = Completed({.Flat = true}, 100);
    EXPECT_TRUE(past.Rows.empty());
    EXPECT_EQ(past.Total, 45);
    EXPECT_EQ(past.NextOffset, -1);
    // Calls the controller directly because the helper would turn the expected error into a test
    // failure.
    auto neg = c_->pages.GetCompletedTodoPage(TodoPageRequest{{}, -1, 0});
    ASSERT_FALSE(neg);
    EXPECT_EQ(neg.error().message, "invalid todo page offset");

    // A target on a later page leads "related"; an open task adds nothing.
    auto target = Completed({.Flat = true}, 0, static_cast<uint64_t>(ids.front()));
    ASSERT_FALSE(target.Related.empty());
    EXPECT_EQ(target.Related.front().ID, static_cast<uint64_t>(ids.front()));
    EXPECT_TRUE(Completed({.Flat = true}, 0, static_cast<uint64_t>(open)).Related.empty());
    // The newest row is already on the first page, so naming it as the target must not send it
    // twice.
    EXPECT_TRUE(Completed({.Flat = true}, 0, static_cast<uint64_t>(ids.back())).Related.empty());

    // The last full page also ends the list.
    Sql("DELETE FROM todos WHERE content IN ('done 0', 'done 1', 'done 2', 'done 3', 'done 4')");
    // Forty rows remain, so offset 20 plus 20 rows ends exactly at the total. A next offset of 40
    // would lead to an empty page.
    EXPECT_EQ(Completed({.Flat = true}, 20).NextOffset, -1);
}

TEST_F(ListTest, CompletedAndArchiveOrderByInstantAcrossOffsets) {
    // As text the +08:00 value sorts later; as an instant it is an hour earlier.
    int64_t early = Seed({.content = "early", .done = true});
    int64_t late = Seed({.content = "late", .done = true});
    // 10:00 at +08:00 is 02:00 UTC, which comes before the other row's 03:00 UTC.
    Sql("UPDATE todos SET done_at = '2025-03-01 10:00:00+08:00' WHERE id = ?", {early});
    Sql("UPDATE todos SET done_at = '2025-03-01 03:00:00+00:00' WHERE id = ?", {late});
    EXPECT_EQ(Contents(Completed({}).Rows), (V{"late", "early"}));
    // Copies the same mixed offsets to the archive time, so both archive reads face the ordering
    // problem the completed page just did.
    Sql("UPDATE todos SET archived_at = done_at");
    EXPECT_EQ(Contents(Archived({}).Rows), (V{"late", "early"}));
    auto all = c_->archive.GetArchivedTodos();
    ASSERT_TRUE(all);
    EXPECT_EQ(Contents(*all), (V{"late", "early"}));
}

TEST_F(ListTest, ArchivePageAndParentNames) {
    SeedProject("shelved", true);
    Seed({.content = "archived parent", .done = true, .archived = true});
    Seed({.content = "archived child", .parent = "archived parent", .done = true, .archived = true});
    Seed({.content = "active parent"});
    Seed({.content = "lonely archived child", .parent = "active parent", .done = true, .archived = true});
    Seed({.content = "in shelved project", .project = "shelved", .done = true, .archived = true});

    auto page = Archived({});
    // Unlike the completed list, the archive shows rows of the shelved project without its being
    // named, so all four count.
    EXPECT_EQ(page.Total, 4);
    // All four archived rows are done, yet the archive page reports 0 here.
    EXPECT_EQ(page.AllDone, 0);
    ASSERT_TRUE(page.ParentNames);
    // Two archived rows have a parent, but only the archived parent gets a name entry; the one
    // that is still active does not.
    ASSERT_EQ(page.ParentNames->size(), 1u);
    EXPECT_EQ(page.ParentNames->front().second, "archived parent");
    auto j = page.ToJson();
    EXPECT_EQ(j["parentNames"].size(), 1u);
    EXPECT_EQ(Contents(Archived({.Search = "SHELVED"}).Rows), V{"in shelved project"});
    // With no rows, "rows" is still an array while "parentNames" becomes null, so a reader of the
    // JSON must accept both forms.
    auto empty = Archived({.Search = "zzz"});
    EXPECT_TRUE(empty.ToJson()["parentNames"].is_null());
    EXPECT_EQ(empty.ToJson()["rows"], Json::array());
}

TEST_F(ListTest, ActivePagesByKey) {
    // Two rows without a creation time come first.
    int64_t null_a = Seed({.content = "null a", .created = "NULL"});
    int64_t null_b = Seed({.content = "null b", .created = "NULL"});
    // With the two rows above this makes 256 open rows, exactly one page. Next must stay empty
    // then: a full page alone does not mean that more follows.
    for (int i = 0; i < 254; ++i) Seed({.content = "open " + std::to_string(i)});
    Seed({.content = "done top", .done = true});  // never listed
    auto page = c_->pages.GetActiveTodoPage(std::nullopt);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->Rows.size(), 256u);
    EXPECT_FALSE(page->Next);
    EXPECT_EQ(page->Rows[0].ID, static_cast<uint64_t>(null_a));
    EXPECT_TRUE(page->ToJson()["next"].is_null());

    // The 257th open row is the one that makes the first page carry a cursor.
    Seed({.content = "open 257"});
    page = c_->pages.GetActiveTodoPage(std::nullopt);
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->Next);
    EXPECT_EQ(page->Next->ID, page->Rows.back().ID);
    // The cursor carries the column's text as stored. A time that was parsed and formatted again
    // might differ from it and miss the place in the list.
    EXPECT_EQ(page->Next->CreatedAt, One("SELECT created_at FROM todos WHERE id = ?", {int64_t(page->Rows.back().ID)}));
    auto second = c_->pages.GetActiveTodoPage(page->Next);
    ASSERT_TRUE(second);
    EXPECT_EQ(Contents(second->Rows), V{"open 257"});
    EXPECT_FALSE(second->Next);

    // A cursor from a row without a creation time continues with the other NULL rows, then the rest.
    auto after_null = c_->pages.GetActiveTodoPage(ActiveTodoCursor{std::nullopt, static_cast<uint64_t>(null_a)});
    ASSERT_TRUE(after_null);
    EXPECT_EQ(after_null->Rows[0].ID, static_cast<uint64_t>(null_b));
    EXPECT_EQ(after_null->Rows[1].Content, "open 0");
}

// The page's text is written row by row without a tree; it must be the tree's text byte for byte.
TEST_F(ListTest, ActivePageTextIsTheTreeWritten) {
    // Dereferences the parse result unchecked, so the argument has to be a valid RFC 3339 literal.
    auto at = [](std::string_view s) { return *Time::ParseRFC3339(s); };
    ActiveTodoPage page;
    // Almost everything keeps its default, which covers the way empty and absent fields are
    // written.
    TodoResponse plain;
    plain.ID = 1;
    page.Rows.push_back(plain);
    // Fills the fields with values that are hard to write: fractions of a second, offsets, both
    // integer extremes, quotes and non-ASCII text.
    TodoResponse full;
    full.SubtaskOrder = -3;
    full.Materials = std::vector<model::TaskMaterial>{{"m1", "note \"quoted\"", std::nullopt, at("2026-01-02T03:04:05Z")},
                                                      {"m2", "", std::vector<std::string>{"a.png"}, Time()}};
    full.CompletionTimeUnknown = true;
    full.Reminder = model::TaskReminder{"absolute", at("2026-03-01T08:00:00.5+02:00"), 0, "08:00", "Europe/Paris"};
    full.FocusDate = "2026-02-03";
    full.FocusOrder = 7;
    full.DueDate = "2026-02-04";
    full.PlannedDate = "2026-02-05";
    full.ArchivedAt = at("2026-02-06T00:00:00.123456789Z");
    full.ProjectUUID = "p-\u00e9";
    full.ParentUUID = "parent";
    full.UpdatedAt = "2026-02-07T10:11:12.000000001+05:30";
    full.Due = at("2026-02-08T23:59:59-08:00");
    // The smallest 64-bit integer has to be computed, because 9223372036854775808 without the sign
    // does not fit the signed type.
    full.Priority = -9223372036854775807 - 1;
    // The largest unsigned 64-bit value; a writer that went through a signed integer would print
    // -1.
    full.ParentID = 18446744073709551615u;
    full.DoneAt = at("2026-02-09T00:00:00Z");
    full.ID = 42;
    // Holds a control character, a line separator, valid UTF-8 and a lone 0xFF byte, which is not
    // valid UTF-8. The spaces after \x01 and \xFF end the escapes; without them the "c" and the
    // "b" would be read as further hex digits.
    full.Content = "line\nbreak \t tab \x01 ctl \"q\" \\ back </script> & \u2028 \xE2\x9C\x93 \xFF bad";
    full.IsDone = full.IsExpired = true;
    full.CreatedAt = "2026-02-01 09:00:00";
    full.UUID = "u-42";
    full.Images = {"one.png", "two \"x\".jpg"};
    page.Rows.push_back(full);
    // The comparison is made for three forms of the cursor: absent, with a time, and without a
    // time. The last one also has no rows.
    EXPECT_EQ(page.ToJsonText(), json::Write(page.ToJson()));
    page.Next = ActiveTodoCursor{"2026-02-01 09:00:00", 42};
    EXPECT_EQ(page.ToJsonText(), json::Write(page.ToJson()));
    page.Next = ActiveTodoCursor{std::nullopt, 0};
    page.Rows.clear();
    EXPECT_EQ(page.ToJsonText(), json::Write(page.ToJson()));

    // And a page read from the database, subtasks and projects among its rows.
    SeedProject("live");
    Seed({.content = "root", .project = "live", .priority = 2});
    Seed({.content = "child \u00e9", .parent = "root", .project = "live"});
    Seed({.content = "no time", .created = "NULL"});
    Add(R"({"content":"added","dueDate":"2026-05-01","plannedDate":"2026-04-30"})");
    auto read = c_->pages.GetActiveTodoPage(std::nullopt);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->Rows.size(), 4u);
    EXPECT_EQ(read->ToJsonText(), json::Write(read->ToJson()));
}

// One open ancestor anywhere above keeps a done row on the active list: "done leaf" stays although
// its direct parent is done. The child in another project does not benefit from the open root, and
// a done row without a parent is left out. The paged and the full read must agree on this.
TEST_F(ListTest, ActiveListKeepsSubtasksOfOpenAncestors) {
    Seed({.content = "root"});
    Seed({.content = "done mid", .parent = "root", .done = true});
    Seed({.content = "done leaf", .parent = "done mid", .done = true});
    Seed({.content = "done alone", .done = true});
    Seed({.content = "other project child", .parent = "root", .project = "elsewhere", .done = true});
    auto page = c_->pages.GetActiveTodoPage(std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(Contents(page->Rows), (V{"root", "done mid", "done leaf"}));
    auto all = c_->pages.GetActiveTodos();
    ASSERT_TRUE(all);
    EXPECT_EQ(Contents(*all), (V{"root", "done mid", "done leaf"}));
}

TEST_F(ListTest, ActivePageSkipsClosedRowsAndIsTheSameWithStatistics) {
    // Closed rows between open ones: the page still holds 256 listed rows and the cursor the last.
    Seed({.content = "root"});
    Seed({.content = "done by id", .parent = "root", .done = true});
    // Leaves the link to the parent in parent_id alone, so the row stays listed only if that link
    // is followed too.
    Sql("UPDATE todos SET parent_uuid = '' WHERE content = 'done by id'");
    Seed({.content = "closed root", .done = true});
    Seed({.content = "closed under closed", .parent = "closed root", .done = true});
    // Adds 300 open rows and 100 done ones, for i = 0, 3, up to 297. Listed are the 300 open rows,
    // "root" and "done by id": 302 in all.
    for (int i = 0; i < 300; ++i) {
        Seed({.content = "open " + std::to_string(i)});
        if (i % 3 == 0) Seed({.content = "done " + std::to_string(i), .done = true});
    }
    auto read_all = [&] {
        std::vector<std::string> out;
        std::optional<ActiveTodoCursor> cursor;
        std::vector<std::size_t> sizes;
        // The empty cursor means the first page and also the end, so it can be tested only after a
        // page has been read.
        do {
            auto page = c_->pages.GetActiveTodoPage(cursor);
            EXPECT_TRUE(page) << page.error().message;
            if (!page) break;
            for (const auto& r : page->Rows) out.push_back(r.Content);
            sizes.push_back(page->Rows.size());
            if (page->Next) {
                EXPECT_EQ(page->Next->ID, page->Rows.back().ID);
            }
            cursor = page->Next;
        } while (cursor);
        // Done rows passed over in between must not shorten a page: 302 listed rows split into 256
        // and 46.
        EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 46}));
        return out;
    };
    auto before = read_all();
    ASSERT_EQ(before.size(), 302u);
    EXPECT_EQ((V{before[0], before[1], before[2]}), (V{"root", "done by id", "open 0"}));
    // Gives SQLite table statistics, which may change the query plan. Neither the rows nor their
    // order may depend on that.
    Sql("ANALYZE");
    EXPECT_EQ(read_all(), before);
}

TEST_F(ListTest, CompletedPagesOfALongListAndSearch) {
    // More rows than the page keeps while counting; done times in a scrambled order.
    int64_t first = Seed({.content = "done 0", .done = true});
    // This is 1700000000 in Unix seconds, the base of the formula below, so row 0 takes the place
    // the formula gives for i = 0.
    Sql("UPDATE todos SET done_at = '2023-11-14 22:13:20+00:00' WHERE id = ?", {first});
    // Copies the seeded row 1499 times in one statement, changing the content, done time and uuid.
    // Since 7919 and 1500 share no factor, each i gets its own minute and no two done times are
    // equal; i = 1 lands on minute 419.
    Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1499) "
        "INSERT INTO todos (subtask_order, completion_time_unknown, focus_date, focus_order, due_date, planned_date, "
        "project_uuid, parent_uuid, created_at, updated_at, priority, content, done_at, uuid, is_only_local, username) "
        "SELECT subtask_order, completion_time_unknown, focus_date, focus_order, due_date, planned_date, project_uuid, "
        "parent_uuid, created_at, updated_at, priority, 'Done ' || i, "
        "strftime('%Y-%m-%d %H:%M:%S+00:00', 1700000000 + (i * 7919) % 1500 * 60, 'unixepoch'), 'bulk-' || i, "
        "is_only_local, username FROM todos, n WHERE todos.id = ?",
        {first});
    // The list's order by the formula that placed each row: newest done time first.
    std::vector<std::pair<int, std::string>> order;
    for (int i = 0; i < 1500; ++i) order.emplace_back((i * 7919) % 1500, (i ? "Done " : "done ") + std::to_string(i));
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Stops at the end of the list, so from offset 1490 it expects ten rows and not twenty.
    auto expect = [&](std::size_t from, std::size_t n) {
        V out;
        for (std::size_t i = from; i < from + n && i < order.size(); ++i) out.push_back(order[i].second);
        return out;
    };
    for (int64_t offset : {0, 20, 700, 1480, 1490}) {
        auto page = Completed({}, offset);
        EXPECT_EQ(Contents(page.Rows), expect(static_cast<std::size_t>(offset), 20)) << offset;
        EXPECT_EQ(page.Total, 1500);
        EXPECT_EQ(page.AllDone, 1500);
        // At offset 1480 the sum is 1500, which is not below the total, so the page is the last
        // one.
        EXPECT_EQ(page.NextOffset, offset + 20 < 1500 ? offset + 20 : -1);
    }
    // "done 1" finds 1 and 10-19, 100-199 and 1000-1499 regardless of case.
    auto found = Completed({.Search = "DONE 1"}, 600);
    EXPECT_EQ(found.Total, 1 + 10 + 100 + 500);
    EXPECT_EQ(found.AllDone, 1500);
    // 611 matches less the 600 skipped leave 11.
    EXPECT_EQ(found.Rows.size(), 11u);
    EXPECT_EQ(found.NextOffset, -1);
}

// Six open inbox tasks are seeded last but one, and the five newest come back, newest first, so
// "inbox 0" is cut. The done row is the newest of all and would lead the list if done rows
// counted.
TEST_F(ListTest, LiteInbox) {
    SeedProject("p");
    Seed({.content = "parent"});
    Seed({.content = "child", .parent = "parent"});
    Seed({.content = "in project", .project = "p"});
    for (int i = 0; i < 6; ++i) Seed({.content = "inbox " + std::to_string(i)});
    Seed({.content = "done", .done = true});
    auto lite = c_->pages.GetLiteInboxTasks();
    ASSERT_TRUE(lite);
    EXPECT_EQ(Contents(*lite), (V{"inbox 5", "inbox 4", "inbox 3", "inbox 2", "inbox 1"}));
}

TEST_F(ListTest, ParentCycleNeverHangs) {
    int64_t a = Seed({.content = "a"});
    int64_t b = Seed({.content = "b", .parent = "a", .done = true});
    // Closes the loop: a is now under b and b under a, with both parent columns set. A walk up or
    // down the tree that does not stop at rows already seen would never end.
    Sql("UPDATE todos SET parent_uuid = 'u-b', parent_id = ? WHERE id = ?", {b, a});
    Seed({.content = "c", .parent = "b"});
    auto page = c_->pages.GetActiveTodoPage(std::nullopt);
    ASSERT_TRUE(page) << page.error().message;
    // b is done but has the open a above it, so it is listed, and each row of the loop appears
    // once.
    EXPECT_EQ(Contents(page->Rows), (V{"a", "b", "c"}));
    auto all = c_->pages.GetActiveTodos();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3u);
    EXPECT_TRUE(c_->pages.GetCompletedTodoPage({}));
    // The whole cycle archives as one family once all of it is done.
    Sql("UPDATE todos SET done_at = '2025-02-20 08:00:00+08:00' WHERE content IN ('a', 'c')");
    // The request names a alone; the three ids in the answer show that b and c were reached
    // through the parent links. The restore below starts from b and must reach the same three.
    auto archived = c_->archive.ArchiveTodos(Json{{"items", {{{"id", a}, {"updatedAt", Token(a)}}}}}.dump());
    ASSERT_TRUE(archived) << archived.error().message;
    EXPECT_EQ(archived->IDs.size(), 3u);
    auto restored = c_->archive.RestoreArchivedTodos({static_cast<uint64_t>(b)});
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(restored->IDs.size(), 3u);
    auto moved = c_->moves.MoveTodos(Json{{"items", {{{"id", b}, {"updatedAt", Token(b)}}}}, {"detach", true}}.dump());
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->Tasks.size(), 3u);
    auto family = c_->subtasks.GetTaskChildContext("u-a");
    ASSERT_TRUE(family);
    EXPECT_EQ(family->Children.size(), 1u);
}

}  // namespace
}  // namespace kyv::todo::controller
