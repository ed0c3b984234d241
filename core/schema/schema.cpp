#include "core/schema/schema.h"

#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/embed.h"
#include "common/unicode.h"
#include "core/schema/formats.h"

namespace kyv::embed {
const std::vector<File>& schema_meta_files();
}

namespace kyv::schema {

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

namespace {

// ---------------------------------------------------------------------------------------------
// URI references (RFC 3986 section 5)

struct UriParts {
    std::optional<std::string_view> scheme, authority, query, fragment;
    std::string_view path;
};

UriParts SplitUri(std::string_view s) {
    UriParts u;
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        u.fragment = s.substr(hash + 1);
        s = s.substr(0, hash);
    }
    if (auto q = s.find('?'); q != std::string_view::npos) {
        u.query = s.substr(q + 1);
        s = s.substr(0, q);
    }
    auto colon = s.find(':');
    if (colon != std::string_view::npos && colon > 0 && s.find('/') > colon) {
        u.scheme = s.substr(0, colon);
        s = s.substr(colon + 1);
    }
    if (s.starts_with("//")) {
        s.remove_prefix(2);
        auto slash = s.find('/');
        u.authority = s.substr(0, slash);
        s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    }
    u.path = s;
    return u;
}

std::string RemoveDotSegments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) in.remove_prefix(3);
        else if (in.starts_with("./")) in.remove_prefix(2);
        else if (in.starts_with("/./")) in.remove_prefix(2);
        else if (in == "/.") in = "/";
        else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            auto last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            auto next = in.find('/', in[0] == '/' ? 1 : 0);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view() : in.substr(next);
        }
    }
    return out;
}

std::string Compose(const std::optional<std::string_view>& scheme, const std::optional<std::string_view>& authority,
                    std::string_view path, const std::optional<std::string_view>& query,
                    const std::optional<std::string_view>& fragment) {
    std::string r;
    if (scheme) r.append(*scheme).append(":");
    if (authority) r.append("//").append(*authority);
    r.append(path);
    if (query) r.append("?").append(*query);
    if (fragment) r.append("#").append(*fragment);
    return r;
}

// Resolves a reference against a base. An empty base stands for the anonymous root document.
std::string ResolveUri(std::string_view base, std::string_view ref) {
    UriParts r = SplitUri(ref);
    if (r.scheme) return Compose(r.scheme, r.authority, RemoveDotSegments(r.path), r.query, r.fragment);
    UriParts b = SplitUri(base);
    if (r.authority) return Compose(b.scheme, r.authority, RemoveDotSegments(r.path), r.query, r.fragment);
    if (r.path.empty()) return Compose(b.scheme, b.authority, b.path, r.query ? r.query : b.query, r.fragment);
    std::string merged;
    if (r.path.starts_with("/")) {
        merged = std::string(r.path);
    } else if (b.authority && b.path.empty()) {
        merged = "/" + std::string(r.path);
    } else {
        auto slash = b.path.rfind('/');
        merged = std::string(slash == std::string_view::npos ? std::string_view() : b.path.substr(0, slash + 1));
        merged.append(r.path);
    }
    return Compose(b.scheme, b.authority, b.scheme || b.authority ? RemoveDotSegments(merged) : merged, r.query,
                   r.fragment);
}

std::pair<std::string, std::string> SplitFragment(std::string_view uri) {
    auto hash = uri.find('#');
    if (hash == std::string_view::npos) return {std::string(uri), ""};
    return {std::string(uri.substr(0, hash)), std::string(uri.substr(hash + 1))};
}

std::string PercentDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// JSON value helpers: numbers compare by value across integer and float kinds; objects compare
// without regard to member order.

bool IsNumber(const Json& j) { return j.is_number(); }

int NumCmp(const Json& a, const Json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            if (!a.is_number_unsigned() && a.get<std::int64_t>() < 0) return -1;
            if (!b.is_number_unsigned() && b.get<std::int64_t>() < 0) return 1;
            auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
            return x < y ? -1 : x > y ? 1 : 0;
        }
        auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    long double x = a.is_number_float() ? a.get<double>()
                    : a.is_number_unsigned() ? static_cast<long double>(a.get<std::uint64_t>())
                                             : static_cast<long double>(a.get<std::int64_t>());
    long double y = b.is_number_float() ? b.get<double>()
                    : b.is_number_unsigned() ? static_cast<long double>(b.get<std::uint64_t>())
                                             : static_cast<long double>(b.get<std::int64_t>());
    return x < y ? -1 : x > y ? 1 : 0;
}

bool JsonEqual(const Json& a, const Json& b) {
    if (IsNumber(a) && IsNumber(b)) return NumCmp(a, b) == 0;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object: {
            if (a.size() != b.size()) return false;
            // Member lookup in these objects is a linear scan; index wide ones so the
            // comparison stays linear.
            if (b.size() > 16) {
                std::unordered_map<std::string_view, const Json*> index;
                index.reserve(b.size());
                for (auto it = b.begin(); it != b.end(); ++it) index.emplace(it.key(), &*it);
                for (auto it = a.begin(); it != a.end(); ++it) {
                    auto other = index.find(it.key());
                    if (other == index.end() || !JsonEqual(*it, *other->second)) return false;
                }
                return true;
            }
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !JsonEqual(*it, *other)) return false;
            }
            return true;
        }
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!JsonEqual(a[i], b[i])) return false;
            return true;
        }
        default: return a == b;
    }
}

// Whether arrays and objects nest deeper than `limit`; iterative, so any depth is safe to ask about.
bool NestsDeeper(const Json& root, std::size_t limit) {
    std::vector<std::pair<const Json*, std::size_t>> stack{{&root, 0}};
    while (!stack.empty()) {
        auto [j, depth] = stack.back();
        stack.pop_back();
        if (!j->is_structured()) continue;
        if (depth + 1 > limit) return true;
        for (const auto& child : *j) stack.emplace_back(&child, depth + 1);
    }
    return false;
}

