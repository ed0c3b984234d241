/*
 * Turns one text, with or without images, into one model reply from a core started just for that
 * call. The outcome is journaled before it is judged. The account epoch read before the core
 * starts ties the steps together: a declared owner is checked against it before the request, and
 * the reply after.
 */
#include "todo/pro/ai/oneshot.h"

#include <algorithm>
#include <chrono>
#include <shared_mutex>

namespace kyv::todo::pro::ai {

using namespace std::chrono_literals;

corehost::Budget actionBudget(ActionMode mode, bool images, int64_t max_output) {
    // With images the mode changes only the last number. A smaller max_output wins over the cap:
    // 2048 gives min(2048, 4096) = 2048.
    if (images) return {131072, 4096, std::min<int64_t>(max_output, 4096), mode == ActionMode::Short ? 2048 : 24576};
    switch (mode) {
        case ActionMode::Batch: return {32768, 2048, std::min<int64_t>(max_output, 1024), 24576};
        case ActionMode::Long: return {65536, 4096, std::min<int64_t>(max_output, 4096), 24576};
        case ActionMode::Short: break;
    }
    return {4096, 1024, std::min<int64_t>(max_output, 1024), 2048};
}

OneShot::OneShot(const Facilities& f, Connection& connection, Runtime& runtime, RequestJournal& journal)
    : svc_(*f.service), connection_(connection), runtime_(runtime), journal_(journal), clock_(*f.clock) {}

Result<ActionReply> OneShot::actionInputWithMode(const Context& caller, std::string_view text,
                                                 const std::vector<corehost::Image>& images, ActionMode mode) {
    KYV_TRY(svc_.ready());
    Context ctx = Context::WithTimeout(caller, 60s);
    auto provider = connection_.resolveCoreProviderFor(ctx, !images.empty());
    KYV_TRY(provider);
    const uint64_t noted = runtime_.accountEpoch();
    auto rt = runtime_.coreRTFor(ctx, *provider, CallMode::OneShot);
    KYV_TRY(rt);
    // Declared before the gate lock below, so on return the gate is let go first and the core
    // closes without it.
    RuntimeLease lease(runtime_, *rt);

    const std::string content =
        json::Write(Json{{"now", clock_.Now().Local().RFC3339()}, {"task", std::string(text)}});
    if (const std::any* v = caller.value(std::string(kMaterialActionPrincipalKey))) {
        // The pointer form of any_cast gives null for another type, so a mistyped owner is
        // refused, not ignored.
        const auto* owner = std::any_cast<materialActionPrincipal>(v);
        if (!owner || owner->principal != provider->principal || owner->generation != noted ||
            !runtime_.previewAuthorized(owner->principal, owner->generation))
            return fail(corehost::ErrDispatchDenied());
    }

    corehost::Session& session = *lease->suggestSession;
    const corehost::Budget budget = actionBudget(mode, !images.empty(), provider->maxOutput);
    auto receipt = images.empty() ? session.Text(ctx, "task", content, "", budget)
                                  : session.TextWithImages(ctx, content, images, budget);
    // Failed calls are journaled too, and a journal error withholds even a good reply.
    KYV_TRY(journal_.recordCoreOutcome(*lease, receipt ? &*receipt : nullptr, receipt ? nullptr : &receipt.error()));
    if (!receipt) return fail(withoutKey(receipt.error(), provider->apiKey));

    // closeCoreRuntime needs this gate exclusively to advance the epoch, so it cannot move between
    // the check and building the reply.
    std::shared_lock gate(runtime_.gate());
    if (!runtime_.previewAuthorized(provider->principal, noted)) return fail(corehost::ErrDispatchDenied());
    return ActionReply{std::move(receipt->text), provider->principal, noted};
}

}  // namespace kyv::todo::pro::ai
