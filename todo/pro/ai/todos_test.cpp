// The assistant's task store over a real task database: operation identities, the reads the
// tools see, and the material filter that keeps other accounts' tasks out of reach.
#include "todo/pro/ai/todos.h"

#include <gtest/gtest.h>

#include "todo/pro/testing/fixture.h"

namespace kyv::todo::pro::ai {
namespace {

// A success gives an empty string, so comparing the result with an error text also proves that the
// call failed.
template <class T>
std::string Err(const Result<T>& r) {
    return r ? "" : r.error().message;
}

// Puts a real Controller and the store under test over the fixture's database, so the checks pass
// through the same SQL and task rules as the assistant's calls.
class TodoStoreTest : public pro::testing::ServiceTest {
protected:
    void SetUp() override {
        // The base must run first, because it provides the db_ that both objects below are built
        // on.
        ServiceTest::SetUp();
        tasks_ = std::make_unique<controller::Controller>(db_);
        store_ = std::make_unique<controllerTodoStore>(tasks_.get(), db_);
    }
    uint64_t Add(const std::string& content, bool done = false) {
        auto id = store_->Create(content);
        EXPECT_TRUE(id) << Err(id);
        if (done) {
            EXPECT_TRUE(store_->Complete(*id));
        }
        return *id;
    }
    // Sets states that the store has no method for, such as archived or deleted. A failed ASSERT
    // here leaves only this helper, not the test that called it.
    void Exec(const std::string& sql, db::Values args = {}) {
        auto n = db_->Write<int64_t>([&](db::Tx& tx) { return tx.Exec(sql, args); });
        ASSERT_TRUE(n) << Err(n);
    }
    std::unique_ptr<controller::Controller> tasks_;
    // Declared after tasks_ so that it is destroyed first, since it holds a plain pointer to the
    // Controller. The name hides the base fixture's own store_.
    std::unique_ptr<controllerTodoStore> store_;
};

// Follows one key through open, done, archived and deleted. Only deletion makes it unknown again,
// while archiving already hides the task from the normal reads.
TEST_F(TodoStoreTest, OperationsAreFoundAgainUntilDeleted) {
    const Context ctx = Context::Background();
    EXPECT_EQ(Err(store_->FindOperation("")), "operation identity or database missing");
    EXPECT_EQ(Err(store_->CreateOperation(ctx, "", "x")), "operation identity or database missing");
    // A key that was never used is an answer of 0, not an error; only an empty key or a missing
    // database is an error.
    EXPECT_EQ(*store_->FindOperation("D1"), 0u);

    auto id = store_->CreateOperation(ctx, "D1", "pay rent");
    ASSERT_TRUE(id) << Err(id);
    EXPECT_EQ(*store_->FindOperation("D1"), *id);
    ASSERT_TRUE(store_->Complete(*id));
    EXPECT_EQ(*store_->FindOperation("D1"), *id);
    Exec("UPDATE todos SET archived_at = '2030-01-01 00:00:00+00:00' WHERE id = ?", {*id});
    EXPECT_EQ(*store_->FindOperation("D1"), *id);
    EXPECT_EQ(Err(store_->Get(*id)), "todo not found");  // archived: not among the reads
    Exec("UPDATE todos SET deleted_at = archived_at WHERE id = ?", {*id});
    EXPECT_EQ(*store_->FindOperation("D1"), 0u);

    // The padded content shows that the draft is trimmed before it is stored.
    ai::TodoDraft draft{.DueDate = "2030-01-02", .Content = "  draft  ", .Priority = 2};
    auto made = store_->CreateDraftOperation(ctx, "D3", draft);
    ASSERT_TRUE(made) << Err(made);
    auto item = store_->Get(*made);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Content, "draft");
    EXPECT_EQ(item->DueDate, "2030-01-02");
    EXPECT_EQ(item->Priority, 2);
    EXPECT_EQ(Err(store_->CreateDraftOperation(ctx, "D4", {.Content = "x", .Priority = 7})), "priority must be 0, 1, or 2");

    // An ended call writes nothing.
    Context ended = Context::WithCancel(ctx);
    ended.cancel();
    EXPECT_FALSE(store_->CreateOperation(ended, "D5", "late"));
    EXPECT_EQ(*store_->FindOperation("D5"), 0u);

