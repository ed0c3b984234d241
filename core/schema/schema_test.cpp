// Keyword behaviour of 2019-09 and 2020-12 as the drafts describe it, the task tool schemas, and
// the limits that keep hostile schemas and instances harmless.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/schema/schema.h"

namespace kyv::core::schema {
namespace {

// Parses test text. A function that returns a value cannot use ASSERT, so bad text records a
// failure and yields a null value instead of stopping the test.
Json J(std::string_view text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(Json());
}

// Schema and instance are JSON text, so a string instance needs its own quotes, as in R"("abc")".
struct Case {
    const char* schema;
    const char* instance;
    bool valid;
};

// Compiles each schema under the given draft and checks its instance. ASSERT leaves this function
// at the first schema that does not compile, so later cases of that table are then not run.
void RunCases(Draft draft, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        Json schema = J(c.schema);
        // The draft is set by writing "$schema" into the parsed schema, which therefore must be an
        // object; a boolean schema cannot go into these tables.
        schema["$schema"] = draft == Draft::k2020_12 ? "https://json-schema.org/draft/2020-12/schema"
                                                     : "https://json-schema.org/draft/2019-09/schema";
        auto v = Compile(schema);
        ASSERT_TRUE(v.has_value()) << c.schema << ": " << v.error().message;
        EXPECT_EQ((*v)->IsValid(J(c.instance)), c.valid) << DraftName(draft) << " " << c.schema << " on " << c.instance;
        // Validate has to agree with IsValid on each case, since a caller may use either one.
        EXPECT_EQ((*v)->Validate(J(c.instance)).has_value(), c.valid) << c.schema << " on " << c.instance;
    }
}

// Keywords both drafts share, with their 2019-09/2020-12 meaning.
const std::vector<Case> kShared = {
    // dependentRequired / dependentSchemas
    {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1,"b":2})", true},
    {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})", false},
    {R"({"dependentRequired":{"a":["b"]}})", R"({"b":1})", true},
    {R"({"dependentSchemas":{"a":{"required":["c"]}}})", R"({"a":1,"c":1})", true},
    {R"({"dependentSchemas":{"a":{"required":["c"]}}})", R"({"a":1})", false},
    // "dependencies" is no longer a keyword.
    {R"({"dependencies":{"a":["b"]}})", R"({"a":1})", true},
    // minContains / maxContains
    {R"({"contains":{"const":1},"minContains":2})", "[1,2,1]", true},
    {R"({"contains":{"const":1},"minContains":2})", "[1,2]", false},
    {R"({"contains":{"const":1},"maxContains":1})", "[1,1]", false},
    {R"({"contains":{"const":1},"minContains":0})", "[]", true},
    {R"({"minContains":2})", "[]", true},
    // $anchor and $ref next to other keywords
    {R"({"$ref":"#pos","$defs":{"p":{"$anchor":"pos","minimum":0}}})", "1", true},
    {R"({"$ref":"#pos","$defs":{"p":{"$anchor":"pos","minimum":0}}})", "-1", false},
    {R"({"$ref":"#/$defs/int","maximum":5,"$defs":{"int":{"type":"integer"}}})", "7", false},
    {R"({"$ref":"#/$defs/int","maximum":5,"$defs":{"int":{"type":"integer"}}})", "3", true},
    // $id changes the base of relative references
    {R"({"$id":"https://example.test/root.json","$ref":"item.json",
        "$defs":{"x":{"$id":"item.json","type":"string"}}})", R"("s")", true},
    {R"({"$id":"https://example.test/root.json","$ref":"item.json",
        "$defs":{"x":{"$id":"item.json","type":"string"}}})", "1", false},
    // unevaluatedProperties sees through in-place applicators that held, and only those
    {R"({"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})", R"({"a":1})", true},
    {R"({"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})", R"({"a":1,"b":1})", false},
    {R"({"anyOf":[{"properties":{"a":{"type":"string"}},"required":["a"]},{"properties":{"b":true},"required":["b"]}],
        "unevaluatedProperties":false})", R"({"a":1,"b":1})", false},
    {R"({"anyOf":[{"properties":{"a":true},"required":["a"]},{"properties":{"b":true},"required":["b"]}],
        "unevaluatedProperties":false})", R"({"a":1,"b":1})", true},
    {R"({"if":{"properties":{"a":{"const":1}}},"then":{"properties":{"b":true}},"else":{"properties":{"c":true}},
        "unevaluatedProperties":false})", R"({"a":1,"b":1})", true},
    {R"({"if":{"properties":{"a":{"const":1}}},"then":{"properties":{"b":true}},"else":{"properties":{"c":true}},
        "unevaluatedProperties":false})", R"({"a":2,"b":1})", false},
    {R"({"not":{"not":{"properties":{"a":true}}},"unevaluatedProperties":false})", R"({"a":1})", false},
    {R"({"dependentSchemas":{"a":{"properties":{"b":true}}},"properties":{"a":true},"unevaluatedProperties":false})",
     R"({"a":1,"b":1})", true},
    {R"({"additionalProperties":{"type":"integer"},"unevaluatedProperties":false})", R"({"a":1})", true},
    {R"({"patternProperties":{"^x":true},"unevaluatedProperties":{"type":"string"}})", R"({"x1":1,"y":"s"})", true},
    {R"({"patternProperties":{"^x":true},"unevaluatedProperties":{"type":"string"}})", R"({"x1":1,"y":2})", false},
    {R"({"$ref":"#/$defs/a","unevaluatedProperties":false,"$defs":{"a":{"properties":{"a":true}}}})",
     R"({"a":1})", true},
    {R"({"properties":{"o":{"properties":{"a":true}}},"unevaluatedProperties":false})", R"({"o":{"z":1}})", true},
    // unevaluatedItems
    {R"({"allOf":[{"items":true}],"unevaluatedItems":false})", "[1,2]", true},
    {R"({"unevaluatedItems":false})", "[]", true},
    {R"({"unevaluatedItems":false})", "[1]", false},
    {R"({"unevaluatedItems":{"type":"integer"}})", "[1,2]", true},
    {R"({"unevaluatedItems":{"type":"integer"}})", "[1,\"x\"]", false},
    // formats asserted, including the ones new in 2019-09
    {R"({"format":"duration"})", R"("P1Y2M3DT4H5M6S")", true},
    {R"({"format":"duration"})", R"("P2W")", true},
    {R"({"format":"duration"})", R"("PT")", false},
    {R"({"format":"duration"})", R"("P1D2Y")", false},
    {R"({"format":"uuid"})", R"("123e4567-e89b-12d3-a456-426614174000")", true},
    {R"({"format":"uuid"})", R"("123e4567e89b12d3a456426614174000")", false},
    {R"({"format":"date-time"})", R"("2024-02-29T23:59:60Z")", true},
    {R"({"format":"date-time"})", R"("2023-02-29T10:00:00Z")", false},
    {R"({"format":"date"})", R"("2024-13-01")", false},
    {R"({"format":"email"})", R"("a.b@example.com")", true},
    {R"({"format":"email"})", R"("a..b@example.com")", false},
    {R"({"format":"ipv6"})", R"("::ffff:1.2.3.4")", true},
    {R"({"format":"ipv6"})", R"("1::2::3")", false},
    {R"({"format":"hostname"})", R"("-bad.example")", false},
    {R"({"format":"uri"})", R"("https://example.test/a?b#c")", true},
    {R"({"format":"uri"})", R"("/relative")", false},
    {R"({"format":"uri-reference"})", R"("/relative")", true},
    {R"({"format":"json-pointer"})", R"("/a~1b")", true},
    {R"({"format":"json-pointer"})", R"("/a~2")", false},
    {R"({"format":"relative-json-pointer"})", R"("1#")", true},
    {R"({"format":"regex"})", "\"(?=x)\"", false},
    {R"({"format":"unknown-format"})", R"("anything")", true},
    {R"({"format":"date"})", "12", true},
    // patterns are ECMA-262 searches: unanchored, Unicode-aware \s
    {R"({"pattern":"b"})", R"("abc")", true},
    {R"({"pattern":"^\\s$"})", "\"\\u00a0\"", true},
    {R"({"pattern":"^\\p{Letter}+$"})", "\"\\u00e9t\\u00e9\"", true},
    {R"({"pattern":"^\\u00e9$"})", "\"\\u00e9\"", true},
    // numbers: integers and floats compare by value
    {R"({"const":1})", "1.0", true},
    {R"({"enum":[{"a":[1,2]}]})", R"({"a":[1.0,2]})", true},
    {R"({"uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1}])", false},
    {R"({"uniqueItems":true})", "[1, 1.0]", false},
    {R"({"uniqueItems":true})", "[1, true]", true},
    {R"({"type":"integer"})", "1.0", true},
    {R"({"multipleOf":0.01})", "0.07", true},
    {R"({"maximum":18446744073709551615})", "18446744073709551615", true},
    {R"({"exclusiveMaximum":0})", "0", false},
};

