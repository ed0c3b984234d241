/*
 * Runs a chat's tool calls under journal rows, one run per dispatch id. Dispatch reports the call
 * to the turn's sink, checks the runtime and hands over to recordedTool, which opens the row, runs
 * the tool and closes the row with the outcome. The row has to exist before the tool starts,
 * because a repeated id is answered from it alone. The execution gate is taken shared in separate
 * scopes that never nest. Rows whose outcome was lost are settled afterwards by reconcileTool,
 * from what the task store shows.
 */
#include "todo/pro/ai/dispatcher.h"

#include <shared_mutex>

#include "common/crypto.h"
#include "todo/db/deferred_sync.h"
#include "todo/model/model.h"
#include "todo/pro/ai/oneshot.h"
#include "todo/pro/corehost/keys.h"
#include "todo/pro/corehost/session.h"

namespace kyv::todo::pro::ai {
namespace {

// Repeated member names pass and nesting may go 512 levels deep; recordedTool turns a result that
// fails this check into a failed run.
bool ValidJson(std::string_view text) { return json::Read(text, {.max_depth = 512, .allow_duplicates = true}).has_value(); }

// The member names must stay those reconcileTool reads back. A zero id and an empty operation are
// left out, so a create under dispatch id "d1" stores only the tool and "operation":"d1".
std::string Evidence(std::string_view tool, uint64_t id, std::string_view operation) {
    Json j{{"tool", std::string(tool)}};
    if (id != 0) j["id"] = id;
    if (!operation.empty()) j["operation"] = std::string(operation);
    return json::Write(j);
}

// The outcome of a run as its row keeps it.
std::string OutcomeState(const Context& ctx, const Result<std::string>& r) {
    // Success is tested first: a run that finished counts as succeeded even if its context was
    // cancelled meanwhile.
    if (r) return "succeeded";
    const Error& e = r.error();
    // Once the context has ended, an error does not prove that nothing happened, so this comes
    // before the denied and failed cases. Those two are final for reconcileTool, while
    // "pending_unknown" can still be settled.
    if (ctx.err() || e.is(kContextCanceled) || e.is(kDeadlineExceeded) || e.is(corehost::kPendingUnknownCode))
        return "pending_unknown";
    if (e.is(corehost::kDispatchDeniedCode)) return "denied";
    return "failed";
}

}  // namespace

std::vector<corehost::ToolDeclaration> toolDeclarations() {
    std::vector<corehost::ToolDeclaration> out;
    for (const auto& s : ToolSchemas()) out.push_back({s.name, s.description, json::Write(s.parameters)});
    return out;
}

Result<uint64_t> operationStore::Create(std::string_view content) {
    return store_.CreateOperation(ctx_, operation_, content);
}

Result<uint64_t> operationStore::CreateDraft(TodoDraft draft) {
    return store_.CreateDraftOperation(ctx_, operation_, std::move(draft));
}

void coreDispatcher::setSink(ChatSink sink) {
    std::lock_guard lk(mu_);
    sink_ = std::move(sink);
}

// Returns a copy, so the sink is called without mu_ held, and a dispatch under way keeps the sink
// it began with when setSink installs another.
ChatSink coreDispatcher::sink() {
    std::lock_guard lk(mu_);
    return sink_;
}

Result<std::string> coreDispatcher::Dispatch(const Context& ctx, std::string_view tool, std::string_view args) {
    ChatSink events = sink();
    if (events) events({.Type = "tool_call", .ToolName = std::string(tool), .ToolArgs = std::string(args)});
    // The strong reference keeps the runtime alive until the dispatch returns; a runtime already
    // gone means the call is denied.
    auto rt = rt_.lock();
    if (!rt) return fail(corehost::ErrDispatchDenied());
    {
        // The scope must close before recordedTool, which takes the same gate again on this
        // thread.
        std::shared_lock gate(deps_.runtime->gate());
        KYV_TRY(deps_.runtime->validate(*rt, ctx));
    }
    auto r = recordedTool(ctx, *rt, tool, args);
    // A failed run shows the sink an empty result; the error goes to the caller.
    if (events)
        events({.Type = "tool_result", .ToolName = std::string(tool), .ToolArgs = std::string(args),
                .ToolResult = r ? *r : std::string()});
    return r;
}

Result<std::string> coreDispatcher::recordedTool(const Context& ctx, coreRuntime& rt, std::string_view tool,
                                                 std::string_view args) {
    // The core's dispatch id travels in the context. When it is absent, of another type or of a
    // scope other than the runtime's, the call is denied before a row is written.
    const std::any* v = ctx.value(std::string(corehost::kDispatchKey));
    const auto* id = v ? std::any_cast<corehost::DispatchID>(v) : nullptr;
    if (!id || !(id->scope == rt.scope)) return fail(corehost::ErrDispatchDenied());

    uint64_t task = 0;
    std::string operation;
    if (tool == kToolCreateTodo) operation = id->dispatch_id;
    // Arguments that do not decode end the call here, with no row begun, since reconcileTool could
    // not find the task without its id.
    if (tool == kToolCompleteTodo) {
        auto decoded = decodeToolID(args);
        KYV_TRY(decoded);
        task = *decoded;
    }
    store::AIRequest row;
    row.Reference = id->dispatch_id;
    row.Kind = "tool";
    row.Principal = id->scope.principal;
    row.Environment = id->scope.environment;
    row.Resource = id->scope.resource;
    row.Epoch = id->scope.epoch;
    row.SessionID = id->session_id;
    row.ConversationID = rt.meta.ConversationID;
    row.RequestID = rt.meta.RequestID;
    row.RequestHash = Sha256Hex(std::string(tool) + "|" + std::string(args));
    row.Evidence = Evidence(tool, task, operation);
    row.State = "dispatched";
    auto begun = deps_.journal->BeginAI(row);
    KYV_TRY(begun);
    // The id is already on record, so the tool does not run again. Even a repeat of a run stored
    // as "failed" gets the pending-unknown error and not a second attempt.
    if (!begun->created) {
        const store::AIRequest& stored = begun->request;
        if (stored.State == "succeeded" && !stored.Result.empty()) return stored.Result;
        return fail(corehost::ErrOutcomePendingUnknown());
    }

    Result<std::string> r = (tool == kToolBreakdownTodo || tool == kToolSummarizeTodos)
                                ? authorizedTool(ctx, rt, tool, args)
                                : [&]() -> Result<std::string> {
        // Ownership is checked again under the gate and the gate is kept until the tool has run,
        // so the account cannot be moved on between the check and the change.
        std::shared_lock gate(deps_.runtime->gate());
        KYV_TRY(deps_.runtime->validate(rt, ctx));
        if (!deps_.todos) return fail(std::string(kStoreUnavailable));
        operationStore store(*deps_.todos, ctx, id->dispatch_id);
        // The run's record is on disk already. Its change reaches the disk with the record of the
        // model request that carries its result on, before that leaves, or with the turn's end;
        // lost before then it reads as a run that never happened, as after a crash.
        db::DeferredSync deferred;
        return Executor{&store}.Execute(ctx, tool, args);
    }();
    // A result that is no JSON cannot reach the model: the run failed.
    if (r && !ValidJson(*r)) r = fail("tool result is not valid JSON");
    store::AIRequest done = begun->request;
    done.State = OutcomeState(ctx, r);
    if (r) done.Result = *r;
    // The run is on record before it starts; its result goes on disk with the record of the
    // model request that carries it on.
    db::DeferredSync deferred;
    // A result that could not be recorded is withheld, even when the tool succeeded.
    if (!deps_.journal->FinishAI(done)) return fail(corehost::ErrOutcomePendingUnknown());
    return r;
}

Result<std::string> coreDispatcher::authorizedTool(const Context& ctx, coreRuntime& rt, std::string_view tool,
                                                   std::string_view args) {
    // The breakdown starts a core of its own and changes no task. Its call is bound to the account
    // and epoch this chat started under, so an account switch in between refuses it rather than
    // charging the new account.
    if (tool == kToolBreakdownTodo)
        return executeTool(Context::WithValue(ctx, std::string(kMaterialActionPrincipalKey),
                                              materialActionPrincipal{rt.provider.principal, rt.accountEpoch}),
                           tool, args);
    // The summary holds the gate to its end; the breakdown has returned above without it.
    std::shared_lock gate(deps_.runtime->gate());
    KYV_TRY(deps_.runtime->validate(rt, ctx));
    return executeTool(ctx, tool, args);
}

Result<std::string> coreDispatcher::executeTool(const Context& ctx, std::string_view tool, std::string_view args) {
    if (tool == kToolSummarizeTodos) {
        if (!deps_.statistics) return fail("statistics are not available");
        return deps_.statistics(ctx, args);
    }
    // Whatever is not the summary is treated as a breakdown, which holds because recordedTool
    // sends only these two here.
    auto id = decodeToolID(args);
    if (!id || *id == 0) return fail(std::string(kInvalidBreakdown));
    if (!deps_.todos) return fail(std::string(kStoreUnavailable));
    if (!deps_.breakdown) return fail("breakdown is not available");
    return deps_.breakdown(ctx, args);
}

Result<store::AIRequest> reconcileTool(OperationTodos* todos, store::Journal& journal, store::AIRequest row) {
    if (row.State == "succeeded" || row.State == "failed" || row.State == "denied") return row;
    auto evidence = json::Parse(row.Evidence.empty() ? "{}" : row.Evidence);
    KYV_TRY(evidence);
    if (!evidence->is_object()) return fail("invalid tool evidence");
    std::string tool, operation;
    uint64_t id = 0;
    KYV_TRY(model::kFields.Member(*evidence, "tool", tool));
    KYV_TRY(model::kFields.Member(*evidence, "operation", operation));
    KYV_TRY(model::kFields.Member(*evidence, "id", id));
    if (tool == kToolCreateTodo) {
        if (!todos) return fail("todo store does not support reconciliation");
        auto found = todos->FindOperation(operation);
        KYV_TRY(found);
        // No task carries the operation: the row goes back unsettled, not as failed.
        if (*found == 0) return row;
        row.State = "succeeded";
        row.Result = json::Write(Json{{"id", *found}});
    } else if (tool == kToolCompleteTodo) {
        if (!todos) return fail(std::string(kStoreUnavailable));
        auto task = todos->Get(id);
        KYV_TRY(task);
        if (!task->IsDone) return row;
        // A completed task shows the wanted state but not that this run brought it about, hence a
        // state apart from "succeeded".
        row.State = "postcondition_observed";
        row.Result = R"({"ok":true})";
    } else {
        return row;
    }
    KYV_TRY(journal.FinishAI(row));
    return row;
}

}  // namespace kyv::todo::pro::ai
