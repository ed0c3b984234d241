// The task tools over an in-memory store: the golden declarations, draft decoding and checks, the
// parser of model replies, and each tool's answers and refusals.
#include "todo/pro/ai/tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace kyv::todo::pro::ai {
namespace {

// Gives an empty text for success, so one comparison covers both an expected success and an
// expected refusal.
template <class T>
std::string Err(const Result<T>& r) {
    return r ? "" : r.error().message;
}

// A store of the tools' own: every call is logged.
class MemStore final : public TodoStore {
public:
    // Filled by the tests alone: the creating calls do not add to it, and Complete, Patch and
    // Reopen succeed for ids that are not in it.
    std::vector<TodoItem> items;
    // One line per call that would change something, plus one for ListRecentDone. Get and
    // ListActive add none, so after a list_todos the last line is the "recent" one.
    std::vector<std::string> log;
    // Starts at 1, so the first create on a new store answers {"id":1}.
    uint64_t next = 1;

    Status Complete(uint64_t id) override {
        log.push_back("complete " + std::to_string(id));
        return ok();
    }
    Result<uint64_t> Create(std::string_view content) override {
        log.push_back("create " + std::string(content));
        return next++;
    }
    Result<TodoItem> Get(uint64_t id) override {
        for (const auto& i : items)
            if (i.ID == id) return i;
        return fail("todo not found");
    }
    Result<std::vector<TodoItem>> ListActive() override {
        std::vector<TodoItem> out;
        for (const auto& i : items)
            if (!i.IsDone) out.push_back(i);
        return out;
    }
    Result<std::vector<TodoItem>> ListRecentDone(int n) override {
        // The limit is only written down, not applied: the tests read it from the log, and all
        // finished items come back.
        log.push_back("recent " + std::to_string(n));
        std::vector<TodoItem> out;
        for (const auto& i : items)
            if (i.IsDone) out.push_back(i);
        return out;
    }
    Result<uint64_t> CreateDraft(TodoDraft d) override {
        // Logged as JSON so that a test sees which fields reached the store, not just that a draft
        // did.
        log.push_back("draft " + json::Write(d.ToJson()));
        return next++;
    }
    Status Patch(uint64_t id, std::string_view patch) override {
        log.push_back("patch " + std::to_string(id) + " " + std::string(patch));
        return ok();
    }
    Status Reopen(uint64_t id) override {
        log.push_back("reopen " + std::to_string(id));
        return ok();
    }
};

TEST(ToolSchemasTest, MatchTheReviewedGoldenFile) {
    Json all = Json::array();
    for (const auto& s : ToolSchemas()) all.push_back(s.ToJson());
    // The comparison is on text, so the indent, the order of members and the final newline all
    // have to match the file.
    std::string got = json::Write(all, {.indent = 2}) + "\n";
    const char* src = std::getenv("KYV_SOURCE_DIR");
    // Must stop the test here, because building a string from a null pointer is undefined.
    ASSERT_NE(src, nullptr);
    const std::string golden = std::string(src) + "/todo/pro/ai/testdata/tool_schemas.json";
    // KYV_UPDATE_GOLDEN=1 rewrites the file; the change is then reviewed in the diff.
    if (std::getenv("KYV_UPDATE_GOLDEN")) std::ofstream(golden) << got;
    // After an update this reads the file just written, since the temporary stream above is closed
    // at the end of its statement. Setting the variable to any value, even 0, triggers the
    // rewrite.
    std::ifstream in(golden);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str());
    // Callers may change their list: the next one is whole again.
    auto first = ToolSchemas();
    // Renames an entry in one list and asks for another, which would show the new name if the
    // lists were shared.
    first[0].name = "changed";
    EXPECT_EQ(ToolSchemas()[0].name, "list_todos");
}