// Runs one table under both drafts, so a row belongs in it just when its result is the same in
// each. A keyword whose meaning changed goes into one of the two tests below.
TEST(SchemaKeywords, Shared2019And2020) {
    RunCases(Draft::k2019_09, kShared);
    RunCases(Draft::k2020_12, kShared);
}

TEST(SchemaKeywords, Draft2020_12) {
    // For ["a",1] "contains" marks index 0 alone, so "unevaluatedItems" meets the 1 and refuses
    // it. In the anyOf case on [1,2] both branches hold; the first marks both indexes, and the
    // marks of the branches add up.
    RunCases(Draft::k2020_12,
             {
                 // prefixItems and items
                 {R"({"prefixItems":[{"type":"integer"},{"type":"string"}]})", R"([1,"a",null])", true},
                 {R"({"prefixItems":[{"type":"integer"},{"type":"string"}]})", R"(["a"])", false},
                 {R"({"prefixItems":[{"type":"integer"}],"items":false})", "[1]", true},
                 {R"({"prefixItems":[{"type":"integer"}],"items":false})", "[1,2]", false},
                 {R"({"items":{"type":"integer"}})", "[1,\"x\"]", false},
                 // an array "items" is not the 2020-12 form: it fails the meta-schema
                 // contains marks items evaluated
                 {R"({"contains":{"type":"string"},"unevaluatedItems":false})", R"(["a","b"])", true},
                 {R"({"contains":{"type":"string"},"unevaluatedItems":false})", R"(["a",1])", false},
                 {R"({"prefixItems":[true],"unevaluatedItems":false})", "[1]", true},
                 {R"({"prefixItems":[true],"unevaluatedItems":false})", "[1,2]", false},
                 {R"({"anyOf":[{"prefixItems":[true,true]},{"prefixItems":[true]}],"unevaluatedItems":false})", "[1,2]",
                  true},
                 // additionalItems is not a 2020-12 keyword
                 {R"({"prefixItems":[true],"additionalItems":false})", "[1,2]", true},
                 // $dynamicRef: an outer $dynamicAnchor takes over the extension point
                 {R"({"$id":"https://example.test/strict","$dynamicAnchor":"node","$ref":"tree",
                     "unevaluatedProperties":false,
                     "$defs":{"tree":{"$id":"tree","$dynamicAnchor":"node","type":"object",
                       "properties":{"kids":{"type":"array","items":{"$dynamicRef":"#node"}}}}}})",
                  R"({"kids":[{"kids":[]}]})", true},
                 {R"({"$id":"https://example.test/strict","$dynamicAnchor":"node","$ref":"tree",
                     "unevaluatedProperties":false,
                     "$defs":{"tree":{"$id":"tree","$dynamicAnchor":"node","type":"object",
                       "properties":{"kids":{"type":"array","items":{"$dynamicRef":"#node"}}}}}})",
                  R"({"kids":[{"kids":[],"extra":1}]})", false},
                 // without a matching dynamic anchor in scope it behaves like $ref
                 {R"({"$id":"https://example.test/a","$ref":"b","$defs":{"b":{"$id":"b","$dynamicAnchor":"x",
                     "items":{"$dynamicRef":"#x"},"type":"array"}}})", "[[[]]]", true},
                 {R"({"$id":"https://example.test/a","$ref":"b","$defs":{"b":{"$id":"b","$dynamicAnchor":"x",
                     "items":{"$dynamicRef":"#x"},"type":"array"}}})", "[[1]]", false},
                 // $recursiveRef is not a 2020-12 keyword
                 {R"({"$defs":{"a":{"type":"integer"}},"$recursiveRef":"#/$defs/a"})", R"("s")", true},
             });
}

