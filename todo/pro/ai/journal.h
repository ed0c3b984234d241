#pragma once
// The journal of the assistant's model requests: each provider request a core sends through the
// host is written before it leaves and again when its send ends, and the audit a core returns
// with each call is merged into the same rows. The page lists the rows and asks for one to be
// reconciled: a hosted request against the service's status of it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/desktop/bind.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/ai/gate.h"
#include "todo/pro/ai/hosted.h"
#include "todo/pro/ai/runtime.h"
#include "todo/pro/corehost/host.h"
#include "todo/pro/corehost/session.h"
#include "todo/pro/service/facilities.h"
#include "todo/pro/service/service.h"
#include "todo/pro/store/store.h"

namespace kyv::todo::pro::ai {

inline constexpr std::string_view kStatusMismatch = "request status identity mismatch";

class RequestJournal {
public:
    // Reconciles a tool row by its effect (set by the tool dispatcher).
    using ToolReconciler = std::function<Result<store::AIRequest>(store::AIRequest row)>;
    // Settles a chat submission left "pending_unknown" from the rows of its request.
    using ChatReconciler = std::function<Status(const store::ChatSubmission& submission)>;

    RequestJournal(const Facilities& f, Hosted& hosted,
                   std::shared_ptr<ExecutionGate> gate, std::string environment);

    void SetReconcilers(ToolReconciler tool, ChatReconciler chat) {
        reconcileTool_ = std::move(tool);
        reconcileChatFacts_ = std::move(chat);
    }

    // The observer of one runtime's provider requests.
    Status observeModel(const coreRuntime& rt, const corehost::ModelFact& fact);
    // Merges the audit of a call (the receipt's, or the call error's) into its rows.
    Status recordCoreOutcome(const coreRuntime& rt, const corehost::Receipt* receipt, const Error* call_error);
    // One row brought up to date with what can be known of it.
    Result<store::AIRequest> queryAIRequest(store::AIRequest row);

    // Bound methods. The rows are the signed-in account's, or "local-connection"'s signed out.
    Result<store::AIRequest> QueryAIRequest(std::string_view reference);
    Result<std::vector<store::AIRequest>> GetAIRequests(uint64_t conversation_id);

private:
    std::string principal();

    service::ProService& svc_;
    std::shared_ptr<store::Store> store_;
    std::shared_ptr<account::Manager> accounts_;
    Hosted& hosted_;
    std::shared_ptr<ExecutionGate> gate_;
    std::string environment_;
    ToolReconciler reconcileTool_;
    ChatReconciler reconcileChatFacts_;
};

// QueryAIRequest and GetAIRequests.
// A conversation's id as the page passes it.
using ConversationID = platform::desktop::Named<uint64_t, "a conversation id">;

std::vector<platform::desktop::BoundMethod> JournalMethods(RequestJournal& j);

}  // namespace kyv::todo::pro::ai