TEST(TodoDraftTest, DecodingAndChecks) {
    // Sits exactly on the limit: 2000 characters pass, and the case that adds one more x makes
    // 2001 and is refused.
    const std::string long_text(2000, 'x');
    struct Case {
        std::string json, error, content;
    };
    // The error tells which step refused. Those starting with "invalid arguments: " come from
    // FromJson, as do the null and single-value ones; the rest come from Validate. Null for
    // content, due, parentId and sourceState passes the decoding, and the draft then fails for its
    // empty content.
    const std::vector<Case> cases = {
        {R"({"content":"  buy milk  "})", "", "buy milk"},
        {R"({"content":")" + long_text + R"("})", "", long_text},
        {R"({"content":")" + long_text + R"(x"})", "content must contain 1–2000 characters", ""},
        {R"({"content":"   "})", "content must contain 1–2000 characters", ""},
        {R"({"content":"a","dueDate":null})", "dueDate cannot be null", ""},
        {R"({"content":"a","priority":null})", "priority cannot be null", ""},
        {R"({"content":null,"due":null,"parentId":null,"sourceState":null})", "content must contain 1–2000 characters", ""},
        {R"({"content":"a","priority":3})", "priority must be 0, 1, or 2", ""},
        {R"({"content":"a","parentId":0})", "invalid parent task", ""},
        {R"({"content":"a","sourceState":"maybe"})", "invalid image completion state", ""},
        {R"({"content":"a","dueDate":"2030-01-02","due":"2030-01-02T10:00:00Z"})", "choose a date-only or a timed deadline", ""},
        {R"({"content":"a","dueDate":"tomorrow"})", "dueDate must be YYYY-MM-DD or empty", ""},
        {R"({"content":"a","extra":1})", "invalid arguments: json: unknown field \"extra\"", ""},
        {R"({"content":5})", "invalid arguments: json: cannot unmarshal number into field \"content\" of type string", ""},
        {R"({"content":"a"} {"content":"b"})", "expected a single JSON value", ""},
    };
    for (const auto& c : cases) {
        auto d = TodoDraft::FromJson(c.json);
        // Validate runs only on a draft that decoded, and trims it in place, so the content
        // compared below is the trimmed one.
        Status st = d ? d->Validate() : Status(fail(d.error()));
        EXPECT_EQ(st ? "" : st.error().message, c.error) << c.json;
        if (st) {
            EXPECT_EQ(d->Content, c.content) << c.json;
        }
    }
    // Only the prefix is compared, because the rest is the JSON reader's own message.
    EXPECT_TRUE(Err(TodoDraft::FromJson("")).starts_with("invalid arguments: ")) << Err(TodoDraft::FromJson(""));
}

TEST(ParseDraftsTest, RepliesOfAModel) {
    struct Case {
        std::string reply;
        std::size_t min, max;
        std::string error;
        std::vector<std::string> contents;
    };
    // The bounds are tried from both sides: an empty array passes with min 0 and fails with min 1,
    // and three entries fail with max 2. An object in place of an array is an invalid preview even
    // when it would make a good draft. The doubled prefix is expected: FromJson adds one and
    // ParseDrafts another.
    const std::vector<Case> cases = {
        {"```json\n[\"a\", {\"content\":\"b\",\"priority\":1}]\n```", 1, 6, "", {"a", "b"}},
        {"  [\"one\"]  ", 1, 1, "", {"one"}},
        {"[]", 0, 3, "", {}},
        {"[]", 1, 3, "AI returned an unexpected number of suggestions", {}},
        {"[\"a\",\"b\",\"c\"]", 1, 2, "AI returned an unexpected number of suggestions", {}},
        {"{\"content\":\"a\"}", 0, 3, "AI returned an invalid task preview; try again", {}},
        {"not json", 0, 3, "AI returned an invalid task preview; try again", {}},
        {"[\"same\", {\"content\":\"same \"}]", 0, 3, "AI returned duplicate task suggestions; generate a new preview", {}},
        {"[{\"content\":\"a\",\"x\":1}]", 0, 3, "invalid arguments: invalid arguments: json: unknown field \"x\"", {}},
        {"[\"\"]", 0, 3, "content must contain 1–2000 characters", {}},
    };
    for (const auto& c : cases) {
        auto drafts = ParseDrafts(c.reply, c.min, c.max);
        EXPECT_EQ(Err(drafts), c.error) << c.reply;
        // A refused reply has no drafts to look at, and reading them from a failed result would be
        // wrong.
        if (!drafts) continue;
        std::vector<std::string> got;
        for (const auto& d : *drafts) got.push_back(d.Content);
        EXPECT_EQ(got, c.contents) << c.reply;
    }
}