TEST(SchemaKeywords, Draft2019_09) {
    // With "items" as [true], [1,2] has just index 0 marked, so unevaluatedItems refuses index 1.
    // Adding "additionalItems": true marks the rest and the same instance passes. "contains"
    // leaves no marks here, because EvalContains marks items just for 2020-12.
    RunCases(Draft::k2019_09,
             {
                 // items as an array plus additionalItems
                 {R"({"items":[{"type":"integer"}],"additionalItems":false})", "[1]", true},
                 {R"({"items":[{"type":"integer"}],"additionalItems":false})", "[1,2]", false},
                 {R"({"items":[{"type":"integer"}],"additionalItems":{"type":"string"}})", R"([1,"a"])", true},
                 {R"({"items":[true],"unevaluatedItems":false})", "[1,2]", false},
                 {R"({"items":[true],"additionalItems":true,"unevaluatedItems":false})", "[1,2]", true},
                 // contains does not mark items evaluated in 2019-09
                 {R"({"contains":{"type":"string"},"unevaluatedItems":false})", R"(["a"])", false},
                 // prefixItems and $dynamicRef are not 2019-09 keywords
                 {R"({"prefixItems":[{"type":"integer"}]})", R"(["a"])", true},
                 // $recursiveRef: the outermost $recursiveAnchor takes over
                 {R"({"$id":"https://example.test/strict","$recursiveAnchor":true,"$ref":"tree",
                     "unevaluatedProperties":false,
                     "$defs":{"tree":{"$id":"tree","$recursiveAnchor":true,"type":"object",
                       "properties":{"kids":{"type":"array","items":{"$recursiveRef":"#"}}}}}})",
                  R"({"kids":[{"kids":[]}]})", true},
                 {R"({"$id":"https://example.test/strict","$recursiveAnchor":true,"$ref":"tree",
                     "unevaluatedProperties":false,
                     "$defs":{"tree":{"$id":"tree","$recursiveAnchor":true,"type":"object",
                       "properties":{"kids":{"type":"array","items":{"$recursiveRef":"#"}}}}}})",
                  R"({"kids":[{"extra":1}]})", false},
                 // without $recursiveAnchor it is a plain reference
                 {R"({"$id":"https://example.test/strict","$ref":"tree","unevaluatedProperties":false,
                     "$defs":{"tree":{"$id":"tree","type":"object",
                       "properties":{"kids":{"type":"array","items":{"$recursiveRef":"#"}}}}}})",
                  R"({"kids":[{"extra":1}]})", true},
             });
}

