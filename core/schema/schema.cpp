/*
 * Turns a JSON schema into a shared validator and supplies the embedded meta-schemas of the five
 * drafts. Both Compile overloads end in CompileImpl, which rejects unsuitable or too deeply nested
 * input and then lets a Compiled object build itself. MetaValidator takes the same route for a
 * draft's own schema, found through FindMetaDocument, and keeps one result per draft. The embedded
 * documents and those results are static state, created on first use and shared from then on.
 */
#include "core/schema/schema.h"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "common/embed.h"
#include "common/error.h"
#include "core/schema/compiled.h"
#include "core/schema/uri.h"
#include "core/schema/values.h"

namespace kyv::embed {
const std::vector<File>& schema_meta_files();
}

namespace kyv::core::schema {

const char* DraftName(Draft d) {
    switch (d) {
        case Draft::k4: return "draft4";
        case Draft::k6: return "draft6";
        case Draft::k7: return "draft7";
        case Draft::k2019_09: return "draft2019-09";
        case Draft::k2020_12: return "draft2020-12";
    }
    return "draft2020-12";
}

// Strips trailing "#" and the scheme before comparing, so both spellings of a draft's URI give the
// same result. Any other scheme, or an unknown path, gives nullopt and leaves the reaction to the
// caller.
std::optional<Draft> DraftFromUri(std::string_view uri) {
    while (uri.ends_with("#")) uri.remove_suffix(1);
    if (uri.starts_with("https://")) uri.remove_prefix(8);
    else if (uri.starts_with("http://")) uri.remove_prefix(7);
    else return std::nullopt;
    if (uri == "json-schema.org/draft-04/schema") return Draft::k4;
    if (uri == "json-schema.org/draft-06/schema") return Draft::k6;
    if (uri == "json-schema.org/draft-07/schema") return Draft::k7;
    if (uri == "json-schema.org/draft/2019-09/schema") return Draft::k2019_09;
    if (uri == "json-schema.org/draft/2020-12/schema") return Draft::k2020_12;
    return std::nullopt;
}

namespace detail {
namespace {

// Parsed once, on first use; the initialisation of a function-local static is thread-safe. The map
// is not changed afterwards, so pointers into it stay valid.
const std::unordered_map<std::string, Json>& MetaDocuments() {
    static const std::unordered_map<std::string, Json> docs = [] {
        std::unordered_map<std::string, Json> m;
        auto add = [&](Json doc) {
            std::string id;
            if (const Json* v = json::Member(doc, "$id"); v && v->is_string()) id = v->get<std::string>();
            else if (const Json* w = json::Member(doc, "id"); w && w->is_string()) id = w->get<std::string>();
            if (id.empty()) return;
            // The key is the id without its fragment, so an id ending in "#" is found by the bare
            // URI. If two documents share an id, the first one is kept.
            m.emplace(SplitFragment(id).first, std::move(doc));
        };
        for (const auto& f : embed::schema_meta_files()) {
            auto doc = json::Parse(f.data);
            if (!doc) continue;
            if (f.path.ends_with("vocabularies.json")) {
                for (auto it = doc->begin(); it != doc->end(); ++it) add(*it);
            } else {
                add(std::move(*doc));
            }
        }
        return m;
    }();
    return docs;
}

Result<std::shared_ptr<const Validator>> CompileImpl(const Json& schema, const Options& options, bool meta_check) {
    try {
        if (!schema.is_object() && !schema.is_boolean()) return fail("schema must be an object or a boolean");
        // Checked before Build, so that code which follows the nesting does not meet a schema
        // deeper than the limit.
        if (NestsDeeper(schema, options.max_schema_depth))
            return fail(fmt::format("schema nesting exceeds {} levels", options.max_schema_depth));
        auto c = std::make_shared<Compiled>(options);
        KYV_TRY(c->Build(schema, meta_check));
        return std::shared_ptr<const Validator>(std::move(c));
    } catch (const std::exception& e) {
        return fail(fmt::format("compile schema: {}", e.what()));
    }
}

}  // namespace

const Json* FindMetaDocument(const std::string& uri) {
    const auto& docs = MetaDocuments();
    if (auto it = docs.find(uri); it != docs.end()) return &it->second;
    // The same documents are named with either scheme.
    std::string other = uri.starts_with("https://") ? "http://" + uri.substr(8)
                        : uri.starts_with("http://") ? "https://" + uri.substr(7)
                                                     : std::string();
    if (!other.empty())
        if (auto it = docs.find(other); it != docs.end()) return &it->second;
    return nullptr;
}

Result<std::shared_ptr<const Validator>> MetaValidator(Draft d) {
    // One flag and one result per draft, indexed by the enum's value, so the order of kUris must
    // match the order of Draft. A failure returned inside the call is kept as well and is not
    // tried again.
    static std::once_flag once[5];
    static Result<std::shared_ptr<const Validator>> cache[5];
    int i = static_cast<int>(d);
    std::call_once(once[i], [&] {
        static constexpr const char* kUris[] = {
            "http://json-schema.org/draft-04/schema", "http://json-schema.org/draft-06/schema",
            "http://json-schema.org/draft-07/schema", "https://json-schema.org/draft/2019-09/schema",
            "https://json-schema.org/draft/2020-12/schema"};
        const Json* doc = FindMetaDocument(kUris[i]);
        if (!doc) {
            cache[i] = fail(fmt::format("meta-schema of {} is missing", DraftName(d)));
            return;
        }
        Options o;
        o.draft = d;
        o.assert_format = false;
        // Passing false leaves out the meta-schema check; otherwise compiling a meta-schema would
        // need the validator that is being made here.
        cache[i] = CompileImpl(*doc, o, false);
    });
    return cache[i];
}

}  // namespace detail

Result<std::shared_ptr<const Validator>> Compile(const Json& schema, const Options& options) {
    return detail::CompileImpl(schema, options, true);
}

Result<std::shared_ptr<const Validator>> Compile(const Json& schema) { return Compile(schema, Options{}); }

}  // namespace kyv::core::schema
