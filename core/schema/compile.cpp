// Compiling a schema: its resources and anchors, reference lookup, one node per schema object,
// and the refusal of reference cycles that would apply a schema to itself without end.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/url.h"
#include "core/schema/compiled.h"
#include "core/schema/uri.h"
#include "core/schema/values.h"

namespace kyv::core::schema::detail {
namespace {

// Index walks these keywords to find identifiers and record owners. "items" also stands among the
// array keywords because its value may be one schema or a list of them; Index picks by the value's
// type, not by the draft.
constexpr std::string_view kSingleSchemaKeywords[] = {
    "additionalItems", "additionalProperties", "contains", "propertyNames", "not", "if", "then", "else",
    "unevaluatedItems", "unevaluatedProperties", "contentSchema", "items",
};
constexpr std::string_view kArrayKeywords[] = {"allOf", "anyOf", "oneOf", "items", "prefixItems"};
constexpr std::string_view kMapKeywords[] = {
    "properties", "patternProperties", "definitions", "$defs", "dependentSchemas", "dependencies",
};

// A "$schema" that is missing, not a string or not recognised gives `fallback` with no error.
// Build refuses the last two itself for the main schema; documents loaded by reference take the
// fallback.
Draft DocumentDraft(const Json& doc, Draft fallback) {
    if (const Json* s = json::Member(doc, "$schema"); s && s->is_string())
        if (auto d = DraftFromUri(s->get_ref<const std::string&>())) return *d;
    return fallback;
}

// The value a JSON Pointer fragment names inside `root`, or null; `location` gets its tokens.
const Json* WalkPointer(const Json* target, std::string_view fragment, std::string& location,
                        const std::function<void(const Json*)>& visit) {
    // Percent escapes go first, over the whole fragment, because they belong to the URI and not to
    // the pointer. The walk then starts at 1 to skip the leading slash, which Lookup has checked.
    std::string pointer = url::PercentDecode(fragment);
    std::size_t pos = 1;
    while (true) {
        std::size_t slash = pointer.find('/', pos);
        // The pointer is split before the token is unescaped, so an escaped slash stays inside its
        // token: "/definitions/a~1b" gives "definitions" and then "a/b".
        std::string token =
            UnescapePointerToken(pointer.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
        if (target->is_object() && target->contains(token)) {
            // An object takes the token as a key, digits included. An array takes only a plain
            // decimal index: "0" and "12" pass, "01" and "-" do not, and the limit of nine digits
            // keeps std::stoul from overflowing before the comparison with the size.
            target = &(*target)[token];
        } else if (target->is_array() && !token.empty() &&
                   token.find_first_not_of("0123456789") == std::string::npos &&
                   (token.size() == 1 || token[0] != '0') && token.size() < 10 &&
                   std::stoul(token) < target->size()) {
            target = &(*target)[std::stoul(token)];
        } else {
            return nullptr;
        }
        // Runs for each value reached, the final one included but not the starting root, so the
        // caller can follow which resource the path has entered.
        visit(target);
        location.push_back('/');
        location.append(EscapePointerToken(token));
        if (slash == std::string::npos) return target;
        pos = slash + 1;
    }
}

}  // namespace

std::unexpected<Error> KeywordCompiler::Bad(std::string_view keyword, std::string_view what) const {
    return fail(fmt::format("{} at {}: {}", keyword, where, what));
}

// `keyword` also becomes the tail of the node's location, so list callers pass "allOf/0" rather
// than "allOf". Booleans became schemas after draft 4, which allows them only for the two
// "additional" keywords.
Result<const Node*> KeywordCompiler::Sub(const Json& v, std::string_view keyword) {
    if (!v.is_object() && !v.is_boolean()) return Bad(keyword, "must be a schema");
    if (v.is_boolean() && d == Draft::k4 && keyword != "additionalProperties" && keyword != "additionalItems")
        return Bad(keyword, "must be a schema object");
    // The node returned may not be compiled yet. Callers may keep the pointer but must not rely on
    // its fields during compilation.
    return compiled.Sub(n, v, keyword);
}

// An absent keyword is success and leaves `into` as it was, so a null pointer there goes on
// meaning that the keyword is not present.
Status KeywordCompiler::Single(std::string_view keyword, const Node*& into) {
    const Json* v = json::Member(j, keyword);
    if (!v) return ok();
    auto s = Sub(*v, keyword);
    KYV_TRY(s);
    into = *s;
    return ok();
}

Status KeywordCompiler::SchemaList(const Json& v, std::string_view keyword, std::vector<const Node*>& into) {
    if (!v.is_array() || v.empty()) return Bad(keyword, "must be a non-empty array of schemas");
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto s = Sub(v[i], fmt::format("{}/{}", keyword, i));
        KYV_TRY(s);
        into.push_back(*s);
    }
    return ok();
}

Status KeywordCompiler::CountOf(std::string_view keyword, std::optional<std::uint64_t>& into) {
    const Json* v = json::Member(j, keyword);
    if (!v) return ok();
    into = Count(*v);
    // Count yields an empty optional for an unfit value. As the absent case has already returned,
    // empty here can only mean a bad value.
    if (!into) return Bad(keyword, "must be a non-negative integer");
    return ok();
}

// The reference resolves against the URI of the resource that owns the node, not that of the main
// document, so a nested "$id" changes what a relative reference means. The current draft is the
// fallback for a document loaded on the way.
Result<Node*> KeywordCompiler::Resolve(std::string_view keyword, const Json& v) {
    if (!v.is_string()) return Bad(keyword, "must be a string");
    return compiled.Lookup(ResolveUri(n.resource->uri, v.get_ref<const std::string&>()), d);
}

// The result points at strings inside the schema JSON and copies none, so it is valid only while
// that document stays in place.
Result<std::vector<const std::string*>> KeywordCompiler::StringList(const Json& v, std::string_view keyword) {
    if (!v.is_array()) return Bad(keyword, "must be an array of strings");
    std::vector<const std::string*> out;
    for (const auto& e : v) {
        if (!e.is_string()) return Bad(keyword, "must be an array of strings");
        out.push_back(&e.get_ref<const std::string&>());
    }
    return out;
}

// Null with success means the keyword is absent, so callers must test the pointer as well as the
// result.
Result<const Json*> KeywordCompiler::Number(std::string_view keyword) {
    const Json* v = json::Member(j, keyword);
    if (v && !v->is_number()) return Bad(keyword, "must be a number");
    return v;
}

Result<Resource*> Compiled::NewResource(const std::string& uri, const Json* root, Draft draft) {
    if (auto it = resources_.find(uri); it != resources_.end()) {
        // The same URI for the same JSON value is a repeat and gives back the existing resource.
        // The same URI for another value is refused, since a reference to it would be ambiguous.
        if (it->second->root == root) return it->second;
        return fail(fmt::format("duplicate schema resource {}", Short(Json(uri))));
    }
    Resource& r = resource_store_.emplace_back();
    r.uri = uri;
    r.root = root;
    r.draft = draft;
    // The map holds a raw pointer into `resource_store_`, so that container must not move its
    // elements when it grows.
    resources_[uri] = &r;
    return &r;
}

// "$id" (or "id"), "$anchor", "$dynamicAnchor" and "$recursiveAnchor" of one schema object;
// `current` becomes the resource the object belongs to.
Status Compiled::IndexIdentifiers(const Json& j, Resource*& current, Draft draft, const std::string& where) {
    const bool old = draft <= Draft::k7;
    const char* id_key = draft == Draft::k4 ? "id" : "$id";
    // Up to draft 7 the siblings of "$ref" are ignored, so an identifier beside one must neither
    // open a resource nor change the base URI.
    const bool ref_hides_id = old && j.contains("$ref");
    if (const Json* id = json::Member(j, id_key); id && id->is_string() && !ref_hides_id) {
        std::string resolved = ResolveUri(current->uri, id->get_ref<const std::string&>());
        auto [doc, frag] = SplitFragment(resolved);
        if (!frag.empty() && !old)
            return fail(fmt::format("{} at {} must not hold a fragment", id_key, where.empty() ? "#" : where));
        Resource* target = current;
        // Only a new document part opens a resource. In draft 7, "#part" resolves to the current
        // document and just adds the anchor "part" to it, while "item.json#part" opens a resource
        // and puts the anchor there.
        if (doc != current->uri) {
            auto made = NewResource(doc, &j, draft);
            KYV_TRY(made);
            target = *made;
        }
        if (!frag.empty()) target->anchors.emplace(frag, &j);
        current = target;
    }
    // Recorded after `current` may have changed, so an object with its own identifier belongs to
    // the resource it opens. The entry also marks the value as indexed, which Index checks.
    owner_[&j] = current;
    if (old) return ok();
    if (const Json* a = json::Member(j, "$anchor"); a && a->is_string())
        current->anchors.emplace(a->get<std::string>(), &j);
    if (draft == Draft::k2020_12) {
        if (const Json* a = json::Member(j, "$dynamicAnchor"); a && a->is_string()) {
            current->anchors.emplace(a->get<std::string>(), &j);
            // A dynamic anchor is entered in both tables: an ordinary reference finds it as a
            // plain anchor, and Build uses the second table to fill `dynamic_nodes_`.
            current->dynamic_anchors.emplace(a->get<std::string>(), &j);
        }
    }
    // "$recursiveAnchor" counts only at the root of a resource; deeper in the schema it is passed
    // over.
    if (draft == Draft::k2019_09 && current->root == &j) {
        if (const Json* a = json::Member(j, "$recursiveAnchor"); a && a->is_boolean() && a->get<bool>())
            current->recursive_anchor = true;
    }
    return ok();
}

// Walks the subschemas under the known keywords and gives each an owner. `current` is this call's
// own copy: IndexIdentifiers may replace it, and the children then inherit the new resource while
// siblings keep the old one.
Status Compiled::Index(const Json& j, Resource* current, Draft draft, std::size_t depth, const std::string& where) {
    if (depth > options_.max_schema_depth)
        return fail(fmt::format("schema nesting exceeds {} levels", options_.max_schema_depth));
    // A value may be met again when a reference led to it before a wider walk did. Stopping here
    // keeps its first owner and avoids registering its identifiers twice.
    if (owner_.contains(&j)) return ok();
    if (!j.is_object()) {
        // Booleans and misplaced values get an owner too, so NodeFor finds them. CompileNode
        // refuses those that are not schemas.
        owner_[&j] = current;
        return ok();
    }
    if (auto st = IndexIdentifiers(j, current, draft, where); !st) return st;
    for (std::string_view kw : kSingleSchemaKeywords) {
        const Json* v = json::Member(j, kw);
        if (v && (v->is_object() || v->is_boolean())) {
            auto st = Index(*v, current, draft, depth + 1, where + "/" + std::string(kw));
            if (!st) return st;
        }
    }
    for (std::string_view kw : kArrayKeywords) {
        const Json* v = json::Member(j, kw);
        if (!v || !v->is_array()) continue;
        for (std::size_t i = 0; i < v->size(); ++i) {
            // List and map entries lie two JSON levels below this object, the container and the
            // entry, hence a step of 2 against 1 for a direct subschema.
            auto st = Index((*v)[i], current, draft, depth + 2, fmt::format("{}/{}/{}", where, kw, i));
            if (!st) return st;
        }
    }
    for (std::string_view kw : kMapKeywords) {
        const Json* v = json::Member(j, kw);
        if (!v || !v->is_object()) continue;
        for (auto it = v->begin(); it != v->end(); ++it) {
            // "dependencies" may map a name to an array of property names, as in {"a": ["b"]},
            // which is no schema and is skipped.
            if (!it->is_object() && !it->is_boolean()) continue;
            auto st = Index(*it, current, draft, depth + 2,
                            fmt::format("{}/{}/{}", where, kw, EscapePointerToken(it.key())));
            if (!st) return st;
        }
    }
    return ok();
}

Result<Resource*> Compiled::LoadDocument(const std::string& uri, Json doc, Draft fallback, bool force_draft) {
    if (!doc.is_object() && !doc.is_boolean())
        return fail(fmt::format("schema {} must be an object or a boolean", Short(Json(uri))));
    // The document is stored before indexing because owners, anchors and nodes are keyed by or
    // point to the addresses of its JSON values. `docs_` must therefore keep its elements in
    // place.
    const Json& stored = docs_.emplace_back(std::move(doc));
    Draft draft = force_draft ? fallback : DocumentDraft(stored, fallback);
    auto res = NewResource(uri, &stored, draft);
    if (!res) return res;
    auto st = Index(stored, *res, draft, 0, "");
    KYV_TRY(st);
    // A root "$id" names the same document under a second URI.
    if (Resource* own = owner_[&stored]; own != *res) {
        own->anchors.merge((*res)->anchors);
        return own;
    }
    return *res;
}

// There is one node per JSON address, and it keeps the location by which it was first reached. The
// node is registered and queued but not compiled here, which is what ends recursion: for {"items":
// {"$ref": "#"}} the reference finds the root node already in the map.
Result<Node*> Compiled::NodeFor(const Json* j, const Resource* owner_hint, std::string location) {
    if (auto it = nodes_.find(j); it != nodes_.end()) return it->second.get();
    auto owner = owner_.find(j);
    const Resource* res = owner == owner_.end() ? owner_hint : owner->second;
    // A pointer can lead to a place the index walk does not enter, such as a schema under an
    // unknown keyword. It is indexed now, starting from the hinted resource, and the owner is read
    // again because the value may carry its own identifier.
    if (owner == owner_.end()) {
        auto st = Index(*j, const_cast<Resource*>(owner_hint), owner_hint->draft, 0, location);
        KYV_TRY(st);
        res = owner_[j];
    }
    auto node = std::make_unique<Node>();
    node->json = j;
    node->resource = res;
    node->draft = res->draft;
    node->location = std::move(location);
    Node* raw = node.get();
    nodes_.emplace(j, std::move(node));
    pending_.push_back(raw);
    return raw;
}

// The resource of a document URI: known, an embedded meta-schema, or fetched by the retriever.
Result<Resource*> Compiled::FindResource(const std::string& doc, Draft fallback, const std::string& uri) {
    // Known resources come first, so a schema embedded under its own identifier, or a document
    // loaded earlier, is used without calling the retriever.
    if (auto it = resources_.find(doc); it != resources_.end()) return it->second;
    if (const Json* meta = FindMetaDocument(doc)) return LoadDocument(doc, *meta, fallback);
    if (!options_.retriever) return fail(fmt::format("resolve {}: {}", Short(Json(uri)), kExternalRefsDisabled));
    auto fetched = options_.retriever(doc);
    if (!fetched) return fail(wrap(fmt::format("resolve {}", Short(Json(uri))), fetched.error()));
    return LoadDocument(doc, std::move(*fetched), fallback);
}

// An empty fragment means the resource root, one starting with a slash is a JSON Pointer, and any
// other is an anchor name.
Result<Node*> Compiled::Lookup(const std::string& uri, Draft fallback) {
    auto [doc, frag] = SplitFragment(uri);
    auto res = FindResource(doc, fallback, uri);
    KYV_TRY(res);
    const Json* target = (*res)->root;
    const Resource* hint = *res;
    std::string location = (*res)->uri + "#";
    if (!frag.empty() && frag[0] == '/') {
        target = WalkPointer(target, frag, location, [&](const Json* at) {
            // The last indexed value on the path decides, so a pointer that crosses a nested "$id"
            // hands on that inner resource as the hint and not the one it started from.
            if (auto o = owner_.find(at); o != owner_.end()) hint = o->second;
        });
        if (!target) return fail(fmt::format("reference {} points to nothing", Short(Json(uri))));
    } else if (!frag.empty()) {
        auto a = (*res)->anchors.find(frag);
        if (a == (*res)->anchors.end())
            return fail(fmt::format("reference {} names an unknown anchor", Short(Json(uri))));
        target = a->second;
        location += frag;
    }
    return NodeFor(target, hint, location);
}

Result<const Node*> Compiled::Sub(Node& parent, const Json& j, std::string_view keyword) {
    auto n = NodeFor(&j, parent.resource, parent.location + "/" + std::string(keyword));
    KYV_TRY(n);
    return *n;
}

Status Compiled::CompileNode(Node& n) {
    const Json& j = *n.json;
    const std::string where = n.location.empty() ? "#" : n.location;
    if (j.is_boolean()) {
        n.is_bool = true;
        n.bool_value = j.get<bool>();
        return ok();
    }
    if (!j.is_object()) return fail(fmt::format("schema at {} must be an object or a boolean", where));
    KeywordCompiler c{*this, n, j, where, n.draft};
    bool hides_rest = false;
    // Returns in two cases: with the error, or with success when the reference hides the keywords
    // beside it, so the groups below are not run.
    if (auto st = CompileReferences(c, hides_rest); !st || hides_rest) return st;
    for (auto group : {CompileValueKeywords, CompileNumberKeywords, CompileStringKeywords, CompileArrayKeywords,
                       CompileObjectKeywords, CompileApplicatorKeywords}) {
        if (auto st = group(c); !st) return st;
    }
    return ok();
}

// Compiling a node can queue more, so the loop runs until nothing is left. The node is popped
// first because CompileNode may push onto the same list; the pointer stays good since `nodes_`
// owns the node.
Status Compiled::CompilePending() {
    while (!pending_.empty()) {
        Node* n = pending_.back();
        pending_.pop_back();
        if (auto st = CompileNode(*n); !st) return st;
    }
    return ok();
}

// A schema that applies itself to the same instance location without consuming any of it would
// recurse forever; such reference cycles are refused when compiling.
Status Compiled::CheckCycles() const {
    enum Color : char { kWhite, kGrey, kBlack };
    std::unordered_map<const Node*, Color> color;
    // Only keywords that apply a subschema to the same instance location count as edges. {"allOf":
    // [{"$ref": "#"}]} is thus a cycle, while a "$ref": "#" under "properties" is not, because it
    // moves to a child value.
    auto edges = [](const Node* n) {
        std::vector<const Node*> out;
        for (const Node* e : {n->ref, n->dynamic_ref, n->recursive_ref, n->not_, n->if_, n->then_, n->else_})
            if (e) out.push_back(e);
        for (const auto* list : {&n->all_of, &n->any_of, &n->one_of}) out.insert(out.end(), list->begin(), list->end());
        for (const auto& [name, s] : n->dependent_schemas) out.push_back(s);
        return out;
    };
    for (const auto& [json, start] : nodes_) {
        // A node not seen before gets the map's zero value, which is kWhite, so that must stay the
        // first enumerator.
        if (color[start.get()] != kWhite) continue;
        // Iterative depth-first search: the graph may be as deep as the schema is large.
        std::vector<std::pair<const Node*, std::vector<const Node*>>> stack;
        stack.emplace_back(start.get(), edges(start.get()));
        color[start.get()] = kGrey;
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            if (next.empty()) {
                // Black means everything reachable from the node has been followed without a
                // cycle, so meeting it again by another path is harmless.
                color[node] = kBlack;
                stack.pop_back();
                continue;
            }
            const Node* e = next.back();
            next.pop_back();
            Color c = color[e];
            // Grey nodes are exactly those on the stack, the path from the start to here, so an
            // edge to one closes a loop.
            if (c == kGrey)
                return fail(fmt::format("reference cycle at {}", e->location.empty() ? "#" : e->location));
            if (c == kWhite) {
                color[e] = kGrey;
                // This may move the stack's elements and leave `node` and `next` dangling, so
                // neither may be used after it in this pass.
                stack.emplace_back(e, edges(e));
            }
        }
    }
    return ok();
}