// The seven tool declarations the assistant offers, as the host declares them. The patch
// properties of update_todo are the draft properties without "parentId" and with "id".
Json TaskToolSchemas() {
    // These properties are shared by create_todo and, after the changes below, update_todo, so a
    // limit changed here affects the cases of both tools.
    Json draft = J(R"({
      "dueDate":{"type":"string","format":"date","description":"Date-only YYYY-MM-DD deadline, mutually exclusive with due"},
      "content":{"type":"string","minLength":1,"maxLength":2000},
      "due":{"type":["string","null"],"format":"date-time","description":"RFC3339 with timezone; never invent a deadline"},
      "priority":{"type":"integer","enum":[0,1,2],"description":"0 normal, 1 high, 2 urgent"},
      "parentId":{"type":"integer","minimum":1}})");
    Json patch = draft;
    // As update_todo forbids additional properties, removing the declaration is what makes a
    // "parentId" in its arguments fail.
    patch.erase("parentId");
    patch["id"] = J(R"({"type":"integer","minimum":1})");
    // The two null "properties" are placeholders filled in below. Left as null they would not
    // compile, because "properties" must be an object.
    Json tools = J(R"([
      {"name":"list_todos","parameters":{"type":"object","properties":{}}},
      {"name":"create_todo","parameters":{"type":"object","properties":null,
        "required":["content"],"additionalProperties":false}},
      {"name":"complete_todo","parameters":{"type":"object","properties":{
        "id":{"type":"integer","description":"The todo id."}},"required":["id"]}},
      {"name":"breakdown_todo","parameters":{"type":"object","properties":{
        "id":{"type":"integer","description":"The todo id to break down."}},"required":["id"]}},
      {"name":"update_todo","parameters":{"type":"object","properties":null,
        "required":["id"],"additionalProperties":false}},
      {"name":"reopen_todo","parameters":{"type":"object","properties":{
        "id":{"type":"integer","minimum":1}},"required":["id"],"additionalProperties":false}},
      {"name":"summarize_todos","parameters":{"type":"object","properties":{
        "metric":{"type":"string","enum":["status","priority","completed_by_day"],"description":"Status counts active, completed and archived separately. Priority counts all tasks by priority. completed_by_day counts dated completions per local calendar day."},
        "days":{"type":"integer","minimum":1,"maximum":31,"description":"For completed_by_day only. Includes today; defaults to 7."}},
        "required":["metric"],"additionalProperties":false}}
    ])");
    // The indexes 1 and 4 are the positions of create_todo and update_todo in the array above;
    // reordering the tools means changing them.
    tools[1]["parameters"]["properties"] = draft;
    tools[4]["parameters"]["properties"] = patch;
    return tools;
}

