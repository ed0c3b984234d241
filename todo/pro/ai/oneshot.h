#pragma once
// The one-shot completion: one instruction, optionally with images, sent through a core of its own
// as a single text/complete call, journaled, and answered only while the account that asked is
// still the signed-in one. Every model call of the assistant's task features goes through it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "todo/pro/ai/connection.h"
#include "todo/pro/ai/journal.h"
#include "todo/pro/ai/runtime.h"
#include "todo/pro/corehost/session.h"
#include "todo/pro/service/facilities.h"
#include "todo/pro/service/service.h"

namespace kyv::todo::pro::ai {

// Context key under which a caller names the account its work belongs to.
inline constexpr std::string_view kMaterialActionPrincipalKey = "ai.material-action-principal";

struct materialActionPrincipal {
    std::string principal;
    uint64_t generation = 0;  // the account epoch
};

// How much a call may take: short previews and the weekly brief; the batches of a project
// analysis; the breakdown of a task with its context and the daily brief.
enum class ActionMode { Short = 0, Batch = 1, Long = 2 };

// The token budget of a call in that mode, for a connection whose largest output is `max_output`.
corehost::Budget actionBudget(ActionMode mode, bool images, int64_t max_output);

struct ActionReply {
    std::string text;
    std::string principal;
    uint64_t generation = 0;  // the account epoch it was made under
};

class OneShot {
public:
    OneShot(const Facilities& f, Connection& connection, Runtime& runtime, RequestJournal& journal);

    Result<ActionReply> actionInputWithMode(const Context& ctx, std::string_view text,
                                            const std::vector<corehost::Image>& images, ActionMode mode);
    Result<ActionReply> actionInputContext(const Context& ctx, std::string_view text,
                                           const std::vector<corehost::Image>& images) {
        return actionInputWithMode(ctx, text, images, ActionMode::Short);
    }
    Result<ActionReply> actionText(std::string_view text) { return actionInputContext(Context::Background(), text, {}); }

private:
    service::ProService& svc_;
    Connection& connection_;
    Runtime& runtime_;
    RequestJournal& journal_;
    Clock& clock_;
};

}  // namespace kyv::todo::pro::ai
