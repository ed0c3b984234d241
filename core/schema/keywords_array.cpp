// The keywords of arrays: items in their drafts' forms, contains with its counts, sizes and
// uniqueness.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "core/schema/compiled.h"
#include "core/schema/values.h"

namespace kyv::core::schema::detail {
namespace {

// Sorts pairs of hash and index so that items with equal hashes end up next to each other, then
// compares just within each run of equal hashes. This relies on JsonEqual values sharing a
// JsonHash: for [1, 1.0] both must hash alike, or the duplicate would go unnoticed.
bool UniqueItems(const Json& inst) {
    std::vector<std::pair<std::size_t, std::size_t>> hashed;
    hashed.reserve(inst.size());
    for (std::size_t i = 0; i < inst.size(); ++i) hashed.emplace_back(JsonHash(inst[i]), i);
    std::sort(hashed.begin(), hashed.end());
    // A shared hash alone proves nothing, so JsonEqual decides. The inner loop stops at the first
    // different hash, which the sort guarantees is the end of the run.
    for (std::size_t i = 0; i < hashed.size(); ++i)
        for (std::size_t k = i + 1; k < hashed.size() && hashed[k].first == hashed[i].first; ++k)
            if (JsonEqual(inst[hashed[i].second], inst[hashed[k].second])) return false;
    return true;
}

// Counts the items that satisfy "contains" and compares the count with the limits; minContains
// counts as 1 when absent. From 2020-12 on, matching items are also marked as evaluated in ann,
// which needs a slot per item.
bool EvalContains(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann) {
    std::uint64_t matched = 0;
    const bool annotate = ann && n.draft == Draft::k2020_12;
    // Stopping early is allowed just when neither an upper limit nor the marks need the full pass.
    // With minContains 2 and nothing else, [1,1,5,1] against const 1 stops at index 1.
    const bool need_all = n.max_contains || annotate;
    const std::uint64_t min = n.min_contains.value_or(1);
    for (std::size_t k = 0; k < inst.size(); ++k) {
        if (!Eval(ctx, *n.contains, inst[k], nullptr)) {
            // An aborted check also comes back as false; counting it as a mere mismatch would let
            // the loop run on.
            if (ctx.aborted) return false;
            continue;
        }
        ++matched;
        if (annotate) ann->items[k] = 1;
        if (!need_all && matched >= min) break;
    }
    if (matched < min) {
        return ctx.Fail(min == 1 ? std::string("array does not contain a matching item")
                                 : fmt::format("array contains fewer than {} matching items", min));
    }
    if (n.max_contains && matched > *n.max_contains)
        return ctx.Fail(fmt::format("array contains more than {} matching items", *n.max_contains));
    return true;
}

}  // namespace

Status CompileArrayKeywords(KeywordCompiler& c) {
    Node& n = c.n;
    if (auto st = c.CountOf("minItems", n.min_items); !st) return st;
    if (auto st = c.CountOf("maxItems", n.max_items); !st) return st;
    if (c.since2019()) {
        if (auto st = c.CountOf("minContains", n.min_contains); !st) return st;
        if (auto st = c.CountOf("maxContains", n.max_contains); !st) return st;
    }
    if (const Json* items = json::Member(c.j, "items")) {
        // Before 2020-12 an array here gives one schema per position, stored in prefix_items, and
        // additionalItems is read just in this form. items_array tells EvalArray which member
        // holds the schema for the rest.
        if (items->is_array() && !c.is2020()) {
            n.items_array = true;
            for (std::size_t i = 0; i < items->size(); ++i) {
                auto s = c.Sub((*items)[i], fmt::format("items/{}", i));
                KYV_TRY(s);
                n.prefix_items.push_back(*s);
            }
            if (auto st = c.Single("additionalItems", n.additional_items); !st) return st;
        } else if (auto st = c.Single("items", n.items); !st) {
            return st;
        }
    }
    if (c.is2020()) {
        if (const Json* prefix = json::Member(c.j, "prefixItems")) {
            if (auto st = c.SchemaList(*prefix, "prefixItems", n.prefix_items); !st) return st;
        }
    }
    if (c.since6()) {
        if (auto st = c.Single("contains", n.contains); !st) return st;
        // The counts have no meaning without "contains", so {"minContains":2} accepts [].
        if (!n.contains) {
            n.min_contains.reset();
            n.max_contains.reset();
        }
    }
    if (const Json* u = json::Member(c.j, "uniqueItems")) {
        if (!u->is_boolean()) return c.Bad("uniqueItems", "must be a boolean");
        n.unique_items = u->get<bool>();
    }
    return ok();
}

bool EvalArray(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann) {
    const std::size_t size = inst.size();
    if (n.min_items && size < *n.min_items) return ctx.Fail(fmt::format("array has fewer than {} items", *n.min_items));
    if (n.max_items && size > *n.max_items) return ctx.Fail(fmt::format("array has more than {} items", *n.max_items));
    if (n.unique_items) {
        // Charges the hashing pass to the work counter: 80 items add 10 steps.
        ctx.steps += size / 8;
        if (!UniqueItems(inst)) return ctx.Fail("array items are not unique");
    }

    std::size_t i = 0;
    for (; i < size && i < n.prefix_items.size(); ++i) {
        PathGuard g(ctx, std::to_string(i));
        if (!Eval(ctx, *n.prefix_items[i], inst[i], nullptr)) return false;
        if (ann) ann->items[i] = 1;
    }
    // Continues at i, after the positional schemas. A null rest leaves the remaining items
    // unchecked and unmarked, so unevaluatedItems can still see them.
    if (const Node* rest = n.items_array ? n.additional_items : n.items) {
        for (std::size_t k = i; k < size; ++k) {
            PathGuard g(ctx, std::to_string(k));
            if (!Eval(ctx, *rest, inst[k], nullptr)) return false;
            if (ann) ann->items[k] = 1;
        }
    }
    return !n.contains || EvalContains(ctx, n, inst, ann);
}

}  // namespace kyv::core::schema::detail