// Compiles the parameters of each tool with the default options, so draft 2020-12 applies and
// formats are asserted, then checks arguments against them and the exact text of three failures.
TEST(SchemaTaskTools, SevenToolSchemasAcceptAndRefuse) {
    Json tools = TaskToolSchemas();
    // Guards the fixed positions used by TaskToolSchemas: a tool added or dropped there shows up
    // here first.
    ASSERT_EQ(tools.size(), 7u);
    std::map<std::string, std::shared_ptr<const Validator>> v;
    for (const auto& t : tools) {
        // A schema that does not compile ends the test, since the cases below look each validator
        // up by its tool's name.
        auto c = Compile(t["parameters"]);
        ASSERT_TRUE(c.has_value()) << t["name"] << ": " << c.error().message;
        v[t["name"].get<std::string>()] = *c;
    }
    // Exactly the maxLength of "content". The case with one more "x" has 2001 characters and must
    // fail, which tests both sides of the limit.
    std::string long_content(2000, 'x');
    struct ToolCase {
        const char* tool;
        std::string args;
        bool valid;
    };
    // Pairs of cases differ in one detail. "due": null passes because the type list names null and
    // a format applies to strings alone. complete_todo accepts id 0 because it declares no
    // minimum, while update_todo refuses it. "dueDate":"2026-02-30" has the right shape but names
    // no real day. A priority of 1.5 already fails on its type, and 3 on the enum.
    const std::vector<ToolCase> cases = {
        {"list_todos", "{}", true},
        {"list_todos", R"({"anything":1})", true},
        {"create_todo", R"({"content":"Buy milk"})", true},
        {"create_todo", R"({"content":"Call","dueDate":"2026-02-28","priority":2,"parentId":4})", true},
        {"create_todo", R"({"content":"Call","due":"2026-02-28T09:30:00+01:00"})", true},
        {"create_todo", R"({"content":"Call","due":null})", true},
        {"create_todo", "{\"content\":\"" + long_content + "\"}", true},
        {"create_todo", "{\"content\":\"" + long_content + "x\"}", false},
        {"create_todo", R"({"content":""})", false},
        {"create_todo", R"({"priority":1})", false},
        {"create_todo", R"({"content":"a","priority":3})", false},
        {"create_todo", R"({"content":"a","priority":1.5})", false},
        {"create_todo", R"({"content":"a","dueDate":"2026-02-30"})", false},
        {"create_todo", R"({"content":"a","dueDate":"tomorrow"})", false},
        {"create_todo", R"({"content":"a","due":"2026-02-28 09:30"})", false},
        {"create_todo", R"({"content":"a","parentId":0})", false},
        {"create_todo", R"({"content":"a","sourceState":"pending"})", false},
        {"complete_todo", R"({"id":7})", true},
        {"complete_todo", R"({"id":0})", true},
        {"complete_todo", R"({"id":7,"note":"extra members are allowed"})", true},
        {"complete_todo", R"({"id":"7"})", false},
        {"complete_todo", "{}", false},
        {"breakdown_todo", R"({"id":3})", true},
        {"breakdown_todo", R"({"id":null})", false},
        {"update_todo", R"({"id":3,"due":null})", true},
        {"update_todo", R"({"id":3,"content":"New","priority":0,"dueDate":"2026-01-01"})", true},
        {"update_todo", R"({"id":0,"content":"New"})", false},
        {"update_todo", R"({"content":"New"})", false},
        {"update_todo", R"({"id":3,"parentId":2})", false},
        {"reopen_todo", R"({"id":1})", true},
        {"reopen_todo", R"({"id":-1})", false},
        {"reopen_todo", R"({"id":1,"force":true})", false},
        {"summarize_todos", R"({"metric":"completed_by_day","days":31})", true},
        {"summarize_todos", R"({"metric":"status"})", true},
        {"summarize_todos", R"({"metric":"completed_by_day","days":32})", false},
        {"summarize_todos", R"({"metric":"tags"})", false},
        {"summarize_todos", R"({"days":7})", false},
        {"summarize_todos", R"({"metric":"status","days":0})", false},
    };
    // at() throws for a tool name that is not in the map, where operator[] would insert a null
    // pointer and the call would go through it. The message shows the first 80 characters, so that
    // the 2000-character cases stay readable.
    for (const auto& c : cases)
        EXPECT_EQ(v.at(c.tool)->IsValid(J(c.args)), c.valid) << c.tool << " " << c.args.substr(0, 80);
    auto st = v.at("create_todo")->Validate(J(R"({"content":"a","priority":5})"));
    ASSERT_FALSE(st.has_value());
    // 5 is an integer, so "type" passes and the enum produces the message. The path in front comes
    // from the guard that EvalMembers sets up for the member.
    EXPECT_EQ(st.error().message, "/priority: 5 is not one of [0,1,2]");
    st = v.at("reopen_todo")->Validate(J(R"({"id":1,"force":true})"));
    ASSERT_FALSE(st.has_value());
    // "id" is valid, so the walk goes on to "force". No name or pattern covers it, and the false
    // additionalProperties leads to the message that names the property.
    EXPECT_EQ(st.error().message, "/force: property \"force\" is not allowed");
    st = v.at("summarize_todos")->Validate(J("{}"));
    ASSERT_FALSE(st.has_value());
    // Required names are checked before the member schemas, and at the top level the path reads
    // "(root)".
    EXPECT_EQ(st.error().message, "(root): missing required property \"metric\"");
}

