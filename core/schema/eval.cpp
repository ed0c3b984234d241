// One check of an instance: the node walk, its bounds, and the first violation's text.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/schema/compiled.h"
#include "core/schema/uri.h"
#include "core/schema/values.h"

namespace kyv::core::schema::detail {

bool EvalCtx::Fail(std::string_view message) {
    // Without tracking there is no path to print, and the check is spared the cost of building
    // text.
    if (!track) return false;
    std::string where;
    for (const auto& token : path) where += "/" + EscapePointerToken(token);
    error = fmt::format("{}: {}", where.empty() ? std::string("(root)") : where, message);
    return false;
}

bool EvalCtx::Abort(std::string_view message) {
    // The flag outlives the false returned here. A "not" above could turn that false into success,
    // so both entry points test the flag as well.
    aborted = true;
    Fail(message);
    error = std::string(message);
    return false;
}

bool InPlace(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann) {
    if (!ann) return Eval(ctx, n, inst, nullptr);
    // The branch collects into its own marks, so a failed branch leaves none behind in `ann`.
    Annot sub;
    bool ok = Eval(ctx, n, inst, &sub);
    if (ok) ann->Merge(sub);
    return ok;
}

bool Eval(EvalCtx& ctx, const Node& n, const Json& inst, Annot* out) {
    if (ctx.aborted) return false;
    if (++ctx.steps > ctx.options->max_eval_steps) return ctx.Abort("validation work limit exceeded");
    if (n.is_bool) return n.bool_value || ctx.Fail("no value is allowed here");
    // Tested before the increment and before Leave exists, so an abort here has nothing to undo.
    // Boolean nodes returned earlier because they never recurse.
    if (ctx.depth >= ctx.options->max_eval_depth) return ctx.Abort("validation depth limit exceeded");
    ++ctx.depth;
    bool pushed = false;
    // Only a change of resource is pushed, so the scope lists the resources entered, outermost
    // first.
    if (ctx.scope.empty() || ctx.scope.back() != n.resource) {
        ctx.scope.push_back(n.resource);
        pushed = true;
    }
    struct Leave {
        EvalCtx& ctx;
        bool pushed;
        ~Leave() {
            --ctx.depth;
            if (pushed) ctx.scope.pop_back();
        }
    } leave{ctx, pushed};

    if (n.ref_only) return InPlace(ctx, *n.ref, inst, out);

    Annot local;
    Annot* ann = nullptr;
    if (inst.is_structured() && (out || n.collects())) {
        // Annotation bookkeeping is linear in the instance's width: charge it as work.
        ctx.steps += inst.size() / 8;
        local.Fit(inst);
        ann = &local;
    }

    if (!EvalValueKeywords(ctx, n, inst)) return false;
    if (inst.is_number() && !EvalNumber(ctx, n, inst)) return false;
    if (inst.is_string() && !EvalString(ctx, n, inst)) return false;
    if (inst.is_array() && !EvalArray(ctx, n, inst, ann)) return false;
    if (inst.is_object() && !EvalObject(ctx, n, inst, ann)) return false;
    if (!EvalReferences(ctx, n, inst, ann)) return false;
    if (!EvalApplicators(ctx, n, inst, ann)) return false;
    // This must run last, because it judges the members and items that none of the steps above
    // marked in `ann`.
    if (!EvalUnevaluated(ctx, n, inst, ann)) return false;
    if (out && ann) out->Merge(*ann);
    return true;
}

bool Compiled::IsValid(const Json& instance) const {
    // Measured before Eval starts, so an instance that is too deep never enters the recursive
    // walk.
    if (NestsDeeper(instance, options_.max_instance_depth)) return false;
    EvalCtx ctx;
    ctx.options = &options_;
    ctx.compiled = this;
    bool ok = Eval(ctx, *root_, instance, nullptr);
    return ok && !ctx.aborted;
}

Status Compiled::Validate(const Json& instance) const {
    if (NestsDeeper(instance, options_.max_instance_depth))
        return fail(fmt::format("instance nesting exceeds {} levels", options_.max_instance_depth));
    EvalCtx ctx;
    ctx.options = &options_;
    ctx.compiled = this;
    ctx.track = true;
    bool ok = Eval(ctx, *root_, instance, nullptr);
    if (ok && !ctx.aborted) return kyv::ok();
    return fail(ctx.error.empty() ? std::string("instance is not valid") : ctx.error);
}

}  // namespace kyv::core::schema::detail
