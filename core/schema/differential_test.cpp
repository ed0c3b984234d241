// Compares the validator with the system's Python jsonschema (2019-09 and 2020-12, format checks on)
// on generated schemas and instances. Python runs as a real child process, once per run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/schema/schema.h"
#include "platform/process/process.h"

namespace kyv::core::schema {
namespace {

// An absolute path keeps the run on the system interpreter, whatever PATH holds.
constexpr const char* kPython = "/usr/bin/python3";

// The script gets the cases as one JSON array on stdin and answers with one entry per case, in the
// same order. A string means that the schema itself was refused; it holds the exception's name and
// its message, cut to 200 characters. Otherwise the entry is a list with true, false or null for
// each instance. The comparison loop tells the two apart by type, so both sides must change
// together.
constexpr const char* kOracle = R"PY(
import json, sys
from jsonschema import Draft201909Validator, Draft202012Validator
cases = json.load(sys.stdin)
out = []
for c in cases:
    cls = Draft202012Validator if c["draft"] == "2020-12" else Draft201909Validator
    try:
        cls.check_schema(c["schema"])
    except Exception as e:
        out.append(type(e).__name__ + ": " + str(e)[:200])
        continue
    v = cls(c["schema"], format_checker=cls.FORMAT_CHECKER)
    results = []
    for i in c["instances"]:
        try:
            results.append(v.is_valid(i))
        except Exception:
            results.append(None)  # the oracle itself crashed on this instance
    out.append(results)
json.dump(out, sys.stdout)
)PY";

// Random schemas over the keywords of both drafts, and instances drawn from the same small
// vocabulary so that keywords actually bite.
class Generator {
public:
    Generator(Draft draft, std::uint32_t seed) : draft_(draft), rng_(seed) {}

    Json Value(int depth) {
        // At depth 0 only the seven scalar choices remain, which ends the recursion. Strings own
        // three of the numbers, so they come up three times as often as null.
        switch (Pick(depth > 0 ? 9 : 7)) {
            case 0: return nullptr;
            case 1: return Pick(2) == 0;
            case 2: return Pick(5) - 1;
            // 2.0 is a float with an integral value, the edge case between "integer" and "number".
            case 3: return std::vector<double>{1.5, 2.0, -0.5}[Pick(3)];
            case 4:
            case 5:
            case 6: return OneOf(kStrings);
            case 7: {
                Json a = Json::array();
                for (int i = Pick(4); i > 0; --i) a.push_back(Value(depth - 1));
                return a;
            }
            default: {
                Json o = Json::object();
                // "d" is absent from kKeys, so no generated "properties" or "required" names it,
                // and neither generated member pattern matches it. It is the member left over for
                // additionalProperties and unevaluatedProperties.
                for (const char* k : {"a", "b", "c", "d"})
                    if (Pick(2)) o[k] = Value(depth - 1);
                return o;
            }
        }
    }

    Json Schema(int depth) {
        if (Pick(12) == 0) return Pick(2) == 0;
        Json s = Json::object();
        // One to three picks. A keyword drawn twice overwrites itself, so the object can end up
        // with fewer members than picks.
        for (int n = 1 + Pick(3); n > 0; --n) AddKeyword(s, depth);
        return s;
    }

    Json Root() {
        Json s = Schema(3);
        // The root must be an object to carry "$schema", so a boolean is wrapped: true becomes
        // {"not": true}, which refuses everything, and false becomes a schema that accepts
        // everything.
        if (!s.is_object()) s = Json::object({{"not", s}});
        if (Pick(3) == 0) {
            s["$defs"] = Json::object({{"d", Schema(1)}});
            // This replaces any "allOf" that Schema drew. Marks made in "d" have to pass through
            // the reference and the allOf branch before an unevaluated keyword at the root can see
            // them.
            s["allOf"] = Json::array({Json::object({{"$ref", "#/$defs/d"}})});
        }
        s["$schema"] = draft_ == Draft::k2020_12 ? "https://json-schema.org/draft/2020-12/schema"
                                                 : "https://json-schema.org/draft/2019-09/schema";
        return s;
    }

private:
    static constexpr const char* kStrings[] = {
        "",           "a",          "ab",          "abc",         "2023-01-31", "2024-02-29",
        "2023-02-30", "192.168.0.1", "256.1.1.1",  "1.2.3",       "x-y",        "\xe6\x97\xa5\xe6\x9c\xac",
        "123e4567-e89b-12d3-a456-426614174000",     "123e4567e89b12d3a456426614174000",
    };
    static constexpr const char* kPatterns[] = {"^a", "b$", "^[a-c]+$", "[0-9]", "^.{2}$", "^$"};
    static constexpr const char* kFormats[] = {"date", "ipv4", "uuid"};
    static constexpr const char* kTypes[] = {"null", "boolean", "object", "array", "number", "string", "integer"};
    static constexpr const char* kKeys[] = {"a", "b", "c"};