    // With neither part set up, a read reports the missing Controller, while an operation lookup,
    // which does not use it, reports the missing database.
    controllerTodoStore bare(nullptr, nullptr);
    EXPECT_EQ(Err(bare.ListActive()), "controller is not initialized");
    EXPECT_EQ(Err(bare.FindOperation("D1")), "operation identity or database missing");
}

// The 60 finished tasks are more than the 50 asked for, so both the cut and the order can be
// checked.
TEST_F(TodoStoreTest, ListsKeepCreationOrderAndTheLastFinished) {
    std::vector<uint64_t> done;
    for (int i = 0; i < 60; ++i) done.push_back(Add("done " + std::to_string(i), true));
    const uint64_t open = Add("open");
    auto recent = store_->ListRecentDone(50);
    ASSERT_TRUE(recent);
    ASSERT_EQ(recent->size(), 50u);
    // Of indices 0 to 59 the last 50 are 10 to 59, oldest first. The open task was created later
    // but takes none of the places.
    EXPECT_EQ(recent->front().ID, done[10]);
    EXPECT_EQ(recent->back().ID, done[59]);
    EXPECT_EQ(store_->ListRecentDone(0)->size(), 60u);
    auto active = store_->ListActive();
    ASSERT_EQ(active->size(), 1u);
    EXPECT_EQ(active->front().ID, open);
    EXPECT_EQ(active->front().Content, "open");
    // Reopening an old task moves it to the active list, which then holds it and the one added as
    // open.
    ASSERT_TRUE(store_->Reopen(done[0]));
    EXPECT_EQ(store_->ListActive()->size(), 2u);
}

TEST_F(TodoStoreTest, PatchAndRewrite) {
    const uint64_t id = Add("old");
    ASSERT_TRUE(store_->Patch(id, R"({"priority":1,"due":null})"));
    // Keeps the revision of this moment. The next patch moves the task past it, which makes this
    // copy stale for the rewrite that follows.
    auto read = store_->Get(id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Priority, 1);
    ASSERT_TRUE(store_->Patch(id, R"({"content":"edited meanwhile"})"));
    // Rewriting from the earlier read fails and changes nothing.
    EXPECT_FALSE(store_->Rewrite(*read, {.Content = "rewritten"}));
    EXPECT_EQ(store_->Get(id)->Content, "edited meanwhile");
    // The same kind of rewrite succeeds once it starts from a fresh read.
    ASSERT_TRUE(store_->Rewrite(*store_->Get(id), {.DueDate = "2030-05-01", .Content = "rewritten"}));
    EXPECT_EQ(store_->Get(id)->Content, "rewritten");
    EXPECT_EQ(store_->Get(id)->DueDate, "2030-05-01");
    // No task has this id, and the error is the one from the visibility check that Patch makes
    // before it writes.
    EXPECT_EQ(Err(store_->Patch(999, R"({"priority":1})")), "todo not found");
}

TEST_F(TodoStoreTest, TasksTheMaterialFilterRefusesAreOutOfReach) {
    const uint64_t mine = Add("mine");
    const uint64_t theirs = Add("theirs");
    // Shows that both status changes work on this task while it is in scope, so the refusals below
    // come from the filter and not from the task.
    ASSERT_TRUE(store_->Complete(theirs));
    ASSERT_TRUE(store_->Reopen(theirs));
    // From here only `mine` is this account's.
    tasks_->core.SetMaterialScope([mine] { return db::Condition{"todos.id = ?", {mine}}; });
    // The scope now admits a single id. The other task still exists in the database but must be
    // missing from lists, lookups and changes alike.
    auto active = store_->ListActive();
    ASSERT_EQ(active->size(), 1u);
    EXPECT_EQ(active->front().ID, mine);
    EXPECT_EQ(Err(store_->Get(theirs)), "todo not found");
    EXPECT_FALSE(store_->Patch(theirs, R"({"content":"changed"})"));
    EXPECT_FALSE(store_->Complete(theirs));
    EXPECT_FALSE(store_->Reopen(theirs));
    // Asks the Controller directly, because the store no longer returns this task.
    auto all = tasks_->tasks.GetTodos();
    for (const auto& t : *all) {
        if (t.ID == theirs) {
            EXPECT_EQ(t.Content, "theirs");
        }
    }
    // The task in scope was never completed and the other is filtered out, so nothing finished is
    // left to list.
    EXPECT_TRUE(store_->ListRecentDone(0)->empty());
}

}  // namespace
}  // namespace kyv::todo::pro::ai