std::size_t Mix(std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

// Consistent with JsonEqual: equal values hash alike.
std::size_t JsonHash(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return 1;
        case Json::value_t::boolean: return j.get<bool>() ? 3 : 2;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: {
            double d = j.is_number_float() ? j.get<double>()
                       : j.is_number_unsigned() ? static_cast<double>(j.get<std::uint64_t>())
                                                : static_cast<double>(j.get<std::int64_t>());
            if (d == 0) d = 0;  // -0 and 0
            return std::hash<double>{}(d);
        }
        case Json::value_t::string: return std::hash<std::string>{}(j.get_ref<const std::string&>());
        case Json::value_t::array: {
            std::size_t h = 5;
            for (const auto& e : j) h = Mix(h, JsonHash(e));
            return h;
        }
        case Json::value_t::object: {
            std::size_t h = 7;
            for (auto it = j.begin(); it != j.end(); ++it)
                h += Mix(std::hash<std::string>{}(it.key()), JsonHash(*it));
            return h;
        }
        default: return 0;
    }
}

// A value for a message, bounded in size whatever the instance holds.
std::string Short(const Json& j) {
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        if (s.size() <= 64) return json::Write(j);
        return json::Write(Json(std::string(unicode::TruncateCodePoints(s, 48)))) + "...";
    }
    if (!j.is_structured()) return json::Write(j);
    bool small = j.size() <= 8;
    for (auto it = j.begin(); small && it != j.end(); ++it) {
        if (it->is_structured() || (it->is_string() && it->get_ref<const std::string&>().size() > 32)) small = false;
        if (j.is_object() && it.key().size() > 32) small = false;
    }
    if (small) return json::Write(j);
    return j.is_array() ? fmt::format("an array of {} items", j.size())
                        : fmt::format("an object of {} members", j.size());
}