    // The output of mt19937 is fixed by the C++ standard, while the library's distributions are
    // not. Taking the remainder keeps the cases the same for a given seed on every platform.
    int Pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
    template <std::size_t N>
    const char* OneOf(const char* const (&list)[N]) {
        return list[Pick(static_cast<int>(N))];
    }
    Json Number() { return Pick(4) == 0 ? Json(1.5) : Json(Pick(5) - 2); }
    Json Keys() {
        // A subset of the keys, possibly empty and without repeats, since the meta-schemas demand
        // unique names in "required".
        Json a = Json::array();
        for (const char* k : kKeys)
            if (Pick(2)) a.push_back(k);
        return a;
    }

    void AddKeyword(Json& s, int depth) {
        const bool deep = depth > 0;
        // The first 14 cases hold no subschema, so depth 0 draws only from them and the mutual
        // recursion with Schema ends. The full range is 0 to 33 while the labels stop at 31, so
        // the default case gets two numbers and double weight.
        const int count = deep ? 34 : 14;
        switch (Pick(count)) {
            case 0: s["type"] = OneOf(kTypes); break;
            case 1: {
                // The offset runs from 1 to 6, so the second type never equals the first, and the
                // meta-schemas refuse repeated types. For example, first 5 with a pick of 3 gives
                // (5 + 1 + 3) % 7 = 2.
                int first = Pick(7), second = (first + 1 + Pick(6)) % 7;
                s["type"] = Json::array({kTypes[first], kTypes[second]});
                break;
            }
            case 2: s["enum"] = Json::array({Value(1), Value(0), Value(0)}); break;
            case 3: s["const"] = Value(1); break;
            case 4: s[std::vector<const char*>{"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"}[Pick(4)]] = Number(); break;
            case 5: s["multipleOf"] = std::vector<Json>{2, 3, 0.5}[Pick(3)]; break;
            case 6: s[Pick(2) ? "minLength" : "maxLength"] = Pick(4); break;
            case 7: s["pattern"] = OneOf(kPatterns); break;
            case 8: s["format"] = OneOf(kFormats); break;
            case 9: s[Pick(2) ? "minItems" : "maxItems"] = Pick(4); break;
            case 10: s["uniqueItems"] = true; break;
            case 11: s["required"] = Keys(); break;
            case 12: s[Pick(2) ? "minProperties" : "maxProperties"] = Pick(3); break;
            case 13: s["dependentRequired"] = Json::object({{OneOf(kKeys), Keys()}}); break;
            case 14: s["items"] = Schema(depth - 1); break;
            case 15:
                if (draft_ == Draft::k2020_12) {
                    s["prefixItems"] = Json::array({Schema(depth - 1), Schema(depth - 1)});
                } else {
                    // In 2019-09 the positional form is an array-valued "items", and
                    // "additionalItems" has an effect only beside it, so the two are written
                    // together. An "items" drawn earlier is replaced.
                    s["items"] = Json::array({Schema(depth - 1), Schema(depth - 1)});
                    if (Pick(2)) s["additionalItems"] = Schema(depth - 1);
                }
                break;
            case 16:
                s["contains"] = Schema(depth - 1);
                // Zero is a useful minimum here: "contains" then holds without a single match. The
                // two limits are drawn independently, so the maximum can lie below the minimum.
                if (Pick(2)) s["minContains"] = Pick(3);
                if (Pick(2)) s["maxContains"] = Pick(3);
                break;
            case 17: {
                Json props = Json::object();
                props[OneOf(kKeys)] = Schema(depth - 1);
                props[OneOf(kKeys)] = Schema(depth - 1);
                s["properties"] = props;
                break;
            }
            case 18: s["patternProperties"] = Json::object({{Pick(2) ? "^a" : "b|c", Schema(depth - 1)}}); break;
            case 19: s["additionalProperties"] = Pick(2) ? Json(false) : Schema(depth - 1); break;
            case 20: s["dependentSchemas"] = Json::object({{OneOf(kKeys), Schema(depth - 1)}}); break;
            case 21: s["propertyNames"] = Pick(2) ? Json::object({{"maxLength", 1}}) : Json::object({{"pattern", "^[ab]"}}); break;
            case 22: s["allOf"] = Json::array({Schema(depth - 1), Schema(depth - 1)}); break;
            case 23: s["anyOf"] = Json::array({Schema(depth - 1), Schema(depth - 1)}); break;
            case 24: s["oneOf"] = Json::array({Schema(depth - 1), Schema(depth - 1)}); break;
            case 25: s["not"] = Schema(depth - 1); break;
            case 26:
                s["if"] = Schema(depth - 1);
                // Each branch is left out one time in three, so that a missing "then" or "else" is
                // compared too.
                if (Pick(3)) s["then"] = Schema(depth - 1);
                if (Pick(3)) s["else"] = Schema(depth - 1);
                break;
            case 27:
            case 28: s["unevaluatedProperties"] = Pick(2) ? Json(false) : Schema(depth - 1); break;
            case 29:
            case 30: s["unevaluatedItems"] = Pick(2) ? Json(false) : Schema(depth - 1); break;
            case 31: {
                // Moves "properties" into a branch, so an "unevaluatedProperties" beside the allOf
                // must honour marks collected one level down.
                Json props = Json::object();
                props[OneOf(kKeys)] = Schema(depth - 1);
                s["allOf"] = Json::array({Json::object({{"properties", props}})});
                break;
            }
            // Both branches can hold at once, and "unevaluatedItems" must then see the union of
            // their marks, so stopping at the first success would show up here. In 2019-09
            // "prefixItems" is an unknown keyword and its branch accepts everything.
            default: s["anyOf"] = Json::array({Json::object({{"prefixItems", Json::array({Schema(0)})}}),
                                               Json::object({{"contains", Schema(0)}})});
                break;
        }
    }