// Checks how the draft is chosen, by using keywords whose meaning depends on it: the same text
// passes or fails according to the draft in force.
TEST(SchemaCompile, DraftComesFromSchemaMember) {
    // 2020-12 without "$schema": prefixItems applies.
    auto v = Compile(J(R"({"prefixItems":[{"type":"integer"}]})"));
    ASSERT_TRUE(v.has_value());
    // "a" is not an integer, so this fails just if prefixItems is taken as a keyword.
    EXPECT_FALSE((*v)->IsValid(J(R"(["a"])")));
    // Draft 7 named: "if" applies, prefixItems does not, "$ref" hides its siblings.
    v = Compile(J(R"({"$schema":"http://json-schema.org/draft-07/schema#","prefixItems":[{"type":"integer"}],
                     "if":{"const":1},"then":false})"));
    ASSERT_TRUE(v.has_value());
    // Passes for two reasons together: draft 7 ignores prefixItems, and an array does not equal 1,
    // so "then" is not applied.
    EXPECT_TRUE((*v)->IsValid(J(R"(["a"])")));
    // 1 satisfies the "if", which brings in "then": false.
    EXPECT_FALSE((*v)->IsValid(J("1")));
    v = Compile(J(R"({"$schema":"http://json-schema.org/draft-04/schema#","definitions":{"a":{"type":"integer"}},
                     "properties":{"x":{"$ref":"#/definitions/a","maximum":1}},
                     "exclusiveMinimum":true,"minimum":0})"));
    ASSERT_TRUE(v.has_value());
    // The reference hides "maximum": 1 beside it, so 5 is checked as an integer and nothing more.
    // The outer minimum applies to numbers and leaves the object alone.
    EXPECT_TRUE((*v)->IsValid(J(R"({"x":5})")));
    // 0 equals the minimum, and the draft 4 flag makes that limit exclusive. Under a later draft
    // exclusiveMinimum would have to be a number.
    EXPECT_FALSE((*v)->IsValid(J("0")));
    // An explicit draft overrides.
    Options o;
    o.draft = Draft::k6;
    v = Compile(J(R"({"if":{"const":1},"then":false})"), o);
    ASSERT_TRUE(v.has_value());
    // Draft 6 has no "if", so "then": false is ignored as well. Under the default draft the same
    // instance would fail.
    EXPECT_TRUE((*v)->IsValid(J("1")));
    // The drafts' own meta-schemas resolve without fetching.
    v = Compile(J(R"({"$ref":"https://json-schema.org/draft/2020-12/schema"})"));
    // No retriever is set here, so success shows that the reference was answered from the embedded
    // documents.
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_TRUE((*v)->IsValid(J(R"({"type":"string"})")));
    // The referenced meta-schema checks the instance as if it were a schema; 12 is not a permitted
    // form of "type".
    EXPECT_FALSE((*v)->IsValid(J(R"({"type":12})")));
    v = Compile(J(R"({"$ref":"http://json-schema.org/draft-07/schema#"})"));
    // The reference ends in an empty fragment, which means the whole document and must not hinder
    // finding it.
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_FALSE((*v)->IsValid(J(R"({"minLength":-1})")));
}

// Each schema must fail at compile time with a message that contains the given part. The parts
// tell the stages apart: reference lookup, pattern compilation, the meta-schema check and the
// search for cycles.
TEST(SchemaCompile, RefusesWhatCannotBeCompiled) {
    struct Bad {
        const char* schema;
        const char* message_part;
    };
    // The pattern cases use a backreference and lookarounds, which RE2 does not support. "text" as
    // a type is caught by the meta-schema, before TypeBitOf could report an unknown type. In both
    // cycles the reference comes back to the same schema without moving to another part of the
    // instance, so evaluation would not end.
    const std::vector<Bad> cases = {
        {R"("string")", "schema must be an object or a boolean"},
        {R"({"$ref":"https://example.test/other.json"})", "external schema references are disabled"},
        {R"({"$ref":"other.json#/x"})", "external schema references are disabled"},
        {R"({"$id":"https://example.test/a","properties":{"x":{"$ref":"b"}}})",
         "external schema references are disabled"},
        {R"({"$ref":"#/$defs/missing"})", "points to nothing"},
        {R"({"$ref":"#nowhere"})", "unknown anchor"},
        {R"({"pattern":"(a)\\1"})", "invalid pattern"},
        {R"({"pattern":"(?<=a)b"})", "invalid pattern"},
        {"{\"patternProperties\":{\"(?!x)\":true}}", "invalid pattern"},
        {R"({"type":"text"})", "schema does not match its meta-schema"},
        {R"({"minLength":-1})", "schema does not match its meta-schema"},
        {R"({"properties":{"a":12}})", "schema does not match its meta-schema"},
        {R"({"$schema":"https://example.test/my-meta"})", "unsupported $schema"},
        {R"({"$ref":"#"})", "reference cycle"},
        {R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"anyOf":[{"type":"null"},{"$ref":"#/$defs/a"}]}},
            "$ref":"#/$defs/a"})", "reference cycle"},
    };
    for (const auto& c : cases) {
        auto v = Compile(J(c.schema));
        ASSERT_FALSE(v.has_value()) << c.schema;
        // Compares a part of the message, so the wording around it may change without breaking the
        // test.
        EXPECT_NE(v.error().message.find(c.message_part), std::string::npos) << c.schema << ": " << v.error().message;
    }
    // A reference that recurses through an instance member is fine.
    auto v = Compile(J(R"({"type":"object","properties":{"next":{"$ref":"#"}}})"));
    ASSERT_TRUE(v.has_value()) << v.error().message;
    // Each round through "next" goes one level down in the instance, so the recursion ends with
    // the instance. That is the difference from the two cycles above.
    EXPECT_TRUE((*v)->IsValid(J(R"({"next":{"next":{}}})")));
    EXPECT_FALSE((*v)->IsValid(J(R"({"next":{"next":1}})")));
}

// Sets a retriever, records what it is asked for and checks that the fetched document takes part
// in the validation.
TEST(SchemaCompile, RetrieverHookServesOutsideDocuments) {
    Options o;
    std::vector<std::string> asked;
    // Answers any request with the same document, so the recorded list is what proves that the
    // right URI was asked for.
    o.retriever = [&](const std::string& uri) -> Result<Json> {
        asked.push_back(uri);
        return J(R"({"$defs":{"n":{"type":"number"}}})");
    };
    auto v = Compile(J(R"({"$id":"https://example.test/a/root","$ref":"lib#/$defs/n"})"), o);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    // The relative name "lib" replaces the last path part, "root", of the base given by "$id". The
    // fragment is not passed on; it selects the subschema inside the returned document. The exact
    // list also shows that there was one request.
    EXPECT_EQ(asked, std::vector<std::string>{"https://example.test/a/lib"});
    EXPECT_TRUE((*v)->IsValid(J("1.5")));
    EXPECT_FALSE((*v)->IsValid(J(R"("x")")));
}

// Built iteratively: the reader itself would refuse such depth.
Json Nested(const char* key, Json leaf, int depth) {
    // Wraps the leaf depth times, in objects under the key or, when the key is null, in arrays.
    // Nested(nullptr, [], 2) gives [[[]]]: two wrappers plus the leaf itself.
    Json j = std::move(leaf);
    for (int i = 0; i < depth; ++i) {
        Json outer = key ? Json::object() : Json::array();
        // Moving the inner value avoids copying the whole structure at each level, which would
        // make the cost grow with the square of the depth.
        if (key) outer[key] = std::move(j);
        else outer.push_back(std::move(j));
        j = std::move(outer);
    }
    return j;
}

// Drives each limit in Options past its default and checks which one answers, then checks that
// large but ordinary input stays within them.
TEST(SchemaLimits, HostileSchemasAndInstancesFailCleanly) {
    // Schema nesting beyond the limit is refused at compile time.
    auto deep = Compile(Nested("not", Json::object(), 100000));
    // 100000 levels against the default limit of 128.
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().message.find("nesting"), std::string::npos) << deep.error().message;

    // Instances nested beyond the limit are refused before any keyword runs.
    auto v = Compile(J(R"({"items":{"$ref":"#"}})"));
    ASSERT_TRUE(v.has_value());
    // The schema is tiny and recursive, so here it is the depth of the instance that counts, not
    // that of the schema.
    Json very_deep = Nested(nullptr, Json::array(), 100000);
    EXPECT_FALSE((*v)->IsValid(very_deep));
    auto st = (*v)->Validate(very_deep);
    ASSERT_FALSE(st.has_value());
    // 256 is the default of max_instance_depth; this text changes with it.
    EXPECT_EQ(st.error().message, "instance nesting exceeds 256 levels");

    // Within that limit, schema applications per level add up to the evaluation depth limit.
    v = Compile(J(R"({"items":{"allOf":[{"$ref":"#"}]}})"));
    ASSERT_TRUE(v.has_value());
    // 201 nested arrays stay below the instance limit of 256, so a failure has to come from the
    // evaluation depth.
    Json deep_instance = Nested(nullptr, Json::array(), 200);
    st = (*v)->Validate(deep_instance);
    ASSERT_FALSE(st.has_value());
    // Each array level goes through the "items" schema, its allOf branch and the reference target.
    // At about three applications per level, 200 levels need some 600, above the default of 512.
    EXPECT_EQ(st.error().message, "validation depth limit exceeded");
    // By the same estimate 100 levels need about 300 and fit, so the limit does not stop moderate
    // nesting.
    EXPECT_TRUE((*v)->IsValid(Nested(nullptr, Json::array(), 100)));
    // "not" must not turn an aborted check into a pass.
    auto negated = Compile(J(R"({"not":{"items":{"allOf":[{"$ref":"#/not"}]}}})"));
    ASSERT_TRUE(negated.has_value()) << negated.error().message;
    // The inner check stops at the depth limit and comes back as false. If "not" simply inverted
    // that, the instance would pass, so the abort has to be told apart from an ordinary mismatch.
    EXPECT_FALSE((*negated)->IsValid(deep_instance));

    // Reference fan-out that would take exponential time hits the work limit.
    Json defs = Json::object();
    // The end of the chain accepts strings alone, and the instance used below is a number.
    defs["d0"] = J(R"({"type":"string"})");
    // Each definition refers twice to the one before it, so the number of paths doubles per step:
    // d1 reaches d0 in 2 ways, d2 in 4 and d40 in 2^40.
    for (int i = 1; i <= 40; ++i) {
        std::string prev = fmt::format("#/$defs/d{}", i - 1);
        defs[fmt::format("d{}", i)] =
            Json::object({{"anyOf", Json::array({Json::object({{"$ref", prev}}), Json::object({{"$ref", prev}})})}});
    }
    Json bomb = Json::object({{"$defs", defs}, {"$ref", "#/$defs/d40"}, {"unevaluatedProperties", false}});
    v = Compile(bomb);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    // The number 1 fails at d0, so no anyOf branch succeeds and ends the search early. About 10^12
    // paths face a limit of 2^22, or 4194304, schema applications.
    st = (*v)->Validate(J("1"));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "validation work limit exceeded");

    // uniqueItems on a large array stays quick (hash-based) and exact.
    Json big = Json::array();
    // 200000 distinct integers. EvalArray charges them 25000 steps, far below the work limit, so
    // the check runs to its end.
    for (int i = 0; i < 200000; ++i) big.push_back(i);
    v = Compile(J(R"({"uniqueItems":true})"));
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE((*v)->IsValid(big));
    // Equal in value to the integer 5 already in the array, but stored as a float. Finding it
    // needs equal hashes for the two forms, because UniqueItems compares items just within runs of
    // equal hashes.
    big.push_back(5.0);
    EXPECT_FALSE((*v)->IsValid(big));

    // Wide objects compare and look up members in linear time.
    Json wide = Json::object();
    auto& members = wide.get_ref<Json::object_t&>();  // appended directly: keys are distinct
    // Adding members through operator[] would look up each key among those already present, which
    // takes quadratic time when a lookup is a linear scan.
    for (int i = 0; i < 200000; ++i) members.emplace_back(fmt::format("k{}", i), i);
    // One schema serves both checks below: uniqueItems applies to the array and "required" to the
    // object, and each keyword ignores the other type.
    v = Compile(Json::object({{"uniqueItems", true}, {"required", Json::array({"k199999", "k0"})}}));
    ASSERT_TRUE(v.has_value());
    // Two equal wide objects share a hash, so they are compared in full, with 200000 members on
    // each side.
    EXPECT_FALSE((*v)->IsValid(Json::array({wide, wide})));
    // The names asked for are the last and the first member. With more than 16 members and a
    // "required" list, EvalObject builds its key index first.
    EXPECT_TRUE((*v)->IsValid(wide));

    // A pattern that backtracking engines take exponential time on is linear here.
    v = Compile(J(R"({"pattern":"^(a+)+$"})"));
    ASSERT_TRUE(v.has_value());
    // The final "!" makes the match fail after 100000 letters, the point where a backtracking
    // engine would try the ways of splitting the letters between the two repetitions.
    EXPECT_FALSE((*v)->IsValid(Json(std::string(100000, 'a') + "!")));
}

// Uses one compiled validator from four threads at once. The schema has a dynamic reference and
// unevaluatedProperties, so each check needs state of its own for the scope and the marks, and
// that state must not be shared through the validator.
TEST(SchemaValidator, SharedAcrossThreads) {
    auto v = Compile(J(R"({"$dynamicAnchor":"n","type":"object","properties":{"k":{"$dynamicRef":"#n"}},
                          "unevaluatedProperties":false})"));
    ASSERT_TRUE(v.has_value()) << v.error().message;
    // Atomic because the threads count into it at the same time; the result is compared once,
    // after they have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // The inner objects are reached through the dynamic reference, so this case fails
                // if the scope of another thread leaks in.
                if (!(*v)->IsValid(J(R"({"k":{"k":{}}})"))) ++wrong;
                // "x" is not declared, so the inner object has an unevaluated member and the check
                // must fail. Testing both outcomes shows up a wrong pass as well as a wrong
                // refusal.
                if ((*v)->IsValid(J(R"({"k":{"x":1}})"))) ++wrong;
            }
        });
    // The threads hold references to the locals of this test, so they have to end before the count
    // is read and before those locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kyv::core::schema
