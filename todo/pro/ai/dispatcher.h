#pragma once
// The tool dispatcher of a chat's core: it tells the turn of each tool call, checks that the call
// still belongs to the signed-in account and the live runtime, and runs the tool once under a
// journal row keyed by the core's dispatch id. A repeated dispatch id gets the stored result of a
// run that succeeded and never runs again; a task a run creates carries the operation identity of
// the dispatch id, so a run whose outcome was lost is settled later by finding its task.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "todo/pro/ai/runtime.h"
#include "todo/pro/ai/tools.h"
#include "todo/pro/corehost/host.h"
#include "todo/pro/corehost/session.h"
#include "todo/pro/store/journal.h"

namespace kyv::todo::pro::ai {

inline constexpr std::string_view kInvalidBreakdown = "invalid breakdown arguments";

// Receives a turn's events.
using ChatSink = std::function<void(const ChatEvent&)>;
// A tool run by the host itself: its JSON result for the arguments.
using HostTool = std::function<Result<std::string>(const Context&, std::string_view arguments)>;

// The task store one recorded run sees: the service's store with the run's operation attached, so
// both creates are durable under the dispatch id.
class operationStore final : public TodoStore {
public:
    operationStore(OperationTodos& store, Context ctx, std::string operation)
        : store_(store), ctx_(std::move(ctx)), operation_(std::move(operation)) {}

    Status Complete(uint64_t id) override { return store_.Complete(id); }
    Result<uint64_t> Create(std::string_view content) override;
    Result<TodoItem> Get(uint64_t id) override { return store_.Get(id); }
    Result<std::vector<TodoItem>> ListActive() override { return store_.ListActive(); }
    Result<std::vector<TodoItem>> ListRecentDone(int n) override { return store_.ListRecentDone(n); }
    Result<uint64_t> CreateDraft(TodoDraft draft) override;
    Status Patch(uint64_t id, std::string_view patch) override { return store_.Patch(id, patch); }
    Status Reopen(uint64_t id) override { return store_.Reopen(id); }

private:
    OperationTodos& store_;
    Context ctx_;
    std::string operation_;
};

class coreDispatcher final : public corehost::ToolDispatcher {
public:
    struct Deps {
        Runtime* runtime = nullptr;
        store::Journal* journal = nullptr;
        std::shared_ptr<OperationTodos> todos;
        HostTool statistics;  // summarize_todos
        HostTool breakdown;   // breakdown_todo, given {"id"}; none: not available
    };
    // `rt` is the runtime the dispatcher serves; it is held weakly, as the runtime holds its core.
    coreDispatcher(Deps deps, std::weak_ptr<coreRuntime> rt) : deps_(std::move(deps)), rt_(std::move(rt)) {}

    // Installs the turn's event sink.
    void setSink(ChatSink sink);
    Result<std::string> Dispatch(const Context& ctx, std::string_view tool, std::string_view arguments) override;

private:
    ChatSink sink();
    Result<std::string> recordedTool(const Context& ctx, coreRuntime& rt, std::string_view tool, std::string_view args);
    Result<std::string> authorizedTool(const Context& ctx, coreRuntime& rt, std::string_view tool, std::string_view args);
    Result<std::string> executeTool(const Context& ctx, std::string_view tool, std::string_view args);

    Deps deps_;
    std::weak_ptr<coreRuntime> rt_;
    std::mutex mu_;  // over sink_
    ChatSink sink_;
};

// The chat session's tools: one declaration per task tool, in order.
std::vector<corehost::ToolDeclaration> toolDeclarations();

// Settles a tool row left "dispatched" or "pending_unknown" by the task store's state: a task made
// by its operation makes it "succeeded", a completed task "postcondition_observed".
Result<store::AIRequest> reconcileTool(OperationTodos* todos, store::Journal& journal, store::AIRequest row);

}  // namespace kyv::todo::pro::ai