    Draft draft_;
    std::mt19937 rng_;
};

// Hand-written cases for the dynamic references, whose behaviour random schemas rarely reach.
std::vector<Json> DynamicCases() {
    // The first schema has a single anchor, so extra members pass. In the second, the root and the
    // embedded "tree" share the anchor "node"; a "$dynamicRef" reached through the root goes back
    // to the root, whose "unevaluatedProperties" then refuses extras at each level. The third says
    // the same with "$recursiveAnchor".
    return {
        json::Parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"https://example.test/tree",
            "$dynamicAnchor":"node","type":"object",
            "properties":{"data":true,"children":{"type":"array","items":{"$dynamicRef":"#node"}}}})").value(),
        json::Parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"https://example.test/strict-tree",
            "$dynamicAnchor":"node","$ref":"tree","unevaluatedProperties":false,
            "$defs":{"tree":{"$id":"tree","$dynamicAnchor":"node","type":"object",
              "properties":{"data":true,"children":{"type":"array","items":{"$dynamicRef":"#node"}}}}}})").value(),
        json::Parse(R"({"$schema":"https://json-schema.org/draft/2019-09/schema","$id":"https://example.test/strict-tree",
            "$recursiveAnchor":true,"$ref":"tree","unevaluatedProperties":false,
            "$defs":{"tree":{"$id":"tree","$recursiveAnchor":true,"type":"object",
              "properties":{"data":true,"children":{"type":"array","items":{"$recursiveRef":"#"}}}}}})").value(),
    };
}

std::vector<Json> DynamicInstances() {
    // "extra" stands at the root, one level down and two levels down, which shows whether the
    // reference re-targets at each level. The last instance has a child that is not an object.
    return {
        json::Parse(R"({"data":1})").value(),
        json::Parse(R"({"data":1,"extra":2})").value(),
        json::Parse(R"({"children":[{"data":1}]})").value(),
        json::Parse(R"({"children":[{"data":1,"extra":2}]})").value(),
        json::Parse(R"({"children":[{"children":[{"extra":true}]}]})").value(),
        json::Parse(R"({"children":[1]})").value(),
    };
}

// Whether any object inside `j` has member `key` (with an object value when `object_value`).
bool HasMember(const Json& j, std::string_view key, bool object_value = false) {
    if (j.is_object()) {
        // With `object_value` set, a boolean under `key` is no hit, but the search still goes on
        // into the members below.
        if (auto it = j.find(key); it != j.end() && (!object_value || it->is_object())) return true;
        for (const auto& v : j)
            if (HasMember(v, key, object_value)) return true;
    } else if (j.is_array()) {
        for (const auto& v : j)
            if (HasMember(v, key, object_value)) return true;
    }
    return false;
}

