// Keywords that apply other schemas to the same instance: references (static, dynamic and
// recursive), allOf, anyOf, oneOf, not, if/then/else, and the unevaluated keywords.
#include <cstddef>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "core/schema/compiled.h"
#include "core/schema/uri.h"
#include "core/schema/values.h"

namespace kyv::core::schema::detail {

// Compiles the keywords that apply further schemas to the same instance into pointers on a Node,
// then evaluates an instance through those pointers. The two Compile functions fill the Node; the
// three Eval functions only read it and skip whatever was left unset. Subschemas whose results
// count for this instance run through InPlace with the shared Annot, which collects marks for
// evaluated items and properties. EvalUnevaluated reads those marks, so it has to run after
// whatever sets them. A false result with ctx.aborted set is no verdict on the value, so it must
// be passed up and never taken as a mismatch.
Status CompileReferences(KeywordCompiler& c, bool& hides_rest) {
    Node& n = c.n;
    hides_rest = false;
    if (const Json* ref = json::Member(c.j, "$ref")) {
        auto target = c.Resolve("$ref", *ref);
        KYV_TRY(target);
        n.ref = *target;
        // In drafts before 2019-09, $ref overrides the keywords beside it, so nothing else is
        // compiled here and hides_rest tells the caller.
        if (!c.since2019()) {
            n.ref_only = true;
            hides_rest = true;
            return ok();
        }
    }
    if (c.is2020()) {
        if (const Json* ref = json::Member(c.j, "$dynamicRef")) {
            auto target = c.Resolve("$dynamicRef", *ref);
            KYV_TRY(target);
            n.dynamic_ref = *target;
            std::string frag = SplitFragment(ref->get<std::string>()).second;
            // Only a reference whose static target carries the same dynamic anchor is dynamic.
            const Json* anchor = json::Member(*(*target)->json, "$dynamicAnchor");
            // A fragment starting with "/" is a JSON Pointer, not an anchor name. "#node" can be
            // dynamic if its target declares $dynamicAnchor "node", but "#/$defs/node" stays an
            // ordinary reference.
            if (!frag.empty() && frag[0] != '/' && anchor && anchor->is_string() && anchor->get<std::string>() == frag)
                n.dynamic_anchor = frag;
        }
    }
    if (c.d == Draft::k2019_09) {
        if (const Json* ref = json::Member(c.j, "$recursiveRef")) {
            auto target = c.Resolve("$recursiveRef", *ref);
            KYV_TRY(target);
            n.recursive_ref = *target;
            const Json* anchor = json::Member(*(*target)->json, "$recursiveAnchor");
            // Only a literal true makes the reference dynamic; otherwise it always goes to the
            // static target.
            n.recursive_dynamic = anchor && anchor->is_boolean() && anchor->get<bool>();
        }
    }
    return ok();
}

Status CompileApplicatorKeywords(KeywordCompiler& c) {
    Node& n = c.n;
    for (auto [keyword, into] : {std::pair{"allOf", &n.all_of}, std::pair{"anyOf", &n.any_of},
                                 std::pair{"oneOf", &n.one_of}}) {
        if (const Json* v = json::Member(c.j, keyword))
            if (auto st = c.SchemaList(*v, keyword, *into); !st) return st;
    }
    if (auto st = c.Single("not", n.not_); !st) return st;
    if (c.since7()) {
        if (auto st = c.Single("if", n.if_); !st) return st;
        // "then" and "else" mean nothing without "if".
        if (n.if_) {
            if (auto st = c.Single("then", n.then_); !st) return st;
            if (auto st = c.Single("else", n.else_); !st) return st;
        }
    }
    if (c.since2019()) {
        if (auto st = c.Single("unevaluatedItems", n.unevaluated_items); !st) return st;
        if (auto st = c.Single("unevaluatedProperties", n.unevaluated_properties); !st) return st;
    }
    return ok();
}

bool EvalReferences(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann) {
    if (n.ref && !InPlace(ctx, *n.ref, inst, ann)) return false;
    if (n.dynamic_ref) {
        const Node* target = n.dynamic_ref;
        if (!n.dynamic_anchor.empty()) {
            // The first resource in scope order that has the anchor wins; if none has it, the
            // static target stands.
            for (const Resource* r : ctx.scope) {
                if (const Node* t = ctx.compiled->AnchorNode(r, n.dynamic_anchor)) {
                    target = t;
                    break;
                }
            }
        }
        if (!InPlace(ctx, *target, inst, ann)) return false;
    }
    if (n.recursive_ref) {
        const Node* target = n.recursive_ref;
        if (n.recursive_dynamic) {
            for (const Resource* r : ctx.scope) {
                // A resource without the recursive anchor is passed over and does not end the
                // search.
                if (!r->recursive_anchor) continue;
                if (const Node* t = ctx.compiled->AnchorNode(r, "")) {
                    target = t;
                    break;
                }
            }
        }
        if (!InPlace(ctx, *target, inst, ann)) return false;
    }
    return true;
}

bool EvalApplicators(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann) {
    for (const Node* sub : n.all_of)
        if (!InPlace(ctx, *sub, inst, ann)) return false;
    if (!n.any_of.empty()) {
        bool any = false;
        for (const Node* sub : n.any_of) {
            if (InPlace(ctx, *sub, inst, ann)) {
                any = true;
                // One match settles anyOf, but when annotations are collected the remaining
                // branches must still run, since each may mark further items or properties.
                if (!ann) break;
            } else if (ctx.aborted) {
                return false;
            }
        }
        if (!any) return ctx.Fail("value does not match any schema of anyOf");
    }
    if (!n.one_of.empty()) {
        std::size_t matches = 0;
        for (const Node* sub : n.one_of) {
            if (InPlace(ctx, *sub, inst, ann)) {
                // A second match already decides the failure: if the first two of three schemas
                // match, the third is not run and matches ends at 2.
                if (++matches > 1) break;
            } else if (ctx.aborted) {
                return false;
            }
        }
        if (matches != 1)
            return ctx.Fail(matches == 0 ? "value does not match any schema of oneOf"
                                         : "value matches more than one schema of oneOf");
    }
    if (n.not_) {
        // No annotations are passed, because a match here is a failure and its marks would be of
        // no use.
        bool matched = Eval(ctx, *n.not_, inst, nullptr);
        // Must come before the verdict: an aborted Eval returns false, which would otherwise count
        // as "not" being satisfied.
        if (ctx.aborted) return false;
        if (matched) return ctx.Fail("value matches a schema it must not match");
    }
    if (n.if_) {
        bool cond = InPlace(ctx, *n.if_, inst, ann);
        // A false condition only selects "else", so an abort must be caught first or it would
        // select that branch too.
        if (ctx.aborted) return false;
        if (cond && n.then_ && !InPlace(ctx, *n.then_, inst, ann)) return false;
        if (!cond && n.else_ && !InPlace(ctx, *n.else_, inst, ann)) return false;
    }
    return true;
}

bool EvalUnevaluated(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann) {
    // Here ann is used without a null check, so a node with an unevaluated keyword needs an Annot
    // with a slot for each item or property.
    if (n.unevaluated_items && inst.is_array()) {
        for (std::size_t k = 0; k < inst.size(); ++k) {
            // With marks 1, 1, 0 for a three-item array, only index 2 is checked.
            if (ann->items[k]) continue;
            PathGuard g(ctx, std::to_string(k));
            if (!Eval(ctx, *n.unevaluated_items, inst[k], nullptr)) {
                if (!ctx.aborted && n.unevaluated_items->is_bool) ctx.Fail("unevaluated item is not allowed");
                return false;
            }
            // An item that passes counts as evaluated for later readers of ann.
            ann->items[k] = 1;
        }
    }
    if (n.unevaluated_properties && inst.is_object()) {
        std::size_t k = 0;
        // Property marks are indexed by iteration position, so k advances with the iterator even
        // when a property is skipped.
        for (auto it = inst.begin(); it != inst.end(); ++it, ++k) {
            if (ann->props[k]) continue;
            PathGuard g(ctx, it.key());
            if (!Eval(ctx, *n.unevaluated_properties, *it, nullptr)) {
                if (!ctx.aborted && n.unevaluated_properties->is_bool)
                    ctx.Fail(fmt::format("property {} is not allowed", Short(Json(it.key()))));
                return false;
            }
            ann->props[k] = 1;
        }
    }
    return true;
}

}  // namespace kyv::core::schema::detail