TEST(ExecutorTest, EachToolOverAStoreWithDrafts) {
    struct Case {
        // `logged` is the last line of the store's log; left empty, it states that a refused call
        // changed nothing in the store.
        std::string tool, args, result, error, logged;
    };
    // The create cases show the two paths: content alone, or with just a sourceState, logs
    // "create", while a priority of 1 logs "draft". The extra member that complete_todo accepts is
    // refused by reopen_todo, since the first reads its id leniently and the second strictly. For
    // update_todo, a due of null counts as a change, but an id alone does not.
    const std::vector<Case> cases = {
        {"list_todos", "ignored", R"({"todos":[]})", "", "recent 50"},
        {"create_todo", R"({"content":"  milk  "})", R"({"id":1})", "", "create milk"},
        {"create_todo", R"({"content":"milk","priority":1})", R"({"id":1})", "", R"(draft {"content":"milk","priority":1})"},
        {"create_todo", R"({"content":"milk","sourceState":"pending"})", R"({"id":1})", "", "create milk"},
        {"create_todo", R"({"content":"a","dueDate":"2030-01-02","due":"2030-01-02T10:00:00Z"})", "",
         "choose a date-only or a timed deadline", ""},
        {"create_todo", R"({"content":"a","dueDate":null})", "", "invalid arguments: dueDate cannot be null", ""},
        {"create_todo", R"({"content":"a","x":1})", "", "invalid arguments: invalid arguments: json: unknown field \"x\"", ""},
        {"create_todo", R"({"content":"a"}{"content":"b"})", "", "expected a single JSON value", ""},
        {"complete_todo", R"({"id":4,"extra":true})", R"({"ok":true})", "", "complete 4"},
        {"complete_todo", "", "", "id must be provided", ""},
        {"complete_todo", R"({"id":0})", "", "id must be provided", ""},
        {"complete_todo", R"({"id":"4"})", "",
         "invalid tool arguments: json: cannot unmarshal string into field \"id\" of type uint64", ""},
        {"update_todo", R"({"id":3})", "", "no changes supplied", ""},
        {"update_todo", R"({"id":3,"due":null})", R"({"id":3,"ok":true})", "", R"(patch 3 {"due":null})"},
        {"update_todo", R"({"id":3,"content":" new ","priority":2,"dueDate":"2030-01-02"})", R"({"id":3,"ok":true})", "",
         R"(patch 3 {"content":"new","dueDate":"2030-01-02","priority":2})"},
        {"update_todo", R"({"id":3,"priority":null})", "", "priority cannot be null", ""},
        {"update_todo", R"({"id":3,"priority":5})", "", "invalid priority", ""},
        {"update_todo", R"({"id":3,"content":"  "})", "", "content must not be empty", ""},
        {"update_todo", R"({"id":3,"due":"soon"})", "", "invalid due; expected RFC3339 or null", ""},
        {"update_todo", R"({"id":3,"dueDate":"2030-01-02","due":"2030-01-02T10:00:00Z"})", "",
         "choose a date-only or a timed deadline", ""},
        {"update_todo", R"({"content":"x"})", "", "id must be provided", ""},
        {"reopen_todo", R"({"id":9})", R"({"id":9,"ok":true})", "", "reopen 9"},
        {"reopen_todo", R"({"id":9,"x":1})", "", "invalid arguments: json: unknown field \"x\"", ""},
        {"breakdown_todo", R"({"id":0})", "", "id must be provided", ""},
        {"summarize_todos", R"({"metric":"status"})", "", "unknown tool: summarize_todos", ""},
        {"drop_tables", "{}", "", "unknown tool: drop_tables", ""},
    };
    for (const auto& c : cases) {
        // A new store for each case keeps ids starting at 1 and keeps log lines of earlier cases
        // out of the comparison.
        MemStore store;
        // Sets the store alone: there is no breakdown function, and the limit stays at 50, which
        // the list_todos case finds in the log.
        Executor ex{&store};
        auto r = ex.Execute(Context::Background(), c.tool, c.args);
        EXPECT_EQ(Err(r), c.error) << c.tool << " " << c.args;
        if (r) {
            EXPECT_EQ(*r, c.result) << c.tool << " " << c.args;
        }
        EXPECT_EQ(store.log.empty() ? "" : store.log.back(), c.logged) << c.tool << " " << c.args;
    }
}

TEST(ExecutorTest, BreakdownListsAndEndedCalls) {
    MemStore plain;
    Executor ex{&plain};
    const Context bg = Context::Background();
    // These two refusals fix the order of the checks: first the task has to exist, then the
    // breakdown has to be set.
    EXPECT_EQ(Err(ex.Execute(bg, "breakdown_todo", R"({"id":1})")), "todo not found");
    plain.items.push_back({.ID = 1, .Content = "trip"});
    EXPECT_EQ(Err(ex.Execute(bg, "breakdown_todo", R"({"id":1})")), "breakdown is not available");
    // Builds its step from the content it receives, so "plan trip" proves that the text of task 1
    // was passed on and not its id.
    ex.breakdown = [](const Context&, std::string_view content) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"plan " + std::string(content)};
    };
    EXPECT_EQ(*ex.Execute(bg, "breakdown_todo", R"({"id":1})"), R"({"suggestions":["plan trip"]})");

    // One open and one finished task, so the list below has to join both store calls, the open one
    // first.
    plain.items.push_back({.ID = 2, .Content = "done", .IsDone = true});
    auto listed = ex.Execute(bg, "list_todos", "");
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, R"({"todos":[{"updatedAt":"","id":1,"content":"trip","isDone":false,"createdAt":"","due":null,)"
                       R"("priority":0,"parentId":null,"doneAt":null},{"updatedAt":"","id":2,"content":"done",)"
                       R"("isDone":true,"createdAt":"","due":null,"priority":0,"parentId":null,"doneAt":null}]})");

    // An executor without a store answers with an error and does not touch the null pointer.
    EXPECT_EQ(Err(Executor{}.Execute(bg, "list_todos", "")), "todo store is not available");
    Context ended = Context::WithCancel(bg);
    ended.cancel();
    // The list_todos call above left a line in the log; it has to go before an empty log can mean
    // anything.
    plain.log.clear();
    EXPECT_FALSE(ex.Execute(ended, "create_todo", R"({"content":"a"})"));
    // The arguments are valid, so the empty log shows that the ended context alone kept the create
    // from the store.
    EXPECT_TRUE(plain.log.empty());
}

}  // namespace
}  // namespace kyv::todo::pro::ai