// Non-negative whole count ("minLength": 2, also 2.0).
std::optional<std::uint64_t> Count(const Json& j) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer()) {
        auto v = j.get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (j.is_number_float()) {
        double d = j.get<double>();
        if (!(d >= 0) || d != std::floor(d)) return std::nullopt;
        if (d >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Compiled form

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

struct Node;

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
    detail::FormatCheck format = nullptr;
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

// ---------------------------------------------------------------------------------------------
// Embedded meta-schemas

const std::unordered_map<std::string, Json>& MetaDocuments() {
    static const std::unordered_map<std::string, Json> docs = [] {
        std::unordered_map<std::string, Json> m;
        auto add = [&](Json doc) {
            std::string id;
            if (const Json* v = json::Member(doc, "$id"); v && v->is_string()) id = v->get<std::string>();
            else if (const Json* w = json::Member(doc, "id"); w && w->is_string()) id = w->get<std::string>();
            if (id.empty()) return;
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

Result<std::shared_ptr<const Validator>> MetaValidator(Draft d);

// ---------------------------------------------------------------------------------------------
// Evaluation

class Compiled;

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

    bool Fail(std::string_view message) {
        if (!track) return false;
        std::string where;
        for (const auto& token : path) {
            where += '/';
            for (char c : token) {
                if (c == '~') where += "~0";
                else if (c == '/') where += "~1";
                else where += c;
            }
        }
        error = fmt::format("{}: {}", where.empty() ? std::string("(root)") : where, message);
        return false;
    }
    bool Abort(std::string_view message) {
        aborted = true;
        Fail(message);
        error = std::string(message);
        return false;
    }
};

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

bool Eval(EvalCtx& ctx, const Node& n, const Json& inst, Annot* out);

// Applies a subschema to the same instance location, merging its annotations only when it holds.
bool InPlace(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann) {
    if (!ann) return Eval(ctx, n, inst, nullptr);
    Annot sub;
    bool ok = Eval(ctx, n, inst, &sub);
    if (ok) ann->Merge(sub);
    return ok;
}

bool TypeMatches(std::uint8_t types, const Json& inst, Draft draft) {
    switch (inst.type()) {
        case Json::value_t::null: return types & kNull;
        case Json::value_t::boolean: return types & kBoolean;
        case Json::value_t::object: return types & kObject;
        case Json::value_t::array: return types & kArray;
        case Json::value_t::string: return types & kString;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return types & (kNumber | kInteger);
        case Json::value_t::number_float: {
            if (types & kNumber) return true;
            if (!(types & kInteger)) return false;
            double d = inst.get<double>();
            if (!std::isfinite(d) || d != std::floor(d)) return false;
            // Draft 4 counts only integer literals; a literal beyond 64 bits is held as a float.
            return draft != Draft::k4 || std::fabs(d) >= 9.2e18;
        }
        default: return false;
    }
}

std::string TypeNames(std::uint8_t types) {
    static constexpr std::pair<std::uint8_t, const char*> kNames[] = {
        {kNull, "null"},     {kBoolean, "boolean"}, {kObject, "object"}, {kArray, "array"},
        {kNumber, "number"}, {kString, "string"},   {kInteger, "integer"},
    };
    std::string s;
    for (const auto& [bit, name] : kNames) {
        if (!(types & bit)) continue;
        if (!s.empty()) s += ", ";
        s += name;
    }
    return s;
}

bool MultipleOf(const Json& x, const Json& m) {
    if (x.is_number_integer() && m.is_number_integer()) {
        auto wide = [](const Json& j) -> __int128 {
            return j.is_number_unsigned() ? static_cast<__int128>(j.get<std::uint64_t>())
                                          : static_cast<__int128>(j.get<std::int64_t>());
        };
        __int128 d = wide(m);
        return d != 0 && wide(x) % d == 0;
    }
    double xv = x.get<double>(), mv = m.get<double>();
    if (mv == 0) return false;
    double q = xv / mv;
    if (!std::isfinite(q)) return false;
    return std::fabs(q - std::round(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
}

bool EvalNumber(EvalCtx& ctx, const Node& n, const Json& inst) {
    if (n.minimum.value) {
        int c = NumCmp(inst, *n.minimum.value);
        if (c < 0 || (c == 0 && n.minimum.exclusive))
            return ctx.Fail(fmt::format("{} is less than {}minimum {}", Short(inst),
                                        n.minimum.exclusive ? "exclusive " : "", Short(*n.minimum.value)));
    }
    if (n.maximum.value) {
        int c = NumCmp(inst, *n.maximum.value);
        if (c > 0 || (c == 0 && n.maximum.exclusive))
            return ctx.Fail(fmt::format("{} is greater than {}maximum {}", Short(inst),
                                        n.maximum.exclusive ? "exclusive " : "", Short(*n.maximum.value)));
    }
    if (n.exclusive_minimum && NumCmp(inst, *n.exclusive_minimum) <= 0)
        return ctx.Fail(fmt::format("{} is not greater than {}", Short(inst), Short(*n.exclusive_minimum)));
    if (n.exclusive_maximum && NumCmp(inst, *n.exclusive_maximum) >= 0)
        return ctx.Fail(fmt::format("{} is not less than {}", Short(inst), Short(*n.exclusive_maximum)));
    if (n.multiple_of && !MultipleOf(inst, *n.multiple_of))
        return ctx.Fail(fmt::format("{} is not a multiple of {}", Short(inst), Short(*n.multiple_of)));
    return true;
}

bool EvalString(EvalCtx& ctx, const Node& n, const Json& inst) {
    const auto& s = inst.get_ref<const std::string&>();
    if (n.min_length || n.max_length) {
        std::size_t len = unicode::CountCodePoints(s);
        if (n.min_length && len < *n.min_length)
            return ctx.Fail(fmt::format("string is shorter than {} characters", *n.min_length));
        if (n.max_length && len > *n.max_length)
            return ctx.Fail(fmt::format("string is longer than {} characters", *n.max_length));
    }
    if (n.pattern && !re2::RE2::PartialMatch(s, *n.pattern))
        return ctx.Fail(fmt::format("string does not match pattern {}", Short(Json(*n.pattern_text))));
    if (n.format && !n.format(s)) return ctx.Fail(fmt::format("{} is not a valid {}", Short(inst), *n.format_name));
    return true;
}

bool UniqueItems(const Json& inst) {
    std::vector<std::pair<std::size_t, std::size_t>> hashed;
    hashed.reserve(inst.size());
    for (std::size_t i = 0; i < inst.size(); ++i) hashed.emplace_back(JsonHash(inst[i]), i);
    std::sort(hashed.begin(), hashed.end());
    for (std::size_t i = 0; i < hashed.size(); ++i)
        for (std::size_t k = i + 1; k < hashed.size() && hashed[k].first == hashed[i].first; ++k)
            if (JsonEqual(inst[hashed[i].second], inst[hashed[k].second])) return false;
    return true;
}

bool EvalArray(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann) {
    const std::size_t size = inst.size();
    if (n.min_items && size < *n.min_items) return ctx.Fail(fmt::format("array has fewer than {} items", *n.min_items));
    if (n.max_items && size > *n.max_items) return ctx.Fail(fmt::format("array has more than {} items", *n.max_items));
    if (n.unique_items) {
        ctx.steps += size / 8;
        if (!UniqueItems(inst)) return ctx.Fail("array items are not unique");
    }

    std::size_t i = 0;
    for (; i < size && i < n.prefix_items.size(); ++i) {
        PathGuard g(ctx, std::to_string(i));
        if (!Eval(ctx, *n.prefix_items[i], inst[i], nullptr)) return false;
        if (ann) ann->items[i] = 1;
    }
    if (const Node* rest = n.items_array ? n.additional_items : n.items) {
        for (std::size_t k = i; k < size; ++k) {
            PathGuard g(ctx, std::to_string(k));
            if (!Eval(ctx, *rest, inst[k], nullptr)) return false;
            if (ann) ann->items[k] = 1;
        }
    }
    if (n.contains) {
        std::uint64_t matched = 0;
        bool need_all = n.max_contains || (ann && n.draft == Draft::k2020_12);
        for (std::size_t k = 0; k < size; ++k) {
            if (!Eval(ctx, *n.contains, inst[k], nullptr)) {
                if (ctx.aborted) return false;
                continue;
            }
            ++matched;
            if (ann && n.draft == Draft::k2020_12) ann->items[k] = 1;
            if (!need_all && matched >= n.min_contains.value_or(1)) break;
        }
        std::uint64_t min = n.min_contains.value_or(1);
        if (matched < min) {
            return ctx.Fail(min == 1 ? std::string("array does not contain a matching item")
                                     : fmt::format("array contains fewer than {} matching items", min));
        }
        if (n.max_contains && matched > *n.max_contains)
            return ctx.Fail(fmt::format("array contains more than {} matching items", *n.max_contains));
    }
    return true;
}

bool EvalObject(EvalCtx& ctx, const Node& n, const Json& inst, Annot* ann) {
    const std::size_t size = inst.size();
    if (n.min_properties && size < *n.min_properties)
        return ctx.Fail(fmt::format("object has fewer than {} properties", *n.min_properties));
    if (n.max_properties && size > *n.max_properties)
        return ctx.Fail(fmt::format("object has more than {} properties", *n.max_properties));
    // Member lookup is a linear scan; a wide instance gets a key index first.
    std::unordered_set<std::string_view> keys;
    const bool indexed = size > 16 && (!n.required.empty() || !n.dependent_required.empty() ||
                                       !n.dependent_schemas.empty());
    if (indexed)
        for (auto it = inst.begin(); it != inst.end(); ++it) keys.insert(it.key());
    auto has = [&](const std::string& name) { return indexed ? keys.contains(name) : inst.contains(name); };

    for (const std::string* name : n.required)
        if (!has(*name)) return ctx.Fail(fmt::format("missing required property {}", Short(Json(*name))));
    for (const auto& [name, needed] : n.dependent_required) {
        if (!has(*name)) continue;
        for (const std::string* other : needed)
            if (!has(*other))
                return ctx.Fail(fmt::format("property {} requires property {}", Short(Json(*name)), Short(Json(*other))));
    }
    const bool per_member = !n.properties.empty() || !n.pattern_properties.empty() || n.additional_properties ||
                            n.property_names;
    if (per_member) {
        std::size_t i = 0;
        for (auto it = inst.begin(); it != inst.end(); ++it, ++i) {
            const std::string& key = it.key();
            PathGuard g(ctx, key);
            if (n.property_names && !Eval(ctx, *n.property_names, Json(key), nullptr)) {
                if (!ctx.aborted) ctx.Fail(fmt::format("property name {} is not valid", Short(Json(key))));
                return false;
            }
            bool matched = false;
            if (auto p = n.properties.find(key); p != n.properties.end()) {
                if (!Eval(ctx, *p->second, *it, nullptr)) return false;
                matched = true;
            }
            for (const auto& [re, sub] : n.pattern_properties) {
                if (!re2::RE2::PartialMatch(key, *re)) continue;
                if (!Eval(ctx, *sub, *it, nullptr)) return false;
                matched = true;
            }
            if (!matched && n.additional_properties) {
                if (!Eval(ctx, *n.additional_properties, *it, nullptr)) {
                    if (!ctx.aborted && n.additional_properties->is_bool)
                        ctx.Fail(fmt::format("property {} is not allowed", Short(Json(key))));
                    return false;
                }
                matched = true;
            }
            if (matched && ann) ann->props[i] = 1;
        }
    }
    for (const auto& [name, sub] : n.dependent_schemas) {
        if (!has(*name)) continue;
        if (!InPlace(ctx, *sub, inst, ann)) return false;
    }
    return true;
}

// The compiled schema: owns its documents and nodes.
class Compiled final : public Validator {
public:
    explicit Compiled(Options opts) : options_(std::move(opts)) {}

    bool IsValid(const Json& instance) const override {
        if (NestsDeeper(instance, options_.max_instance_depth)) return false;
        EvalCtx ctx;
        ctx.options = &options_;
        ctx.compiled = this;
        bool ok = Eval(ctx, *root_, instance, nullptr);
        return ok && !ctx.aborted;
    }

    Status Validate(const Json& instance) const override {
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

    Status Build(const Json& schema, bool meta_check);

    // Maps a "$dynamicAnchor" of a resource to its compiled node (filled at compile time).
    const Node* AnchorNode(const Resource* r, const std::string& name) const {
        auto it = dynamic_nodes_.find({r, name});
        return it == dynamic_nodes_.end() ? nullptr : it->second;
    }

private:
    struct PairHash {
        std::size_t operator()(const std::pair<const Resource*, std::string>& p) const {
            return std::hash<const void*>{}(p.first) ^ std::hash<std::string>{}(p.second);
        }
    };

    Status Index(const Json& j, Resource* current, Draft draft, std::size_t depth, const std::string& where);
    Result<Resource*> NewResource(const std::string& uri, const Json* root, Draft draft);
    Result<Resource*> LoadDocument(const std::string& uri, Json doc, Draft fallback, bool force_draft = false);
    Result<Node*> NodeFor(const Json* j, const Resource* owner_hint, std::string location);
    Result<Node*> Lookup(const std::string& uri, Draft fallback);
    Result<const Node*> Sub(Node& parent, const Json& j, std::string_view keyword);
    Status CompileNode(Node& n);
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

bool Eval(EvalCtx& ctx, const Node& n, const Json& inst, Annot* out) {
    if (ctx.aborted) return false;
    if (++ctx.steps > ctx.options->max_eval_steps) return ctx.Abort("validation work limit exceeded");
    if (n.is_bool) return n.bool_value || ctx.Fail("no value is allowed here");
    if (ctx.depth >= ctx.options->max_eval_depth) return ctx.Abort("validation depth limit exceeded");
    ++ctx.depth;
    bool pushed = false;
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

    const bool structured = inst.is_object() || inst.is_array();
    Annot local;
    Annot* ann = nullptr;
    if (structured && (out || n.collects())) {
        // Annotation bookkeeping is linear in the instance's width: charge it as work.
        ctx.steps += inst.size() / 8;
        local.Fit(inst);
        ann = &local;
    }

    if (n.types && !TypeMatches(n.types, inst, n.draft))
        return ctx.Fail(fmt::format("{} is not of type {}", Short(inst), TypeNames(n.types)));
    if (n.const_value && !JsonEqual(inst, *n.const_value))
        return ctx.Fail(fmt::format("{} is not {}", Short(inst), Short(*n.const_value)));
    if (n.enum_values) {
        bool found = false;
        for (const auto& v : *n.enum_values)
            if (JsonEqual(inst, v)) {
                found = true;
                break;
            }
        if (!found) return ctx.Fail(fmt::format("{} is not one of {}", Short(inst), Short(*n.enum_values)));
    }

    if (inst.is_number() && !EvalNumber(ctx, n, inst)) return false;
    if (inst.is_string() && !EvalString(ctx, n, inst)) return false;
    if (inst.is_array() && !EvalArray(ctx, n, inst, ann)) return false;
    if (inst.is_object() && !EvalObject(ctx, n, inst, ann)) return false;

    if (n.ref && !InPlace(ctx, *n.ref, inst, ann)) return false;
    if (n.dynamic_ref) {
        const Node* target = n.dynamic_ref;
        if (!n.dynamic_anchor.empty()) {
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
                if (!r->recursive_anchor) continue;
                if (const Node* t = ctx.compiled->AnchorNode(r, "")) {
                    target = t;
                    break;
                }
            }
        }
        if (!InPlace(ctx, *target, inst, ann)) return false;
    }

    for (const Node* sub : n.all_of)
        if (!InPlace(ctx, *sub, inst, ann)) return false;
    if (!n.any_of.empty()) {
        bool any = false;
        for (const Node* sub : n.any_of) {
            if (InPlace(ctx, *sub, inst, ann)) {
                any = true;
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
        bool matched = Eval(ctx, *n.not_, inst, nullptr);
        if (ctx.aborted) return false;
        if (matched) return ctx.Fail("value matches a schema it must not match");
    }
    if (n.if_) {
        bool cond = InPlace(ctx, *n.if_, inst, ann);
        if (ctx.aborted) return false;
        if (cond && n.then_ && !InPlace(ctx, *n.then_, inst, ann)) return false;
        if (!cond && n.else_ && !InPlace(ctx, *n.else_, inst, ann)) return false;
    }

    if (n.unevaluated_items && inst.is_array()) {
        for (std::size_t k = 0; k < inst.size(); ++k) {
            if (ann->items[k]) continue;
            PathGuard g(ctx, std::to_string(k));
            if (!Eval(ctx, *n.unevaluated_items, inst[k], nullptr)) {
                if (!ctx.aborted && n.unevaluated_items->is_bool) ctx.Fail("unevaluated item is not allowed");
                return false;
            }
            ann->items[k] = 1;
        }
    }
    if (n.unevaluated_properties && inst.is_object()) {
        std::size_t k = 0;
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
    if (out && ann) out->Merge(*ann);
    return true;
}

Draft DocumentDraft(const Json& doc, Draft fallback) {
    if (const Json* s = json::Member(doc, "$schema"); s && s->is_string())
        if (auto d = DraftFromUri(s->get_ref<const std::string&>())) return *d;
    return fallback;
}

constexpr std::string_view kSingleSchemaKeywords[] = {
    "additionalItems", "additionalProperties", "contains", "propertyNames", "not", "if", "then", "else",
    "unevaluatedItems", "unevaluatedProperties", "contentSchema", "items",
};
constexpr std::string_view kArrayKeywords[] = {"allOf", "anyOf", "oneOf", "items", "prefixItems"};
constexpr std::string_view kMapKeywords[] = {
    "properties", "patternProperties", "definitions", "$defs", "dependentSchemas", "dependencies",
};

std::string Escape(std::string_view token) {
    std::string s;
    for (char c : token) {
        if (c == '~') s += "~0";
        else if (c == '/') s += "~1";
        else s += c;
    }
    return s;
}

}  // namespace


Result<Resource*> Compiled::NewResource(const std::string& uri, const Json* root, Draft draft) {
    if (auto it = resources_.find(uri); it != resources_.end()) {
        if (it->second->root == root) return it->second;
        return fail(fmt::format("duplicate schema resource {}", Short(Json(uri))));
    }
    Resource& r = resource_store_.emplace_back();
    r.uri = uri;
    r.root = root;
    r.draft = draft;
    resources_[uri] = &r;
    return &r;
}

Status Compiled::Index(const Json& j, Resource* current, Draft draft, std::size_t depth, const std::string& where) {
    if (depth > options_.max_schema_depth)
        return fail(fmt::format("schema nesting exceeds {} levels", options_.max_schema_depth));
    if (owner_.contains(&j)) return ok();
    if (!j.is_object()) {
        owner_[&j] = current;
        return ok();
    }
    const bool old = draft <= Draft::k7;
    const char* id_key = draft == Draft::k4 ? "id" : "$id";
    const bool ref_hides_id = old && j.contains("$ref");
    if (const Json* id = json::Member(j, id_key); id && id->is_string() && !ref_hides_id) {
        std::string resolved = ResolveUri(current->uri, id->get_ref<const std::string&>());
        auto [doc, frag] = SplitFragment(resolved);
        if (!frag.empty() && !old)
            return fail(fmt::format("{} at {} must not hold a fragment", id_key, where.empty() ? "#" : where));
        Resource* target = current;
        if (doc != current->uri) {
            auto made = NewResource(doc, &j, draft);
            if (!made) return fail(made.error());
            target = *made;
        }
        if (!frag.empty()) target->anchors.emplace(frag, &j);
        current = target;
    }
    owner_[&j] = current;
    if (!old) {
        if (const Json* a = json::Member(j, "$anchor"); a && a->is_string())
            current->anchors.emplace(a->get<std::string>(), &j);
        if (draft == Draft::k2020_12) {
            if (const Json* a = json::Member(j, "$dynamicAnchor"); a && a->is_string()) {
                current->anchors.emplace(a->get<std::string>(), &j);
                current->dynamic_anchors.emplace(a->get<std::string>(), &j);
            }
        }
        if (draft == Draft::k2019_09 && current->root == &j) {
            if (const Json* a = json::Member(j, "$recursiveAnchor"); a && a->is_boolean() && a->get<bool>())
                current->recursive_anchor = true;
        }
    }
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
            auto st = Index((*v)[i], current, draft, depth + 2, fmt::format("{}/{}/{}", where, kw, i));
            if (!st) return st;
        }
    }
    for (std::string_view kw : kMapKeywords) {
        const Json* v = json::Member(j, kw);
        if (!v || !v->is_object()) continue;
        for (auto it = v->begin(); it != v->end(); ++it) {
            if (!it->is_object() && !it->is_boolean()) continue;
            auto st = Index(*it, current, draft, depth + 2, fmt::format("{}/{}/{}", where, kw, Escape(it.key())));
            if (!st) return st;
        }
    }
    return ok();
}

Result<Resource*> Compiled::LoadDocument(const std::string& uri, Json doc, Draft fallback, bool force_draft) {
    if (!doc.is_object() && !doc.is_boolean())
        return fail(fmt::format("schema {} must be an object or a boolean", Short(Json(uri))));
    const Json& stored = docs_.emplace_back(std::move(doc));
    Draft draft = force_draft ? fallback : DocumentDraft(stored, fallback);
    auto res = NewResource(uri, &stored, draft);
    if (!res) return res;
    auto st = Index(stored, *res, draft, 0, "");
    if (!st) return fail(st.error());
    // A root "$id" names the same document under a second URI.
    if (Resource* own = owner_[&stored]; own != *res) {
        own->anchors.merge((*res)->anchors);
        return own;
    }
    return *res;
}

Result<Node*> Compiled::NodeFor(const Json* j, const Resource* owner_hint, std::string location) {
    if (auto it = nodes_.find(j); it != nodes_.end()) return it->second.get();
    auto owner = owner_.find(j);
    const Resource* res = owner == owner_.end() ? owner_hint : owner->second;
    if (owner == owner_.end()) {
        auto st = Index(*j, const_cast<Resource*>(owner_hint), owner_hint->draft, 0, location);
        if (!st) return fail(st.error());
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

Result<Node*> Compiled::Lookup(const std::string& uri, Draft fallback) {
    auto [doc, frag] = SplitFragment(uri);
    Resource* res = nullptr;
    if (auto it = resources_.find(doc); it != resources_.end()) {
        res = it->second;
    } else if (const Json* meta = FindMetaDocument(doc)) {
        auto loaded = LoadDocument(doc, *meta, fallback);
        if (!loaded) return fail(loaded.error());
        res = *loaded;
    } else {
        if (!options_.retriever) return fail(fmt::format("resolve {}: {}", Short(Json(uri)), kExternalRefsDisabled));
        auto fetched = options_.retriever(doc);
        if (!fetched) return fail(wrap(fmt::format("resolve {}", Short(Json(uri))), fetched.error()));
        auto loaded = LoadDocument(doc, std::move(*fetched), fallback);
        if (!loaded) return fail(loaded.error());
        res = *loaded;
    }
    const Json* target = res->root;
    const Resource* hint = res;
    std::string location = res->uri + "#";
    if (!frag.empty() && frag[0] == '/') {
        std::string pointer = PercentDecode(frag);
        std::size_t pos = 1;
        while (true) {
            std::size_t slash = pointer.find('/', pos);
            std::string token = pointer.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
            std::string unescaped;
            for (std::size_t i = 0; i < token.size(); ++i) {
                if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
                    unescaped += token[i + 1] == '0' ? '~' : '/';
                    ++i;
                } else {
                    unescaped += token[i];
                }
            }
            if (target->is_object() && target->contains(unescaped)) {
                target = &(*target)[unescaped];
            } else if (target->is_array() && !unescaped.empty() &&
                       unescaped.find_first_not_of("0123456789") == std::string::npos &&
                       (unescaped.size() == 1 || unescaped[0] != '0') && unescaped.size() < 10 &&
                       std::stoul(unescaped) < target->size()) {
                target = &(*target)[std::stoul(unescaped)];
            } else {
                return fail(fmt::format("reference {} points to nothing", Short(Json(uri))));
            }
            if (auto o = owner_.find(target); o != owner_.end()) hint = o->second;
            location.push_back('/');
            location.append(Escape(unescaped));
            if (slash == std::string::npos) break;
            pos = slash + 1;
        }
    } else if (!frag.empty()) {
        auto a = res->anchors.find(frag);
        if (a == res->anchors.end()) return fail(fmt::format("reference {} names an unknown anchor", Short(Json(uri))));
        target = a->second;
        location += frag;
    }
    return NodeFor(target, hint, location);
}

Result<const Node*> Compiled::Sub(Node& parent, const Json& j, std::string_view keyword) {
    auto n = NodeFor(&j, parent.resource, parent.location + "/" + std::string(keyword));
    if (!n) return fail(n.error());
    return *n;
}

Status Compiled::CompileNode(Node& n) {
    const Json& j = *n.json;
    const std::string where = n.location.empty() ? "#" : n.location;
    auto bad = [&](std::string_view keyword, std::string_view what) {
        return fail(fmt::format("{} at {}: {}", keyword, where, what));
    };
    if (j.is_boolean()) {
        n.is_bool = true;
        n.bool_value = j.get<bool>();
        return ok();
    }
    if (!j.is_object()) return fail(fmt::format("schema at {} must be an object or a boolean", where));
    const Draft d = n.draft;
    const bool since6 = d >= Draft::k6, since7 = d >= Draft::k7, since2019 = d >= Draft::k2019_09;
    const bool is2020 = d == Draft::k2020_12;

    auto sub = [&](const Json& v, std::string_view keyword) -> Result<const Node*> {
        if (!v.is_object() && !v.is_boolean()) return bad(keyword, "must be a schema");
        if (v.is_boolean() && d == Draft::k4 && keyword != "additionalProperties" && keyword != "additionalItems")
            return bad(keyword, "must be a schema object");
        return Sub(n, v, keyword);
    };
    auto single = [&](std::string_view keyword, const Node*& into) -> Status {
        const Json* v = json::Member(j, keyword);
        if (!v) return ok();
        auto s = sub(*v, keyword);
        if (!s) return fail(s.error());
        into = *s;
        return ok();
    };
    auto schema_list = [&](const Json& v, std::string_view keyword, std::vector<const Node*>& into) -> Status {
        if (!v.is_array() || v.empty()) return bad(keyword, "must be a non-empty array of schemas");
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto s = sub(v[i], fmt::format("{}/{}", keyword, i));
            if (!s) return fail(s.error());
            into.push_back(*s);
        }
        return ok();
    };
    auto count = [&](std::string_view keyword, std::optional<std::uint64_t>& into) -> Status {
        const Json* v = json::Member(j, keyword);
        if (!v) return ok();
        into = Count(*v);
        if (!into) return bad(keyword, "must be a non-negative integer");
        return ok();
    };
    auto resolve = [&](std::string_view keyword, const Json& v) -> Result<Node*> {
        if (!v.is_string()) return bad(keyword, "must be a string");
        return Lookup(ResolveUri(n.resource->uri, v.get_ref<const std::string&>()), d);
    };

    if (const Json* ref = json::Member(j, "$ref")) {
        auto target = resolve("$ref", *ref);
        if (!target) return fail(target.error());
        n.ref = *target;
        if (!since2019) {
            n.ref_only = true;
            return ok();
        }
    }
    if (is2020) {
        if (const Json* ref = json::Member(j, "$dynamicRef")) {
            auto target = resolve("$dynamicRef", *ref);
            if (!target) return fail(target.error());
            n.dynamic_ref = *target;
            std::string frag = SplitFragment(ref->get<std::string>()).second;
            // Only a reference whose static target carries the same dynamic anchor is dynamic.
            const Json* anchor = json::Member(*(*target)->json, "$dynamicAnchor");
            if (!frag.empty() && frag[0] != '/' && anchor && anchor->is_string() && anchor->get<std::string>() == frag)
                n.dynamic_anchor = frag;
        }
    }
    if (d == Draft::k2019_09) {
        if (const Json* ref = json::Member(j, "$recursiveRef")) {
            auto target = resolve("$recursiveRef", *ref);
            if (!target) return fail(target.error());
            n.recursive_ref = *target;
            const Json* anchor = json::Member(*(*target)->json, "$recursiveAnchor");
            n.recursive_dynamic = anchor && anchor->is_boolean() && anchor->get<bool>();
        }
    }

    if (const Json* t = json::Member(j, "type")) {
        auto bit = [](const Json& name) -> std::uint8_t {
            if (!name.is_string()) return 0;
            const auto& s = name.get_ref<const std::string&>();
            if (s == "null") return kNull;
            if (s == "boolean") return kBoolean;
            if (s == "object") return kObject;
            if (s == "array") return kArray;
            if (s == "number") return kNumber;
            if (s == "string") return kString;
            if (s == "integer") return kInteger;
            return 0;
        };
        if (t->is_array()) {
            for (const auto& e : *t) {
                std::uint8_t b = bit(e);
                if (!b) return bad("type", fmt::format("unknown type {}", Short(e)));
                n.types |= b;
            }
            if (t->empty()) return bad("type", "must not be empty");
        } else {
            n.types = bit(*t);
            if (!n.types) return bad("type", fmt::format("unknown type {}", Short(*t)));
        }
    }
    if (const Json* e = json::Member(j, "enum")) {
        if (!e->is_array()) return bad("enum", "must be an array");
        n.enum_values = e;
    }
    if (since6) n.const_value = json::Member(j, "const");

    auto number = [&](std::string_view keyword) -> Result<const Json*> {
        const Json* v = json::Member(j, keyword);
        if (v && !v->is_number()) return bad(keyword, "must be a number");
        return v;
    };
    for (auto [keyword, limit] : {std::pair{"minimum", &n.minimum}, std::pair{"maximum", &n.maximum}}) {
        auto v = number(keyword);
        if (!v) return fail(v.error());
        limit->value = *v;
    }
    if (!since6) {
        for (auto [keyword, limit] :
             {std::pair{"exclusiveMinimum", &n.minimum}, std::pair{"exclusiveMaximum", &n.maximum}}) {
            const Json* v = json::Member(j, keyword);
            if (!v) continue;
            if (!v->is_boolean()) return bad(keyword, "must be a boolean");
            limit->exclusive = v->get<bool>();
        }
    } else {
        auto lo = number("exclusiveMinimum");
        auto hi = number("exclusiveMaximum");
        if (!lo) return fail(lo.error());
        if (!hi) return fail(hi.error());
        n.exclusive_minimum = *lo;
        n.exclusive_maximum = *hi;
    }
    if (auto m = number("multipleOf"); !m) {
        return fail(m.error());
    } else if (*m) {
        if (NumCmp(**m, Json(0)) <= 0) return bad("multipleOf", "must be greater than 0");
        n.multiple_of = *m;
    }

    for (auto [keyword, into] : {std::pair{"minLength", &n.min_length}, std::pair{"maxLength", &n.max_length},
                                 std::pair{"minItems", &n.min_items}, std::pair{"maxItems", &n.max_items},
                                 std::pair{"minProperties", &n.min_properties},
                                 std::pair{"maxProperties", &n.max_properties}}) {
        if (auto st = count(keyword, *into); !st) return st;
    }
    if (since2019) {
        if (auto st = count("minContains", n.min_contains); !st) return st;
        if (auto st = count("maxContains", n.max_contains); !st) return st;
    }
    if (const Json* p = json::Member(j, "pattern")) {
        if (!p->is_string()) return bad("pattern", "must be a string");
        auto re = detail::CompilePattern(p->get_ref<const std::string&>());
        if (!re) return bad("pattern", re.error().message);
        n.pattern = *re;
        n.pattern_text = &p->get_ref<const std::string&>();
    }
    if (const Json* f = json::Member(j, "format")) {
        if (!f->is_string()) return bad("format", "must be a string");
        if (options_.assert_format) {
            n.format = detail::FindFormat(d, f->get_ref<const std::string&>());
            n.format_name = &f->get_ref<const std::string&>();
        }
    }

    // Arrays.
    if (const Json* items = json::Member(j, "items")) {
        if (items->is_array() && !is2020) {
            n.items_array = true;
            for (std::size_t i = 0; i < items->size(); ++i) {
                auto s = sub((*items)[i], fmt::format("items/{}", i));
                if (!s) return fail(s.error());
                n.prefix_items.push_back(*s);
            }
            if (auto st = single("additionalItems", n.additional_items); !st) return st;
        } else if (auto st = single("items", n.items); !st) {
            return st;
        }
    }
    if (is2020) {
        if (const Json* prefix = json::Member(j, "prefixItems")) {
            if (auto st = schema_list(*prefix, "prefixItems", n.prefix_items); !st) return st;
        }
    }
    if (since6) {
        if (auto st = single("contains", n.contains); !st) return st;
        if (!n.contains) {
            n.min_contains.reset();
            n.max_contains.reset();
        }
    }
    if (const Json* u = json::Member(j, "uniqueItems")) {
        if (!u->is_boolean()) return bad("uniqueItems", "must be a boolean");
        n.unique_items = u->get<bool>();
    }

    // Objects.
    if (const Json* props = json::Member(j, "properties")) {
        if (!props->is_object()) return bad("properties", "must be an object");
        for (auto it = props->begin(); it != props->end(); ++it) {
            auto s = sub(*it, "properties/" + Escape(it.key()));
            if (!s) return fail(s.error());
            n.properties.emplace(it.key(), *s);
        }
    }
    if (const Json* pp = json::Member(j, "patternProperties")) {
        if (!pp->is_object()) return bad("patternProperties", "must be an object");
        for (auto it = pp->begin(); it != pp->end(); ++it) {
            auto re = detail::CompilePattern(it.key());
            if (!re) return bad("patternProperties", re.error().message);
            auto s = sub(*it, "patternProperties/" + Escape(it.key()));
            if (!s) return fail(s.error());
            n.pattern_properties.emplace_back(*re, *s);
        }
    }
    if (auto st = single("additionalProperties", n.additional_properties); !st) return st;
    if (since6)
        if (auto st = single("propertyNames", n.property_names); !st) return st;
    if (const Json* req = json::Member(j, "required")) {
        if (!req->is_array()) return bad("required", "must be an array of strings");
        for (const auto& r : *req) {
            if (!r.is_string()) return bad("required", "must be an array of strings");
            n.required.push_back(&r.get_ref<const std::string&>());
        }
    }
    auto string_list = [&](const Json& v, std::string_view keyword) -> Result<std::vector<const std::string*>> {
        if (!v.is_array()) return bad(keyword, "must be an array of strings");
        std::vector<const std::string*> out;
        for (const auto& e : v) {
            if (!e.is_string()) return bad(keyword, "must be an array of strings");
            out.push_back(&e.get_ref<const std::string&>());
        }
        return out;
    };
    if (!since2019) {
        if (const Json* deps = json::Member(j, "dependencies")) {
            if (!deps->is_object()) return bad("dependencies", "must be an object");
            for (auto it = deps->begin(); it != deps->end(); ++it) {
                if (it->is_array()) {
                    auto list = string_list(*it, "dependencies");
                    if (!list) return fail(list.error());
                    n.dependent_required.emplace_back(&it.key(), std::move(*list));
                } else {
                    auto s = sub(*it, "dependencies/" + Escape(it.key()));
                    if (!s) return fail(s.error());
                    n.dependent_schemas.emplace_back(&it.key(), *s);
                }
            }
        }
    } else {
        if (const Json* deps = json::Member(j, "dependentRequired")) {
            if (!deps->is_object()) return bad("dependentRequired", "must be an object");
            for (auto it = deps->begin(); it != deps->end(); ++it) {
                auto list = string_list(*it, "dependentRequired");
                if (!list) return fail(list.error());
                n.dependent_required.emplace_back(&it.key(), std::move(*list));
            }
        }
        if (const Json* deps = json::Member(j, "dependentSchemas")) {
            if (!deps->is_object()) return bad("dependentSchemas", "must be an object");
            for (auto it = deps->begin(); it != deps->end(); ++it) {
                auto s = sub(*it, "dependentSchemas/" + Escape(it.key()));
                if (!s) return fail(s.error());
                n.dependent_schemas.emplace_back(&it.key(), *s);
            }
        }
        if (auto st = single("unevaluatedItems", n.unevaluated_items); !st) return st;
        if (auto st = single("unevaluatedProperties", n.unevaluated_properties); !st) return st;
    }

    // Combinators.
    for (auto [keyword, into] : {std::pair{"allOf", &n.all_of}, std::pair{"anyOf", &n.any_of},
                                 std::pair{"oneOf", &n.one_of}}) {
        if (const Json* v = json::Member(j, keyword))
            if (auto st = schema_list(*v, keyword, *into); !st) return st;
    }
    if (auto st = single("not", n.not_); !st) return st;
    if (since7) {
        if (auto st = single("if", n.if_); !st) return st;
        // "then" and "else" mean nothing without "if".
        if (n.if_) {
            if (auto st = single("then", n.then_); !st) return st;
            if (auto st = single("else", n.else_); !st) return st;
        }
    }
    return ok();
}

// A schema that applies itself to the same instance location without consuming any of it would
// recurse forever; such reference cycles are refused when compiling.
Status Compiled::CheckCycles() const {
    enum Color : char { kWhite, kGrey, kBlack };
    std::unordered_map<const Node*, Color> color;
    auto edges = [](const Node* n) {
        std::vector<const Node*> out;
        for (const Node* e : {n->ref, n->dynamic_ref, n->recursive_ref, n->not_, n->if_, n->then_, n->else_})
            if (e) out.push_back(e);
        for (const auto* list : {&n->all_of, &n->any_of, &n->one_of}) out.insert(out.end(), list->begin(), list->end());
        for (const auto& [name, s] : n->dependent_schemas) out.push_back(s);
        return out;
    };
    for (const auto& [json, start] : nodes_) {
        if (color[start.get()] != kWhite) continue;
        // Iterative depth-first search: the graph may be as deep as the schema is large.
        std::vector<std::pair<const Node*, std::vector<const Node*>>> stack;
        stack.emplace_back(start.get(), edges(start.get()));
        color[start.get()] = kGrey;
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            if (next.empty()) {
                color[node] = kBlack;
                stack.pop_back();
                continue;
            }
            const Node* e = next.back();
            next.pop_back();
            Color c = color[e];
            if (c == kGrey)
                return fail(fmt::format("reference cycle at {}", e->location.empty() ? "#" : e->location));
            if (c == kWhite) {
                color[e] = kGrey;
                stack.emplace_back(e, edges(e));
            }
        }
    }
    return ok();
}

Status Compiled::Build(const Json& schema, bool meta_check) {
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
        if (!meta) return fail(meta.error());
        if (auto st = (*meta)->Validate(schema); !st) return fail_wrap("schema does not match its meta-schema", st.error());
    }
    auto root_res = LoadDocument("", schema, draft, true);
    if (!root_res) return fail(root_res.error());
    auto root = NodeFor(&docs_.front(), *root_res, "");
    if (!root) return fail(root.error());
    root_ = *root;
    while (!pending_.empty()) {
        Node* n = pending_.back();
        pending_.pop_back();
        if (auto st = CompileNode(*n); !st) return st;
    }
    // Dynamic anchors, and each "$recursiveAnchor" resource root under the empty name.
    for (const Resource& r : resource_store_) {
        for (const auto& [name, json] : r.dynamic_anchors)
            if (auto it = nodes_.find(json); it != nodes_.end()) dynamic_nodes_[{&r, name}] = it->second.get();
        if (r.recursive_anchor)
            if (auto it = nodes_.find(r.root); it != nodes_.end()) dynamic_nodes_[{&r, ""}] = it->second.get();
    }
    // Dynamic anchors not reached statically still need nodes.
    for (Resource& r : resource_store_) {
        for (const auto& [name, json] : r.dynamic_anchors) {
            if (dynamic_nodes_.contains({&r, name})) continue;
            auto node = NodeFor(json, &r, r.uri + "#" + name);
            if (!node) return fail(node.error());
            dynamic_nodes_[{&r, name}] = *node;
        }
    }
    while (!pending_.empty()) {
        Node* n = pending_.back();
        pending_.pop_back();
        if (auto st = CompileNode(*n); !st) return st;
    }
    return CheckCycles();
}

namespace {

Result<std::shared_ptr<const Validator>> CompileImpl(const Json& schema, const Options& options, bool meta_check) {
    try {
        if (!schema.is_object() && !schema.is_boolean()) return fail("schema must be an object or a boolean");
        if (NestsDeeper(schema, options.max_schema_depth))
            return fail(fmt::format("schema nesting exceeds {} levels", options.max_schema_depth));
        auto c = std::make_shared<Compiled>(options);
        if (auto st = c->Build(schema, meta_check); !st) return fail(st.error());
        return std::shared_ptr<const Validator>(std::move(c));
    } catch (const std::exception& e) {
        return fail(fmt::format("compile schema: {}", e.what()));
    }
}

Result<std::shared_ptr<const Validator>> MetaValidator(Draft d) {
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
        cache[i] = CompileImpl(*doc, o, false);
    });
    return cache[i];
}

}  // namespace

Result<std::shared_ptr<const Validator>> Compile(const Json& schema, const Options& options) {
    return CompileImpl(schema, options, true);
}

Result<std::shared_ptr<const Validator>> Compile(const Json& schema) { return Compile(schema, Options{}); }

}  // namespace kyv::schema
