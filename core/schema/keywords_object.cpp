// The keywords of objects: members by name and pattern, the rest, member names, counts, required
// members and dependencies in their drafts' forms.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "common/error.h"
#include "core/schema/compiled.h"
#include "core/schema/uri.h"
#include "core/schema/values.h"

namespace kyv::core::schema::detail {
namespace {

// Compiles the subschemas that EvalMembers applies per member. The path handed to Sub has its key
// escaped, because a key may itself contain the "/" that separates path parts.
Status CompileMembers(KeywordCompiler& c) {
    Node& n = c.n;
    if (const Json* props = json::Member(c.j, "properties")) {
        if (!props->is_object()) return c.Bad("properties", "must be an object");
        for (auto it = props->begin(); it != props->end(); ++it) {
            auto s = c.Sub(*it, "properties/" + EscapePointerToken(it.key()));
            KYV_TRY(s);
            n.properties.emplace(it.key(), *s);
        }
    }
    if (const Json* pp = json::Member(c.j, "patternProperties")) {
        if (!pp->is_object()) return c.Bad("patternProperties", "must be an object");
        for (auto it = pp->begin(); it != pp->end(); ++it) {
            auto re = CompilePattern(it.key());
            // A pattern that does not compile stops the whole schema here, so evaluation can use
            // the stored expression without a check.
            if (!re) return c.Bad("patternProperties", re.error().message);
            auto s = c.Sub(*it, "patternProperties/" + EscapePointerToken(it.key()));
            KYV_TRY(s);
            n.pattern_properties.emplace_back(*re, *s);
        }
    }
    if (auto st = c.Single("additionalProperties", n.additional_properties); !st) return st;
    if (c.since6())
        if (auto st = c.Single("propertyNames", n.property_names); !st) return st;
    return ok();
}

// "dependencies" before 2019-09: a list of names or a schema per member.
Status CompileDependencies(KeywordCompiler& c) {
    const Json* deps = json::Member(c.j, "dependencies");
    if (!deps) return ok();
    if (!deps->is_object()) return c.Bad("dependencies", "must be an object");
    for (auto it = deps->begin(); it != deps->end(); ++it) {
        // The value's form picks the meaning: {"a":["b"]} says that "a" needs "b" beside it, while
        // {"a":{...}} applies a schema to the whole object. Both end up in the fields that the
        // newer keywords fill, so EvalObject has one code path for them.
        if (it->is_array()) {
            auto list = c.StringList(*it, "dependencies");
            KYV_TRY(list);
            // Stores the address of the key, not a copy, so the schema document must stay in place
            // and unchanged for as long as the node is used.
            c.n.dependent_required.emplace_back(&it.key(), std::move(*list));
        } else {
            auto s = c.Sub(*it, "dependencies/" + EscapePointerToken(it.key()));
            KYV_TRY(s);
            c.n.dependent_schemas.emplace_back(&it.key(), *s);
        }
    }
    return ok();
}

// "dependentRequired" and "dependentSchemas" from 2019-09 on.
Status CompileDependents(KeywordCompiler& c) {
    if (const Json* deps = json::Member(c.j, "dependentRequired")) {
        if (!deps->is_object()) return c.Bad("dependentRequired", "must be an object");
        for (auto it = deps->begin(); it != deps->end(); ++it) {
            auto list = c.StringList(*it, "dependentRequired");
            KYV_TRY(list);
            // As in CompileDependencies, the name is a pointer into the schema document.
            c.n.dependent_required.emplace_back(&it.key(), std::move(*list));
        }
    }
    if (const Json* deps = json::Member(c.j, "dependentSchemas")) {
        if (!deps->is_object()) return c.Bad("dependentSchemas", "must be an object");
        for (auto it = deps->begin(); it != deps->end(); ++it) {
            auto s = c.Sub(*it, "dependentSchemas/" + EscapePointerToken(it.key()));
            KYV_TRY(s);
            c.n.dependent_schemas.emplace_back(&it.key(), *s);
        }
    }
    return ok();
}

// Applies the member keywords to each member; marks the evaluated ones.
bool EvalMembers(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann) {
    // The position in iteration order is the index into ann->props, so it has to advance together
    // with the iterator, whatever happens to the member.
    std::size_t i = 0;
    for (auto it = inst.begin(); it != inst.end(); ++it, ++i) {
        const std::string& key = it.key();
        PathGuard g(ctx, key);
        // The name itself is checked as a string instance. The general message replaces silence
        // about which name failed, but is left out after an abort so that the abort's own reason
        // stands.
        if (n.property_names && !Eval(ctx, *n.property_names, Json(key), nullptr)) {
            if (!ctx.aborted) ctx.Fail(fmt::format("property name {} is not valid", Short(Json(key))));
            return false;
        }
        // Records whether some keyword covered this member. It decides both whether
        // additionalProperties applies and whether the member is marked as evaluated.
        bool matched = false;
        if (auto p = n.properties.find(key); p != n.properties.end()) {
            if (!Eval(ctx, *p->second, *it, nullptr)) return false;
            matched = true;
        }
        // Patterns apply in addition to "properties" and to each other: a member "x1" listed by
        // name is still checked against "^x". The match may lie anywhere in the name unless the
        // pattern is anchored.
        for (const auto& [re, sub] : n.pattern_properties) {
            if (!re2::RE2::PartialMatch(key, *re)) continue;
            if (!Eval(ctx, *sub, *it, nullptr)) return false;
            matched = true;
        }
        // Covers just the members that neither a name nor a pattern reached. Moving this before
        // the pattern loop would apply it to members the patterns account for.
        if (!matched && n.additional_properties) {
            if (!Eval(ctx, *n.additional_properties, *it, nullptr)) {
                // A boolean schema has no keyword that could explain the refusal, so the message
                // names the property. For a real subschema the failure it reported itself is kept.
                if (!ctx.aborted && n.additional_properties->is_bool)
                    ctx.Fail(fmt::format("property {} is not allowed", Short(Json(key))));
                return false;
            }
            matched = true;
        }
        if (matched && ann) ann->props[i] = 1;
    }
    return true;
}

}  // namespace

Status CompileObjectKeywords(KeywordCompiler& c) {
    Node& n = c.n;
    if (auto st = c.CountOf("minProperties", n.min_properties); !st) return st;
    if (auto st = c.CountOf("maxProperties", n.max_properties); !st) return st;
    if (auto st = CompileMembers(c); !st) return st;
    if (const Json* req = json::Member(c.j, "required")) {
        auto list = c.StringList(*req, "required");
        KYV_TRY(list);
        n.required = std::move(*list);
    }
    // The two forms exclude each other by draft, so from 2019-09 on "dependencies" is ignored like
    // an unknown member.
    return c.since2019() ? CompileDependents(c) : CompileDependencies(c);
}

// Runs the cheap checks first: counts, then required and dependent names, then the per-member
// schemas and finally the schemas that depend on a member. The first failure ends the check and
// supplies the message.
bool EvalObject(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann) {
    const std::size_t size = inst.size();
    if (n.min_properties && size < *n.min_properties)
        return ctx.Fail(fmt::format("object has fewer than {} properties", *n.min_properties));
    if (n.max_properties && size > *n.max_properties)
        return ctx.Fail(fmt::format("object has more than {} properties", *n.max_properties));
    // Member lookup is a linear scan; a wide instance gets a key index first.
    std::unordered_set<std::string_view> keys;
    // The index is built for 17 members or more, and just when some keyword looks names up; with
    // 16 or fewer the scans are used directly.
    const bool indexed = size > 16 && (!n.required.empty() || !n.dependent_required.empty() ||
                                       !n.dependent_schemas.empty());
    // The set holds views of the instance's own keys, so it is valid while inst is unchanged,
    // which the const reference keeps true here.
    if (indexed)
        for (auto it = inst.begin(); it != inst.end(); ++it) keys.insert(it.key());
    auto has = [&](const std::string& name) { return indexed ? keys.contains(name) : inst.contains(name); };

    for (const std::string* name : n.required)
        if (!has(*name)) return ctx.Fail(fmt::format("missing required property {}", Short(Json(*name))));
    // A dependency counts just when its trigger is present: with {"a":["b"]}, {"b":1} passes and
    // {"a":1} fails.
    for (const auto& [name, needed] : n.dependent_required) {
        if (!has(*name)) continue;
        for (const std::string* other : needed)
            if (!has(*other))
                return ctx.Fail(fmt::format("property {} requires property {}", Short(Json(*name)), Short(Json(*other))));
    }
    // Skips the walk over the members when no keyword would look at them. A new per-member keyword
    // has to be added to this condition as well, or EvalMembers would not run for it.
    const bool per_member = !n.properties.empty() || !n.pattern_properties.empty() || n.additional_properties ||
                            n.property_names;
    if (per_member && !EvalMembers(ctx, n, inst, ann)) return false;
    for (const auto& [name, sub] : n.dependent_schemas) {
        if (!has(*name)) continue;
        // The subschema applies to this same object, not to a member, so ann is passed on: members
        // it covers count as evaluated for unevaluatedProperties.
        if (!InPlace(ctx, *sub, inst, ann)) return false;
    }
    return true;
}

}  // namespace kyv::core::schema::detail
