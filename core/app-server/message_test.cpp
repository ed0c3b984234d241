/*
 * Checks the record reader and writers against exact texts, and the pack manifest against a digest
 * worked out by hand. The message tests go from single records to the full path of a trace, from
 * request to answer, and then hold the short reading path of ParseMessage against ParseAnyMessage
 * over a table of bodies. Fault texts are compared with their line and column, so a change in the
 * order of checks shows up here even when the same bodies are still refused.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/crypto.h"
#include "core/app-server/message.h"
#include "core/app-server/pack.h"

namespace kyv::core::app_server {
namespace {

TEST(Message, KindsAndRecords) {
    // Members the record does not name are passed over, and a null trace reads as no trace.
    auto req = ParseMessage(R"({"jsonrpc":"2.0","id":-7,"method":"m","params":{"b":1},"trace":null,"x":[1,1]})");
    ASSERT_TRUE(req) << req.error();
    const auto& r = std::get<Request>(*req);
    EXPECT_EQ(std::get<int64_t>(r.id), -7);
    EXPECT_EQ(r.method, "m");
    EXPECT_FALSE(r.trace);
    EXPECT_EQ(json::Write(*r.params), R"({"b":1})");

    // An id that is blank after trimming does not make a request: with a method beside it the body
    // is a notification, and the null params count as absent.
    auto note = ParseMessage(R"({"method":"x","id":"","params":null})");
    ASSERT_TRUE(note);
    EXPECT_FALSE(std::get<Notification>(*note).params);

    // Without a method, a result or error that is not null makes the body an answer; both may
    // stand together, and each is kept.
    auto resp = ParseMessage(R"({"id":"a","error":{"code":-32603,"message":"m","data":{"callback":1}},"result":{}})");
    ASSERT_TRUE(resp) << resp.error();
    const auto& p = std::get<Response>(*resp);
    EXPECT_EQ(std::get<std::string>(p.id), "a");
    EXPECT_EQ(p.error->code, -32603);
    EXPECT_TRUE(p.result);

    // Repeats of members the record does not name, or inside values, are not refused.
    EXPECT_TRUE(ParseMessage(R"({"x":1,"x":2,"id":1,"method":"m","params":{"a":1,"a":2}})"));
    // A repeat is placed at the last byte of the second value: here offset 41, so column 42.
    EXPECT_EQ(ParseMessage(R"({"id":1,"method":"m","params":1,"params":2})").error(),
              "duplicate field `params` at line 1 column 42");
    // A null result counts as absent, so this is taken for a request that lacks its method. A
    // missing member is placed at the object's closing brace, here the 22nd byte.
    EXPECT_EQ(ParseMessage(R"({"id":5,"result":null})").error(), "missing field `method` at line 1 column 22");
    // The error of an answer is a record too: repeats refused, its faults in document order.
    EXPECT_EQ(ParseMessage(R"({"id":1,"error":{"code":1,"code":2,"message":"m"}})").error(),
              "duplicate field `code` at line 1 column 34");
    // Three faults compete here: the wrong type of `message`, the missing `code` and the wrong
    // type of `trace`. Present members are checked in document order and missing ones only
    // afterwards, so `message` wins.
    EXPECT_EQ(ParseMessage(R"({"id":1,"error":{"message":5},"trace":7})").error(),
              "invalid type: integer `5`, expected a string at line 1 column 28");
    // Column 31 is the brace that closes the inner error object, not the body's own at 32.
    EXPECT_EQ(ParseMessage(R"({"id":1,"error":{"message":"m"}})").error(), "missing field `code` at line 1 column 31");
}

TEST(Message, WritersKeepRecordOrderAndSortValues) {
    Json result = Json::object();
    result["z"] = 1;
    result["a"] = Json{{"y", 1}, {"b", "\n<"}};
    // The id, result, error and trace keep their fixed order, while keys inside the result are
    // sorted: `a` goes before `z` although it was set later.
    EXPECT_EQ(WriteResponse(Response{RequestId(int64_t{-3}), result, InvalidParamsError("r"), " t "}),
              R"({"id":-3,"result":{"a":{"b":"\n<","y":1},"z":1},"error":{"code":-32602,"message":"invalid params","data":{"reason":"r"}},"trace":" t "})");
    EXPECT_EQ(WriteRequest(Request{RequestId(std::string("i")), "m", std::nullopt, std::nullopt}), R"({"id":"i","method":"m"})");
    // Params written beforehand go out as they were written.
    EXPECT_EQ(WriteRequest(Request{RequestId(int64_t{2}), "m", Json{{"b", 1}}, "t", false, R"({"a":2,"b":1})"}),
              R"({"id":2,"method":"m","params":{"a":2,"b":1},"trace":"t"})");
    EXPECT_EQ(WriteNotification(Notification{"n", Json::array({1}), "t"}), R"({"method":"n","params":[1],"trace":"t"})");
}

// A request's trace comes back in its answer as the JSON the writer makes of its value: as it
// stands when it holds no escape, written anew when it does.
TEST(Message, TraceEchoedAsWritten) {
    struct Case {
        std::string raw;   // between the quotes in the request
        std::string echo;  // between the quotes in the answer
        bool plain;
    };
    const Case cases[] = {
        {"t-1", "t-1", true},
        {"caf\xC3\xA9 \xE2\x9C\x93 </x> & \x7F", "caf\xC3\xA9 \xE2\x9C\x93 </x> & \x7F", true},
        {R"(a\/b\u00e9\"c\\)", "a/b\xC3\xA9\\\"c\\\\", false},
        {R"(line\nnext\u0001)", R"(line\nnext\u0001)", false},
        {std::string(70000, 'x'), std::string(70000, 'x'), true},
    };
    for (const auto& c : cases) {
        auto msg = ParseMessage(R"({"id":1,"method":"m","trace":")" + c.raw + R"("})");
        ASSERT_TRUE(msg) << msg.error();
        auto& req = std::get<Request>(*msg);
        EXPECT_EQ(req.trace_plain, c.plain) << c.raw;
        // The trace moves out of the request, so from here on its text belongs to `r`, and `parts`
        // below holds a view into it.
        Response r{req.id, std::nullopt, InvalidParamsError("r"), std::move(req.trace), req.trace_plain};
        std::string want = R"({"id":1,"error":{"code":-32602,"message":"invalid params","data":{"reason":"r"}},"trace":")" +
                           c.echo + R"("})";
        EXPECT_EQ(WriteResponse(r), want) << c.raw;
        // In pieces, as the loop writes it: the trace itself in the middle when it is plain.
        ResponseText parts = WriteResponseParts(r);
        EXPECT_EQ(parts.head + std::string(parts.trace) + std::string(parts.tail), want) << c.raw;
        // Equal addresses prove that a plain trace is not copied. For any other trace the whole
        // answer is in `head` and the view is empty, so the addresses differ.
        EXPECT_EQ(parts.trace.data() == r.trace->data(), c.plain) << c.raw;
    }
}

// The common request shape is read without the whole body's tree; every body must come out as
// the general reader gives it: the same record, or the same fault at the same place.
TEST(Message, PlainRequestsReadAsTheGeneralReaderDoes) {
    // Placed inside the body's object, these reach 126 and 127 levels, at the edge of the general
    // reader's limit of 127. The short path parses params alone and so must allow one level less,
    // 126, to agree with it.
    std::string deep_ok = std::string(125, '[') + std::string(125, ']');
    std::string too_deep = std::string(126, '[') + std::string(126, ']');
    // The ids sit around two borders: 18 digits is the longest the short path reads itself, and
    // 9223372036854775807 is the largest a signed 64-bit id can hold. Most other rows give the
    // short path a reason to hand over, such as an escape, a repeat, a `result` member or broken
    // JSON.
    const std::string bodies[] = {
        R"({"id":1,"method":"m"})",
        " \r\n\t{ \"id\" : -42 , \"method\" : \"tool/session\" , \"params\" : {\"a\":[1,2.5,null,true]} , \"trace\" : \"t\" } \n",
        R"({"trace":null,"params":null,"method":"m","id":0})",
        R"({"jsonrpc":"2.0","id":7,"x":{"y":[1]},"z":"caf\u00e9","method":"m","w":-1.5e3,"x":false})",
        R"({"id":1,"method":"m","params":{"a":1,"a":2}})",
        R"({"id":1,"method":"m","trace":"caf)" "\xC3\xA9" R"( \u2713"})",
        "{\"id\":1,\"method\":\"m\",\"trace\":\"caf\xC3\xA9\"}",
        R"({"id":999999999999999999,"method":"m"})",
        R"({"id":9223372036854775807,"method":"m"})",
        R"({"id":9223372036854775808,"method":"m"})",
        R"({"id":-9223372036854775808,"method":"m"})",
        R"({"id":-0,"method":"m"})",
        R"({"id":01,"method":"m"})",
        R"({"id":1.0,"method":"m"})",
        R"({"id":1e2,"method":"m"})",
        R"({"id":-,"method":"m"})",
        R"({"id":"7","method":"m"})",
        R"({"id":" ","method":"m"})",
        R"({"id":null,"method":"m"})",
        R"({"method":"m"})",
        R"({"id":1})",
        R"({"id":1,"method":null})",
        R"({"id":1,"method":5})",
        R"({"id":1,"method":"a\"b"})",
        R"({"id":1,"id":2,"method":"m"})",
        R"({"id":1,"method":"m","method":"n"})",
        R"({"id":1,"method":"m","params":{},"params":null})",
        R"({"id":1,"method":"m","trace":null,"trace":"t"})",
        R"({"id":1,"method":"m","trace":"t","trace":null})",
        R"({"id":1,"method":"m","trace":5})",
        R"({"id":1,"method":"m","result":null})",
        R"({"id":1,"method":"m","error":{"code":1,"message":"x"}})",
        R"({"id":1,"method":"m","result":1,"result":2})",
        R"({"i\u0064":1,"method":"m"})",
        "{\"id\":1,\"method\":\"m\",\"trace\":\"a\x01\"}",
        "{\"id\":1,\"method\":\"m\",\"trace\":\"\xff\"}",
        "{\"id\":1,\"method\":\"m\",\"trace\":\"\xEF\xBF\xBD\"}",
        R"({"id":1,"method":"m","params":{"a":}})",
        R"({"id":1,"method":"m","params":[1,]})",
        R"({"id":1,"method":"m","params":)" + deep_ok + "}",
        R"({"id":1,"method":"m","params":)" + too_deep + "}",
        R"({"id":1,"method":"m","x":)" + too_deep + "}",
        R"({"id":1,"method":"m","params":nul})",
        R"({"id":1,"method":"m","params":nullx})",
        R"({"id":1,"method":"m"} x)",
        R"({"id":1,"method":"m",})",
        R"({"id":1,"method":"m")",
        R"({"id":1 "method":"m"})",
        R"({"id":1,"method":"m")",
        R"({})",
        R"([])",
        "",
        R"({"id":1,"method":"m","params":"x)",
    };
    // Turns an outcome into one comparable text. Errors keep their full wording and place and
    // requests their fields, but other records are compared by kind alone, such as `kind 1` for a
    // notification.
    auto describe = [](const std::expected<Message, std::string>& m) -> std::string {
        if (!m) return "error: " + m.error();
        const auto* r = std::get_if<Request>(&*m);
        if (r == nullptr) return fmt::format("kind {}", m->index());
        std::string id;
        AppendId(id, r->id);
        return fmt::format("request {} {} params {} trace {} plain {}", id, r->method,
                           r->params ? WriteValue(*r->params) : "none", r->trace ? *r->trace : "none", r->trace_plain);
    };
    for (const auto& body : bodies) EXPECT_EQ(describe(ParseMessage(body)), describe(ParseAnyMessage(body))) << body;
}

TEST(Pack, ManifestDigest) {
    const auto& t = BuiltinTexts();
    // These are byte counts of the built-in texts, so any edit that changes their length must
    // change the numbers here too.
    EXPECT_EQ(t.prompt.size(), 708u);
    EXPECT_EQ(t.contract_rules.size(), 501u);
    EXPECT_FALSE(t.overlay_schema.empty());
    auto a = BuiltinPack(PackProfile::kTodo);
    auto b = BuildPackManifest(PackProfile::kTodo, t.prompt, t.contract_rules, t.overlay_schema);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->manifest, b->manifest);
    EXPECT_EQ(a->manifest.pack_id, "kyv.todo.bootstrap");

    // The digest is taken over the sorted, escaped content text.
    auto p = BuildPackManifest(PackProfile::kTodo, "p\x01\n", "r\"", "S");
    ASSERT_TRUE(p);
    // Keys stand in sorted order; the rules go in as `l0` and the prompt as `l1`, both escaped,
    // while the schema enters only through its own digest.
    std::string content = R"({"core_contract":"product-stdio/v2","l0":"r\"","l1":"p\u0001\n","overlay_schema_sha256":"sha256:)" +
                          Sha256Hex("S") +
                          R"(","pack_id":"kyv.todo.bootstrap","profile":"todo","tool_contract":"product-host-tools/v2","version":"6"})";
    EXPECT_EQ(p->manifest.content_sha256, "sha256:" + Sha256Hex(content));
    // One added space changes the schema's digest and, through it, the digest of the content.
    auto schema_changed = BuildPackManifest(PackProfile::kTodo, "p\x01\n", "r\"", "S ");
    EXPECT_NE(schema_changed->manifest.content_sha256, p->manifest.content_sha256);

    // An empty prompt is refused, and so are rules made of white space alone, with the wide space
    // U+3000 counted as such.
    for (auto [prompt, rules] : std::vector<std::pair<std::string, std::string>>{{"", "r"}, {"p", " \n\u3000"}}) {
        auto bad = BuildPackManifest(PackProfile::kTodo, prompt, rules, "S");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message, "InvalidPack");
    }
    // The 19 bytes end just after the quote that opens the first value, so this fixes which member
    // comes first and leaves the digest itself open.
    EXPECT_EQ(json::Write(PackManifestToJson(a->manifest)).substr(0, 19), R"({"content_sha256":")");
}

}  // namespace
}  // namespace kyv::core::app_server
