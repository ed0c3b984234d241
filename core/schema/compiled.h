#pragma once
// Internal to the validator: the compiled form of a schema, the state of one check, and the
// keyword groups that compile and apply each part of a schema node.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "common/error.h"
#include "common/json.h"
#include "core/schema/formats.h"
#include "core/schema/schema.h"

namespace kyv::core::schema::detail {

enum TypeBit : std::uint8_t {
    kNull = 1,
    kBoolean = 2,
    kObject = 4,
    kArray = 8,
    kNumber = 16,
    kString = 32,
    kInteger = 64,
};

struct Resource {
    std::string uri;
    const Json* root = nullptr;
    Draft draft = Draft::k2020_12;
    std::unordered_map<std::string, const Json*> anchors;
    std::unordered_map<std::string, const Json*> dynamic_anchors;
    bool recursive_anchor = false;
};

struct NumLimit {
    const Json* value = nullptr;
    bool exclusive = false;
};

struct Node {
    const Json* json = nullptr;
    const Resource* resource = nullptr;
    Draft draft = Draft::k2020_12;
    std::string location;  // where in its document, for compile errors

    bool is_bool = false;
    bool bool_value = true;
    bool ref_only = false;  // drafts before 2019-09: "$ref" hides its siblings

    const Node* ref = nullptr;
    const Node* dynamic_ref = nullptr;
    std::string dynamic_anchor;  // set when "$dynamicRef" may re-target at run time
    const Node* recursive_ref = nullptr;
    bool recursive_dynamic = false;

    std::uint8_t types = 0;
    const Json* enum_values = nullptr;
    const Json* const_value = nullptr;

    NumLimit minimum, maximum;
    const Json* exclusive_minimum = nullptr;
    const Json* exclusive_maximum = nullptr;
    const Json* multiple_of = nullptr;

    std::optional<std::uint64_t> min_length, max_length;
    std::shared_ptr<const re2::RE2> pattern;
    const std::string* pattern_text = nullptr;
    FormatCheck format = nullptr;
    const std::string* format_name = nullptr;

    std::vector<const Node*> prefix_items;
    const Node* items = nullptr;             // every item after the prefix
    const Node* additional_items = nullptr;  // drafts before 2020-12, after an array "items"
    bool items_array = false;
    const Node* contains = nullptr;
    std::optional<std::uint64_t> min_contains, max_contains;
    std::optional<std::uint64_t> min_items, max_items;
    bool unique_items = false;
    const Node* unevaluated_items = nullptr;

    std::unordered_map<std::string, const Node*> properties;
    std::vector<std::pair<std::shared_ptr<const re2::RE2>, const Node*>> pattern_properties;
    const Node* additional_properties = nullptr;
    const Node* property_names = nullptr;
    std::vector<const std::string*> required;
    std::optional<std::uint64_t> min_properties, max_properties;
    std::vector<std::pair<const std::string*, std::vector<const std::string*>>> dependent_required;
    std::vector<std::pair<const std::string*, const Node*>> dependent_schemas;
    const Node* unevaluated_properties = nullptr;

    std::vector<const Node*> all_of, any_of, one_of;
    const Node* not_ = nullptr;
    const Node* if_ = nullptr;
    const Node* then_ = nullptr;
    const Node* else_ = nullptr;

    bool collects() const { return unevaluated_items || unevaluated_properties; }
};

// Evaluated members and items of one instance location.
struct Annot {
    std::vector<char> props, items;
    void Fit(const Json& inst) {
        if (inst.is_object() && props.size() != inst.size()) props.assign(inst.size(), 0);
        if (inst.is_array() && items.size() != inst.size()) items.assign(inst.size(), 0);
    }
    void Merge(const Annot& o) {
        if (props.size() < o.props.size()) props.resize(o.props.size(), 0);
        for (std::size_t i = 0; i < o.props.size(); ++i) props[i] |= o.props[i];
        if (items.size() < o.items.size()) items.resize(o.items.size(), 0);
        for (std::size_t i = 0; i < o.items.size(); ++i) items[i] |= o.items[i];
    }
};

class Compiled;

// The state of one check.
struct EvalCtx {
    const Options* options = nullptr;
    const Compiled* compiled = nullptr;
    std::size_t steps = 0;
    std::size_t depth = 0;
    bool aborted = false;
    bool track = false;  // keep the instance path and the first violation's text
    std::vector<std::string> path;
    std::string error;
    std::vector<const Resource*> scope;

    // Records the violation (when tracking) and gives false.
    bool Fail(std::string_view message);
    // Ends the whole check: a limit was reached.
    bool Abort(std::string_view message);
};

// Keeps the instance path while a member or item is checked.
class PathGuard {
public:
    PathGuard(EvalCtx& ctx, std::string token) : ctx_(ctx) {
        if (ctx_.track) ctx_.path.push_back(std::move(token));
    }
    ~PathGuard() {
        if (ctx_.track) ctx_.path.pop_back();
    }

private:
    EvalCtx& ctx_;
};

// Applies a node to an instance; `out`, when given, collects what it evaluated.
bool Eval(EvalCtx& ctx, const Node& n, const Json& inst, Annot* out);
// Applies a subschema to the same instance location, merging its annotations only when it holds.
bool InPlace(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann);

// The compiled schema: owns its documents and nodes.
class Compiled final : public Validator {
public:
    explicit Compiled(Options opts) : options_(std::move(opts)) {}

