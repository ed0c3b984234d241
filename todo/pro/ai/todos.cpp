/*
 * Serves the assistant's task reads and writes from the Controller and the task database. Reads
 * start from visible(), which keeps the tasks that both the Controller lists and the material
 * filter admits; the list methods and Get then narrow that result. Plain writes go to the
 * Controller's task service as JSON or a status word. Creates under an operation key derive the
 * task's UUID from the key, and FindOperation derives it again to find the task later. The
 * Controller and the database are checked separately, since some calls need only one of them.
 */
#include "todo/pro/ai/todos.h"

#include <algorithm>
#include <set>

#include "todo/pro/store/identity.h"

namespace kyv::todo::pro::ai {
namespace {

constexpr std::string_view kNotInitialized = "controller is not initialized";

TodoItem ItemOf(const model::TodoResponse& t) {
    TodoItem i;
    i.CompletionTimeUnknown = t.CompletionTimeUnknown;
    i.DueDate = t.DueDate;
    i.ProjectUUID = t.ProjectUUID;
    i.UpdatedAt = t.UpdatedAt;
    i.ID = t.ID;
    i.Content = t.Content;
    i.IsDone = t.IsDone;
    i.CreatedAt = t.CreatedAt;
    i.Due = t.Due;
    i.Priority = t.Priority;
    i.ParentID = t.ParentID;
    i.DoneAt = t.DoneAt;
    return i;
}

std::string TaskID(uint64_t id) { return std::to_string(id); }

// Drops the returned task and passes the error on whole.
Status Done(const Result<model::TodoResponse>& r) {
    if (!r) return fail(r.error());
    return ok();
}

}  // namespace

Result<controller::Controller*> controllerTodoStore::controller() {
    if (!tasks_) return fail(std::string(kNotInitialized));
    return tasks_;
}

// Makes two separate reads and returns their intersection, so a task that only one of them found
// is left out.
Result<std::vector<TodoItem>> controllerTodoStore::visible() {
    auto c = controller();
    KYV_TRY(c);
    auto all = (*c)->tasks.GetTodos();
    KYV_TRY(all);
    db::Condition scope = (*c)->core.MaterialQuery();
    auto admitted = (*c)->core.database()->Read<std::set<uint64_t>>([&](db::Tx& tx) -> Result<std::set<uint64_t>> {
        std::set<uint64_t> ids;
        // Has no test for archived or deleted tasks. Such ids may enter the set, but they match
        // nothing that GetTodos returned.
        KYV_TRY(tx.Query("SELECT id FROM todos WHERE " + scope.sql, scope.args, [&](const db::Row& r) -> Status {
            ids.insert(static_cast<uint64_t>(r.Int(0)));
            return ok();
        }));
        return ids;
    });
    KYV_TRY(admitted);
    std::vector<TodoItem> out;
    out.reserve(all->size());
    // Walks the Controller's list rather than the set, which keeps the list's order. The set only
    // answers whether an id is admitted.
    for (const auto& t : *all)
        if (admitted->contains(t.ID)) out.push_back(ItemOf(t));
    return out;
}

Result<std::vector<TodoItem>> controllerTodoStore::ListActive() {
    auto all = visible();
    KYV_TRY(all);
    std::erase_if(*all, [](const TodoItem& i) { return i.IsDone; });
    return all;
}

Result<std::vector<TodoItem>> controllerTodoStore::ListRecentDone(int n) {
    auto all = visible();
    KYV_TRY(all);
    std::erase_if(*all, [](const TodoItem& i) { return !i.IsDone; });
    // Keeps the last n in creation order, whenever they were finished. With 60 done tasks and n =
    // 50 the first ten are erased; n of 0 or less, or at least the size, keeps them all.
    if (n > 0 && static_cast<std::size_t>(n) < all->size()) all->erase(all->begin(), all->end() - n);
    return all;
}

// Searches the filtered list instead of asking for the id directly, so a missing, archived or
// refused task gives the same error.
Result<TodoItem> controllerTodoStore::Get(uint64_t id) {
    auto all = visible();
    KYV_TRY(all);
    for (auto& i : *all)
        if (i.ID == id) return std::move(i);
    return fail("todo not found");
}

Result<uint64_t> controllerTodoStore::Create(std::string_view content) {
    auto c = controller();
    KYV_TRY(c);
    // Building the JSON through the writer escapes quotes and line breaks in the content.
    auto added = (*c)->tasks.AddTodo(json::Write(Json{{"content", content}}));
    KYV_TRY(added);
    return added->ID;
}

// Makes no visibility check here, unlike Patch. It depends on the Controller to refuse a task
// outside the scope, and so does Reopen.
Status controllerTodoStore::Complete(uint64_t id) {
    auto c = controller();
    KYV_TRY(c);
    return Done((*c)->tasks.SetTodoStatus(TaskID(id), "completed"));
}

Status controllerTodoStore::Reopen(uint64_t id) {
    auto c = controller();
    KYV_TRY(c);
    return Done((*c)->tasks.SetTodoStatus(TaskID(id), "active"));
}

Result<uint64_t> controllerTodoStore::CreateDraft(TodoDraft draft) {
    auto c = controller();
    KYV_TRY(c);
    // Checked before anything is written, so a priority of 7, for example, fails here and leaves
    // no task.
    KYV_TRY(draft.Validate());
    auto added = (*c)->tasks.AddTodo(json::Write(draft.ToJson()));
    KYV_TRY(added);
    return added->ID;
}

Status controllerTodoStore::Patch(uint64_t id, std::string_view patch) {
    // Only a task this account may see is patched.
    KYV_TRY(Get(id));
    // The controller is dereferenced without a check because Get has already failed if there is
    // none.
    return Done((*controller())->tasks.PatchTodo(TaskID(id), patch));
}

Status controllerTodoStore::Rewrite(const TodoItem& earlier, TodoDraft draft) {
    auto c = controller();
    KYV_TRY(c);
    // A draft without a due time sends an explicit null instead of leaving the field out. The
    // draft's ParentID is not sent.
    Json patch{{"content", draft.Content},
               {"dueDate", draft.DueDate},
               {"due", draft.Due ? Json(draft.Due->RFC3339Nano()) : Json(nullptr)},
               {"priority", draft.Priority}};
    // Passes the revision that the caller read. If the task has been edited since, its UpdatedAt
    // differs and the Controller refuses the patch, so the newer edit survives.
    return Done((*c)->tasks.PatchTodoIfCurrent(TaskID(earlier.ID), json::Write(patch), earlier.UpdatedAt));
}

// The shared end of the two plain operation creates. It needs the database but not the Controller,
// whose clock is replaced by the system clock when there is none.
Result<uint64_t> controllerTodoStore::insertOperation(const Context& ctx, std::string_view key, model::Zido task) {
    if (!db_ || key.empty()) return fail(std::string(kOperationMissing));
    task.UUID = store::operationUUID(key);
    Clock& clock = tasks_ ? tasks_->core.clock() : SystemClock::instance();
    // Binding the database to the context makes the write fail once the call has ended, so a
    // cancelled call leaves no task behind.
    auto made = db::BoundDB(db_, ctx).Write<model::TodoResponse>(
        [&](db::Tx& tx) { return controller::CreateTodoRecord(tx, task, clock); });
    KYV_TRY(made);
    return made->ID;
}

Result<uint64_t> controllerTodoStore::CreateOperation(const Context& ctx, std::string_view key, std::string_view content) {
    model::Zido task;
    task.Content = std::string(content);
    return insertOperation(ctx, key, std::move(task));
}

Result<uint64_t> controllerTodoStore::CreateDraftOperation(const Context& ctx, std::string_view key, TodoDraft draft) {
    KYV_TRY(draft.Validate());
    model::Zido task;
    task.Content = draft.Content;
    task.DueDate = draft.DueDate;
    task.Due = draft.Due;
    task.Priority = draft.Priority;
    task.ParentID = draft.ParentID;
    return insertOperation(ctx, key, std::move(task));
}

// Each check comes before the create, so a refused draft writes nothing. Unlike the other
// operation creates, this one needs the Controller as well as the database.
Result<uint64_t> controllerTodoStore::CreateImageDraftOperation(const Context& ctx, std::string_view key,
                                                               std::string_view projectUuid,
                                                               std::string_view sourceImage, TodoDraft draft) {
    KYV_TRY(draft.Validate());
    // The image must have settled whether the task is done. Any other state is returned as a
    // request for confirmation instead of being taken as pending.
    if (draft.SourceState != "pending" && draft.SourceState != "completed")
        return fail("IMAGE_STATE_CONFIRMATION_REQUIRED");
    if (!db_ || key.empty() || draft.ParentID) return fail("invalid image task operation");
    auto c = controller();
    KYV_TRY(c);
    // The create below is not given the context, so this is the last point at which a cancelled
    // call is stopped.
    if (auto e = ctx.err()) return fail(*e);
    model::Zido task;
    task.UUID = store::operationUUID(key);
    task.Content = draft.Content;
    task.DueDate = draft.DueDate;
    task.Due = draft.Due;
    task.Priority = draft.Priority;
    task.ProjectUUID = std::string(projectUuid);
    task.CompletionTimeUnknown = draft.SourceState == "completed";
    auto made = controller::CreateImageTodoRecord((*c)->core, db_.get(), sourceImage, std::move(task));
    KYV_TRY(made);
    return made->ID;
}

// An unknown key gives 0 and no error, so callers must test the value as well as the result. Done
// and archived tasks are still found; deleted ones are not.
Result<uint64_t> controllerTodoStore::FindOperation(std::string_view key) {
    if (!db_ || key.empty()) return fail(std::string(kOperationMissing));
    const std::string id = store::operationUUID(key);
    return db_->Read<uint64_t>([&](db::Tx& tx) -> Result<uint64_t> {
        // Stays 0 when no row matches, because the callback then never runs.
        uint64_t found = 0;
        KYV_TRY(tx.Query("SELECT id FROM todos WHERE username = ? AND uuid = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
                         {std::string(controller::kLocalUser), id}, [&](const db::Row& r) -> Status {
                             found = static_cast<uint64_t>(r.Int(0));
                             return ok();
                         }));
        return found;
    });
}

}  // namespace kyv::todo::pro::ai