Status Compiled::Build(const Json& schema, bool meta_check) {
    // A draft set in the options wins over "$schema", which in turn wins over the default. With
    // the option set, the checks on "$schema" below are skipped as well.
    Draft draft = options_.draft.value_or(DocumentDraft(schema, options_.default_draft));
    if (!options_.draft) {
        if (const Json* s = json::Member(schema, "$schema")) {
            if (!s->is_string()) return fail("$schema must be a string");
            if (!DraftFromUri(s->get_ref<const std::string&>()))
                return fail(fmt::format("unsupported $schema {}", Short(*s)));
        }
    }
    if (meta_check) {
        auto meta = MetaValidator(draft);
        KYV_TRY(meta);
        if (auto st = (*meta)->Validate(schema); !st) return fail_wrap("schema does not match its meta-schema", st.error());
    }
    // The draft is already settled, so it is forced and "$schema" is not consulted again. This
    // must be the first document loaded, because the root node is taken from `docs_.front()`, the
    // stored copy whose addresses the index uses.
    auto root_res = LoadDocument("", schema, draft, true);
    KYV_TRY(root_res);
    auto root = NodeFor(&docs_.front(), *root_res, "");
    KYV_TRY(root);
    root_ = *root;
    if (auto st = CompilePending(); !st) return st;
    // Dynamic anchors, and each "$recursiveAnchor" resource root under the empty name.
    for (const Resource& r : resource_store_) {
        // Only anchors whose node already exists are entered here; the next loop makes nodes for
        // the others.
        for (const auto& [name, json] : r.dynamic_anchors)
            if (auto it = nodes_.find(json); it != nodes_.end()) dynamic_nodes_[{&r, name}] = it->second.get();
        if (r.recursive_anchor)
            if (auto it = nodes_.find(r.root); it != nodes_.end()) dynamic_nodes_[{&r, ""}] = it->second.get();
    }
    // Dynamic anchors not reached statically still need nodes.
    for (Resource& r : resource_store_) {
        for (const auto& [name, json] : r.dynamic_anchors) {
            if (dynamic_nodes_.contains({&r, name})) continue;
            // An anchor's object was given an owner when it was indexed, so NodeFor does not index
            // here and cannot add to `resource_store_` while the loop runs over it.
            auto node = NodeFor(json, &r, r.uri + "#" + name);
            KYV_TRY(node);
            dynamic_nodes_[{&r, name}] = *node;
        }
    }
    // The nodes just made are only queued. They must be compiled before the cycle check, which
    // reads the links that compiling fills in.
    if (auto st = CompilePending(); !st) return st;
    return CheckCycles();
}

}  // namespace kyv::core::schema::detail