// Defects of the installed python jsonschema (4.10) where it departs from the drafts' texts; the
// keyword tests in schema_test.cpp pin our behaviour for each. A disagreement on a schema that
// shows one of these patterns is counted under its reason instead of failing.
std::string KnownOracleDefect(const Json& schema, const std::string& draft) {
    // The whole schema is searched, so the pattern may sit in a part that the instance never
    // reached. Boolean values are left out because they have no members to be taken for a
    // properties map.
    if (HasMember(schema, "unevaluatedProperties") &&
        (HasMember(schema, "additionalProperties", true) || HasMember(schema, "unevaluatedProperties", true)))
        return "python reads an additionalProperties/unevaluatedProperties schema as a properties map when "
               "collecting evaluated properties";
    if (draft == "2019-09" && HasMember(schema, "unevaluatedItems") && HasMember(schema, "contains"))
        return "python lets contains mark items evaluated in 2019-09 (only 2020-12 does)";
    if (HasMember(schema, "$recursiveRef"))
        return "python resolves $recursiveRef statically, ignoring the outermost $recursiveAnchor";
    return "";
}

TEST(SchemaDifferential, AgreesWithPythonJsonschemaOn2019And2020) {
    ASSERT_TRUE(std::filesystem::exists(kPython)) << kPython << " not installed";
    Json cases = Json::array();
    for (auto [draft, name] : {std::pair{Draft::k2019_09, "2019-09"}, std::pair{Draft::k2020_12, "2020-12"}}) {
        Generator gen(draft, draft == Draft::k2020_12 ? 2020u : 2019u);
        // 400 schemas with 16 instances each give 6400 checks per draft. Instances are drawn
        // before the schema from the same generator, so reordering the calls changes every later
        // case.
        for (int i = 0; i < 400; ++i) {
            Json instances = Json::array();
            for (int k = 0; k < 16; ++k) instances.push_back(gen.Value(3));
            cases.push_back(Json::object({{"draft", name}, {"schema", gen.Root()}, {"instances", instances}}));
        }
    }
    for (const Json& schema : DynamicCases()) {
        std::string name = schema["$schema"].get<std::string>().find("2019") != std::string::npos ? "2019-09" : "2020-12";
        cases.push_back(Json::object({{"draft", name}, {"schema", schema}, {"instances", DynamicInstances()}}));
    }

    platform::process::Options opts;
    opts.argv = {kPython, "-c", kOracle};
    std::string input = json::Write(cases, json::WriteOptions{.floats = json::FloatStyle::ShortestPoint});
    auto run = platform::process::Run(opts, input, std::chrono::seconds(50));
    ASSERT_TRUE(run.has_value()) << run.error().message;
    ASSERT_EQ(run->status, 0) << run->err;
    auto oracle = json::Parse(run->out);
    ASSERT_TRUE(oracle.has_value()) << oracle.error().message;
    // Answers are paired with cases by index, so the sizes must match before the loop reads them.
    ASSERT_EQ(oracle->size(), cases.size());

    int compared = 0, agreed = 0, oracle_crashes = 0;
    std::map<std::string, int> known;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Json& c = cases[i];
        const Json& expected = (*oracle)[i];
        auto v = Compile(c["schema"]);
        // When Python refuses the schema, Compile must refuse it as well, and there are no
        // instance answers to compare.
        if (expected.is_string()) {
            EXPECT_FALSE(v.has_value()) << "python refused " << json::Write(c["schema"]) << ": " << expected;
            continue;
        }
        ASSERT_TRUE(v.has_value()) << json::Write(c["schema"]) << ": " << v.error().message;
        for (std::size_t k = 0; k < c["instances"].size(); ++k) {
            if (expected[k].is_null()) {
                ++oracle_crashes;
                continue;
            }
            ++compared;
            bool ours = (*v)->IsValid(c["instances"][k]);
            if (ours == expected[k].get<bool>()) {
                ++agreed;
                continue;
            }
            // Looked up only after a disagreement, so a matching answer on such a schema still
            // counts as agreed.
            if (std::string reason = KnownOracleDefect(c["schema"], c["draft"].get<std::string>()); !reason.empty()) {
                ++known[reason];
                continue;
            }
            // This failure is not fatal, so one run lists every unexplained disagreement.
            ADD_FAILURE() << c["draft"].get<std::string>() << " schema " << json::Write(c["schema"])
                          << "\n  instance " << json::Write(c["instances"][k]) << "\n  python "
                          << expected[k].get<bool>() << ", ours " << ours;
        }
    }
    std::printf("[differential] %d of %d instance checks agree with python jsonschema (%d checks not compared: "
                "python raised an exception)\n",
                agreed, compared, oracle_crashes);
    for (const auto& [reason, n] : known) std::printf("[differential] %d disagreements where %s\n", n, reason.c_str());
}

}  // namespace
}  // namespace kyv::core::schema
