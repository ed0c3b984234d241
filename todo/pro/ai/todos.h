#pragma once
// The assistant's task store over the Controller: the tools' reads and writes, a revision-checked
// rewrite, and durable creates under an operation key. It reads and changes only the tasks the
// Controller's material filter admits, so another account's tasks on this device neither reach
// this account's model provider nor change through it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "todo/controller/controller.h"
#include "todo/db/db.h"
#include "todo/pro/ai/tools.h"

namespace kyv::todo::pro::ai {

inline constexpr std::string_view kOperationMissing = "operation identity or database missing";

class controllerTodoStore final : public OperationTodos {
public:
    // Either may be null: every call then fails as the store is not set up.
    controllerTodoStore(controller::Controller* tasks, std::shared_ptr<db::DB> db)
        : tasks_(tasks), db_(std::move(db)) {}

    Status Complete(uint64_t id) override;
    Result<uint64_t> Create(std::string_view content) override;
    Result<TodoItem> Get(uint64_t id) override;
    Result<std::vector<TodoItem>> ListActive() override;
    Result<std::vector<TodoItem>> ListRecentDone(int n) override;

    Result<uint64_t> CreateDraft(TodoDraft draft) override;
    Status Patch(uint64_t id, std::string_view patch) override;
    Status Reopen(uint64_t id) override;
    // The draft's content, deadlines and priority, only while the task is still at `earlier`'s revision.
    Status Rewrite(const TodoItem& earlier, TodoDraft draft);

    Result<uint64_t> CreateOperation(const Context& ctx, std::string_view key, std::string_view content) override;
    Result<uint64_t> CreateDraftOperation(const Context& ctx, std::string_view key, TodoDraft draft) override;
    Result<uint64_t> FindOperation(std::string_view key) override;
    // A task read from an image: `sourceImage` (a data URL) becomes its one image; a "completed"
    // draft makes it done with an unknown completion time.
    Result<uint64_t> CreateImageDraftOperation(const Context& ctx, std::string_view key, std::string_view projectUuid,
                                               std::string_view sourceImage, TodoDraft draft);

private:
    Result<controller::Controller*> controller();
    // The live, unarchived local tasks the material filter admits, in creation order.
    Result<std::vector<TodoItem>> visible();
    Result<uint64_t> insertOperation(const Context& ctx, std::string_view key, model::Zido task);

    controller::Controller* tasks_;
    std::shared_ptr<db::DB> db_;
};

}  // namespace kyv::todo::pro::ai