    bool IsValid(const Json& instance) const override;
    Status Validate(const Json& instance) const override;

    Status Build(const Json& schema, bool meta_check);

    // Maps a "$dynamicAnchor" of a resource to its compiled node (filled at compile time).
    const Node* AnchorNode(const Resource* r, const std::string& name) const {
        auto it = dynamic_nodes_.find({r, name});
        return it == dynamic_nodes_.end() ? nullptr : it->second;
    }

private:
    friend struct KeywordCompiler;
    struct PairHash {
        std::size_t operator()(const std::pair<const Resource*, std::string>& p) const {
            return std::hash<const void*>{}(p.first) ^ std::hash<std::string>{}(p.second);
        }
    };

    Status Index(const Json& j, Resource* current, Draft draft, std::size_t depth, const std::string& where);
    Status IndexIdentifiers(const Json& j, Resource*& current, Draft draft, const std::string& where);
    Result<Resource*> NewResource(const std::string& uri, const Json* root, Draft draft);
    Result<Resource*> LoadDocument(const std::string& uri, Json doc, Draft fallback, bool force_draft = false);
    Result<Node*> NodeFor(const Json* j, const Resource* owner_hint, std::string location);
    Result<Resource*> FindResource(const std::string& doc, Draft fallback, const std::string& uri);
    Result<Node*> Lookup(const std::string& uri, Draft fallback);
    Result<const Node*> Sub(Node& parent, const Json& j, std::string_view keyword);
    Status CompileNode(Node& n);
    Status CompilePending();
    Status CheckCycles() const;

    Options options_;
    std::deque<Json> docs_;
    std::deque<Resource> resource_store_;
    std::unordered_map<std::string, Resource*> resources_;
    std::unordered_map<const Json*, Resource*> owner_;
    std::unordered_map<const Json*, std::unique_ptr<Node>> nodes_;
    std::unordered_map<std::pair<const Resource*, std::string>, const Node*, PairHash> dynamic_nodes_;
    std::vector<Node*> pending_;
    const Node* root_ = nullptr;
};

// What a keyword group compiles with: the node, its schema object and draft, and helpers whose
// faults read "<keyword> at <where>: <what>".
struct KeywordCompiler {
    Compiled& compiled;
    Node& n;
    const Json& j;
    std::string where;
    Draft d;

    bool since6() const { return d >= Draft::k6; }
    bool since7() const { return d >= Draft::k7; }
    bool since2019() const { return d >= Draft::k2019_09; }
    bool is2020() const { return d == Draft::k2020_12; }
    bool assert_format() const { return compiled.options_.assert_format; }

    std::unexpected<Error> Bad(std::string_view keyword, std::string_view what) const;
    // The subschema `v` found under `keyword`.
    Result<const Node*> Sub(const Json& v, std::string_view keyword);
    // The one subschema of `keyword`, when present.
    Status Single(std::string_view keyword, const Node*& into);
    Status SchemaList(const Json& v, std::string_view keyword, std::vector<const Node*>& into);
    Status CountOf(std::string_view keyword, std::optional<std::uint64_t>& into);
    // The node a reference keyword names.
    Result<Node*> Resolve(std::string_view keyword, const Json& v);
    Result<std::vector<const std::string*>> StringList(const Json& v, std::string_view keyword);
    // A number-valued keyword: null when absent.
    Result<const Json*> Number(std::string_view keyword);
};

// The embedded meta-schema documents by URI (http or https alike), or null.
const Json* FindMetaDocument(const std::string& uri);
// The validator of a draft's meta-schema, compiled once.
Result<std::shared_ptr<const Validator>> MetaValidator(Draft d);

// Keyword groups. Each compile step reads its keywords of the node; each check applies them.
// "$ref", "$dynamicRef", "$recursiveRef"; `hides_rest` is set when "$ref" hides its siblings.
Status CompileReferences(KeywordCompiler& c, bool& hides_rest);
bool EvalReferences(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann);
// "type", "enum", "const", and the number and string keywords.
Status CompileValueKeywords(KeywordCompiler& c);
Status CompileNumberKeywords(KeywordCompiler& c);
Status CompileStringKeywords(KeywordCompiler& c);
bool EvalValueKeywords(EvalCtx& ctx, const Node& n, const Json& inst);
bool EvalNumber(EvalCtx& ctx, const Node& n, const Json& inst);
bool EvalString(EvalCtx& ctx, const Node& n, const Json& inst);
// Items, contains, counts and uniqueness of arrays.
Status CompileArrayKeywords(KeywordCompiler& c);
bool EvalArray(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann);
// Members, names, counts and dependencies of objects.
Status CompileObjectKeywords(KeywordCompiler& c);
bool EvalObject(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann);
// allOf, anyOf, oneOf, not, if/then/else, and the unevaluated keywords.
Status CompileApplicatorKeywords(KeywordCompiler& c);
bool EvalApplicators(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann);
bool EvalUnevaluated(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann);

}  // namespace kyv::core::schema::detail
