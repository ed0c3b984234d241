// The chat through the page's bound methods with the real core of this build, the fake account
// and hosted model service and the fake provider: turns and their events, tools run once under
// their journal rows, delivery states and their settlement.
#include "todo/pro/ai/chat.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "todo/pro/ai/testing/rig.h"
#include "common/uuid.h"
#include "core/runtime/history.h"
#include "core/runtime/prompt.h"
#include "todo/pro/corehost/keys.h"
#include "todo/pro/store/identity.h"

namespace kyv::todo::pro::ai {
namespace {

using kyv::testing::FakeHosted;
using testing::Rig;
using namespace std::chrono_literals;

// Runs whole chat turns through r.Call and checks them from three sides: the events that
// ChatEvents records, the submissions, messages and journal rows that are stored, and the requests
// that reached the fake services. The usual order is to queue the fake's answer, send, wait for a
// done or error event, then read the stored state. A turn goes to r.hosted_svc unless SaveOwnKey
// was called, and then it goes to r.provider. A few tests skip the page and call the dispatcher,
// reconcileTool or buildTaskContext directly.
class ChatTest : public pro::testing::ServiceTest {};

// The chat events the page receives, in order.
struct ChatEvents {
    std::mutex mu;
    std::condition_variable cv;
    // Only ever appended to, under mu, so the order here is the order of arrival and an attempt's
    // events stay in the list after a resend.
    std::vector<platform::desktop::Event> seen;

    explicit ChatEvents(platform::desktop::Application& app) {
        app.Subscribe([this](const platform::desktop::Event& e) {
            if (!e.name.starts_with("pro:chat:")) return;
            std::lock_guard lk(mu);
            seen.push_back(e);
            cv.notify_all();
        });
    }
    // Waits for an event of that name for that request id; false after 30 s.
    bool WaitFor(const std::string& name, const std::string& request_id, std::chrono::seconds limit = 30s) {
        std::unique_lock lk(mu);
        // Searches from the first event on, so one that came before the call counts too. After a
        // resend, an event left by the earlier attempt would satisfy the wait at once, so name one
        // that only the new attempt can send.
        return cv.wait_for(lk, limit, [&] {
            for (const auto& e : seen)
                if (e.name == name && e.data.value("requestId", "") == request_id) return true;
            return false;
        });
    }
    // "name phase" of each event of the request, in order.
    std::vector<std::string> Of(const std::string& request_id) {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto& e : seen)
            if (e.data.value("requestId", "") == request_id)
                out.push_back(e.name + (e.data.contains("phase") ? " " + e.data["phase"].get<std::string>() : ""));
        return out;
    }
    // Searches from the newest event back, so after a resend it gives the latest attempt's data.
    // With no match it returns a JSON null.
    Json Last(const std::string& name, const std::string& request_id) {
        std::lock_guard lk(mu);
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->name == name && it->data.value("requestId", "") == request_id) return it->data;
        return nullptr;
    }
};

core::model::ModelToolCall ToolCall(const std::string& id, const std::string& name, const std::string& args) {
    return {id, name, args};
}

std::string Err(const Result<Json>& r) { return r ? "" : r.error().message; }

// A failed lookup is reported as a test failure and a default submission is returned, so polling
// loops can read State without checking the result first.
store::ChatSubmission Submission(Rig& r, const std::string& request_id) {
    auto s = r.chat.GetChatSubmission(request_id);
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : store::ChatSubmission{};
}

TEST_F(ChatTest, AHostedReplyIsOneDeltaThenDone) {
    Rig r(store_);
    r.SignIn();
    ChatEvents events(r.app);
    r.hosted_svc.Next("Hello **there**");
    // Conversation id 0 asks for a new conversation, whose id is the call's result. The spaces
    // around the text check trimming: both the stored message and the title must be "hi".
    auto conv = r.Call("SendChatRequest", Json::array({0, "  hi  ", "req-plain"}));
    ASSERT_TRUE(conv) << Err(conv);
    ASSERT_TRUE(events.WaitFor("pro:chat:done", "req-plain"));
    EXPECT_EQ(events.Of("req-plain"), (std::vector<std::string>{"pro:chat:delta", "pro:chat:done"}));
    EXPECT_EQ(events.Last("pro:chat:delta", "req-plain")["content"], "Hello **there**");

    auto sub = Submission(r, "req-plain");
    EXPECT_EQ(sub.State, "succeeded");
    EXPECT_EQ(sub.Attempt, 1);
    auto messages = r.chat.GetMessages(conv->get<uint64_t>());
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0].Content, "hi");
    EXPECT_EQ((*messages)[0].DeliveryState, "succeeded");
    EXPECT_EQ((*messages)[1].Role, "assistant");
    EXPECT_EQ((*messages)[1].Content, "Hello **there**");
    auto conversations = r.chat.GetConversations();
    ASSERT_EQ(conversations->size(), 1u);
    EXPECT_EQ((*conversations)[0].Title, "hi");

    // One model row, its server request id the Idempotency-Key the service received.
    auto rows = r.Rows(r.acct.accounts->GetState().Email);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Kind, "model");
    EXPECT_EQ(rows[0].State, "completed");
    EXPECT_EQ(rows[0].RequestID, "req-plain");
    auto sent = r.hosted_svc.Completions();
    ASSERT_EQ(sent.size(), 1u);
    // The key ties the local row to the hosted service's record of the same call, which is what
    // allows an uncertain call to be looked up later.
    EXPECT_EQ(sent[0].Header("Idempotency-Key"), rows[0].ServerRequestID);
    // The task context went as the call's content: the message in "user", the task lists present.
    EXPECT_NE(sent[0].body.find(R"(\\\"user\\\":\\\"hi\\\")"), std::string::npos) << sent[0].body.substr(0, 3000);
    // The context is JSON text that has been put into a JSON string twice on its way into the
    // body. A quote becomes \" the first time and \\\" the second, hence three backslashes before
    // each quote here.
    EXPECT_NE(sent[0].body.find(R"(\\\"todos_unfinished\\\":[])"), std::string::npos);
    // The chat session offered the seven task tools.
    for (auto tool : {"list_todos", "create_todo", "complete_todo", "breakdown_todo", "update_todo", "reopen_todo",
                      "summarize_todos"})
        EXPECT_NE(sent[0].body.find(std::string(R"("name":")") + tool + "\""), std::string::npos) << tool;
    // A core serves a single turn, so none may be left running once the turn is done.
    EXPECT_TRUE(r.AllCoresEnded());
}

TEST_F(ChatTest, CreateTodoRunsOnceUnderItsOperationIdentity) {
    Rig r(store_);
    r.SignIn();
    r.SaveOwnKey();
    ChatEvents events(r.app);
    // Two model answers make up this one turn: the first asks for the tool, and the second is
    // given after the tool's result has gone back to the model.
    r.provider.Next({.turn = {.calls = {ToolCall("call-1", "create_todo", R"({"content":"  buy \"oat\" milk  "})")}}});
    r.provider.Next({.turn = {.text = "Added it."}});
    auto conv = r.Call("SendChatRequest", Json::array({0, "remember milk", "req-tool"}));
    ASSERT_TRUE(conv) << Err(conv);
    ASSERT_TRUE(events.WaitFor("pro:chat:done", "req-tool"));
    EXPECT_EQ(events.Of("req-tool"),
              (std::vector<std::string>{"pro:chat:tool call", "pro:chat:tool result", "pro:chat:delta", "pro:chat:done"}));

    auto active = r.todos->ListActive();
    ASSERT_TRUE(active);
    ASSERT_EQ(active->size(), 1u);
    EXPECT_EQ(active->front().Content, "buy \"oat\" milk");
    // The dispatch id is made during the turn and cannot be known beforehand, so it is taken from
    // the tool row's Reference and then used to find the task.
    std::string dispatch;
    for (const auto& row : r.Rows(r.acct.accounts->GetState().Email))
        if (row.Kind == "tool") {
            dispatch = row.Reference;
            EXPECT_EQ(row.State, "succeeded");
            EXPECT_EQ(row.Result, R"({"id":)" + std::to_string(active->front().ID) + "}");
            // The evidence names the operation under the same id as the row. If the outcome were
            // ever uncertain, reconcileTool could find the task from this text alone.
            EXPECT_EQ(row.Evidence, R"({"tool":"create_todo","operation":")" + row.Reference + R"("})");
        }
    ASSERT_FALSE(dispatch.empty());
    EXPECT_EQ(*r.todos->FindOperation(dispatch), active->front().ID);
    auto uuid = r.tasks->tasks.GetTodos();
    // The task's UUID is computed from the dispatch id, so the same operation leads to the same
    // UUID.
    EXPECT_EQ(uuid->front().UUID, store::operationUUID(dispatch));

    // The tool message: its result, and tool JSON that parses back to the name and arguments.
    auto messages = r.chat.GetMessages(conv->get<uint64_t>());
    // The user's message, the tool message and the reply, in that order.
    ASSERT_EQ(messages->size(), 3u);
    const store::Message& tool = (*messages)[1];
    EXPECT_EQ(tool.Role, "tool");
    auto tool_json = json::Parse(tool.ToolJSON);
    ASSERT_TRUE(tool_json) << tool.ToolJSON;
    EXPECT_EQ((*tool_json)["name"], "create_todo");
    EXPECT_EQ((*tool_json)["args"], R"({"content":"  buy \"oat\" milk  "})");
    // The page is told exactly the text that is stored, so a live view and a reloaded conversation
    // show the same result.
    EXPECT_EQ(events.Last("pro:chat:tool", "req-tool")["toolResult"], tool.Content);
}

// Calls the dispatcher directly, without a model, because the test needs to choose the dispatch
// ids and repeat them at will.
TEST_F(ChatTest, ARepeatedDispatchIdGivesTheStoredResult) {
    Rig r(store_);
    r.SignIn();
    // A host tool whose answer is no JSON.
    r.statistics = [](const Context&, std::string_view) -> Result<std::string> { return std::string("42 tasks"); };
    auto provider = r.connection.resolveCoreProviderFor(Context::Background(), false);
    ASSERT_TRUE(provider) << provider.error().message;
    auto rt = r.runtime.coreRTFor(Context::WithValue(Context::Background(), std::string(kCoreMetaKey), coreCallMeta{3, "req-d"}),
                                  *provider, CallMode::Chat);
    ASSERT_TRUE(rt) << rt.error().message;
    RuntimeLease lease(r.runtime, *rt);
    // The session id and scope are taken from the lease itself, so this identity passes the
    // ownership check. The cases below copy it and change only what they test.
    corehost::DispatchID id{"dispatch-1", "call-1", lease->chatSession->ID(), lease->scope};
    const Context ctx = Context::WithValue(Context::Background(), std::string(corehost::kDispatchKey), id);
    auto& d = *lease->dispatcher;
    auto first = d.Dispatch(ctx, "create_todo", R"({"content":"once"})");
    ASSERT_TRUE(first) << first.error().message;
    auto again = d.Dispatch(ctx, "create_todo", R"({"content":"once"})");
    ASSERT_TRUE(again);
    // The repeat gets the first run's answer from the journal, and the single task counted next
    // shows that the tool did not run again.
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(r.todos->ListActive()->size(), 1u);
    // The same id with other arguments is another intent.
    EXPECT_EQ(d.Dispatch(ctx, "create_todo", R"({"content":"twice"})").error().message,
              "AI reference belongs to different immutable intent");

    struct Case {
        std::string dispatch, tool, args, error;
    };
    // The failures come from different stages. In d-3 the content is 2001 characters, one over the
    // limit of 2000. In d-4 there is no such tool. In d-7 the arguments are fine, but the replaced
    // statistics function answers "42 tasks", which does not parse as JSON.
    const std::vector<Case> cases = {
        {"d-2", "create_todo", R"({"content":5})",
         "invalid arguments: invalid arguments: json: cannot unmarshal number into field \"content\" of type string"},
        {"d-3", "create_todo", R"({"content":")" + std::string(2001, 'x') + R"("})", "content must contain 1–2000 characters"},
        {"d-4", "delete_everything", "{}", "unknown tool: delete_everything"},
        {"d-5", "breakdown_todo", R"({"id":0})", "invalid breakdown arguments"},
        {"d-6", "complete_todo", R"({"id":"x"})",
         "invalid tool arguments: json: cannot unmarshal string into field \"id\" of type uint64"},
        {"d-7", "summarize_todos", R"({"metric":"status"})", "tool result is not valid JSON"},
    };
    for (const auto& c : cases) {
        // Each case needs a dispatch id of its own. Under a used id it would be compared with the
        // earlier intent and never reach the check it is meant for.
        corehost::DispatchID other = id;
        other.dispatch_id = c.dispatch;
        auto res = d.Dispatch(Context::WithValue(Context::Background(), std::string(corehost::kDispatchKey), other), c.tool, c.args);
        EXPECT_EQ(res ? "" : res.error().message, c.error) << c.dispatch;
        // A run that failed is not run again: its repeat is uncertain, never a second run.
        auto repeat = d.Dispatch(Context::WithValue(Context::Background(), std::string(corehost::kDispatchKey), other), c.tool, c.args);
        // The repeat of d-6 is made as well, but its answer is not compared.
        if (c.dispatch != "d-6") {
            EXPECT_EQ(repeat ? "" : repeat.error().message, "corehost: outcome pending unknown") << c.dispatch;
        }
    }
    // Still only the task from the first dispatch: none of the failed calls or their repeats added
    // one.
    EXPECT_EQ(r.todos->ListActive()->size(), 1u);
    EXPECT_EQ(r.store->journal.GetAIRequest(r.acct.accounts->GetState().Email, "d-7")->State, "failed");

    // A foreign scope, and any dispatch once the account has gone, is refused without a row.
    corehost::DispatchID foreign = id;
    foreign.dispatch_id = "d-9";
    // The epoch alone differs, and by one, which is enough for the scope to count as foreign.
    foreign.scope.epoch += 1;
    EXPECT_EQ(d.Dispatch(Context::WithValue(Context::Background(), std::string(corehost::kDispatchKey), foreign),
                         "list_todos", "{}").error().message,
              "corehost: tool dispatch denied by host ownership check");
    // Closing the runtime ends the lease's right to dispatch, although the identity used next
    // still carries the scope that was accepted before.
    r.runtime.closeCoreRuntime();
    corehost::DispatchID late = id;
    late.dispatch_id = "d-10";
    EXPECT_FALSE(d.Dispatch(Context::WithValue(Context::Background(), std::string(corehost::kDispatchKey), late), "list_todos", "{}"));
    for (const auto& row : r.Rows(r.acct.accounts->GetState().Email)) EXPECT_NE(row.Reference, "d-9");
    for (const auto& row : r.Rows(r.acct.accounts->GetState().Email)) EXPECT_NE(row.Reference, "d-10");
}

TEST_F(ChatTest, UncertainToolRowsAreSettledByTheirEffect) {
    Rig r(store_);
    const std::string email = "ann@example.com";
    // Writes a row the way an interrupted call leaves it: begun, then finished as pending_unknown.
    // It is read back so that reconcileTool gets the stored form.
    auto row = [&](const std::string& ref, const std::string& evidence) {
        store::AIRequest a;
        a.Reference = ref;
        a.Kind = "tool";
        a.Principal = email;
        a.Environment = r.environment;
        a.RequestHash = "h";
        a.Evidence = evidence;
        auto begun = r.store->journal.BeginAI(a);
        EXPECT_TRUE(begun);
        a.State = "pending_unknown";
        EXPECT_TRUE(r.store->journal.FinishAI(a));
        return *r.store->journal.GetAIRequest(email, ref);
    };
    // Made under an operation id, so a lookup by op-1 finds the task. The two tasks below are made
    // without one and serve the complete_todo cases.
    auto made = r.todos->CreateOperation(Context::Background(), "op-1", "made");
    ASSERT_TRUE(made);
    auto done = r.todos->Create("done");
    ASSERT_TRUE(r.todos->Complete(*done));
    auto open = r.todos->Create("open");

    struct Case {
        std::string ref, evidence, state, result;
    };
    // A row is settled only by an effect that can be seen. For t-1 the operation leads to a task,
    // so it succeeded with that id. For t-2 nothing is found, which does not prove that nothing
    // ran, so it stays uncertain. For t-3 the task is done, but that does not show which call
    // completed it, hence postcondition_observed and not succeeded. The evidence of t-5 names no
    // task to look at.
    const std::vector<Case> cases = {
        {"t-1", R"({"tool":"create_todo","operation":"op-1"})", "succeeded", R"({"id":)" + std::to_string(*made) + "}"},
        {"t-2", R"({"tool":"create_todo","operation":"op-none"})", "pending_unknown", ""},
        {"t-3", R"({"tool":"complete_todo","id":)" + std::to_string(*done) + "}", "postcondition_observed", R"({"ok":true})"},
        {"t-4", R"({"tool":"complete_todo","id":)" + std::to_string(*open) + "}", "pending_unknown", ""},
        {"t-5", R"({"tool":"update_todo"})", "pending_unknown", ""},
    };
    for (const auto& c : cases) {
        auto settled = reconcileTool(r.todos.get(), r.store->journal, row(c.ref, c.evidence));
        ASSERT_TRUE(settled) << c.ref << ": " << settled.error().message;
        auto stored = r.store->journal.GetAIRequest(email, c.ref);
        EXPECT_EQ(stored->State, c.state) << c.ref;
        EXPECT_EQ(stored->Result, c.result) << c.ref;
    }
    // Without a task store nothing can be observed, so the call returns an error and does not
    // guess a state.
    EXPECT_EQ(reconcileTool(nullptr, r.store->journal, row("t-6", R"({"tool":"create_todo","operation":"x"})")).error().message,
              "todo store does not support reconciliation");
}

TEST_F(ChatTest, AcceptanceRulesAndStops) {
    Rig r(store_);
    EXPECT_EQ(Err(r.Call("SendChatRequest", Json::array({0, "hi", "r"}))), "not logged in");
    r.SignIn();
    ChatEvents events(r.app);
    // Refusals that come back from the call itself. The first id is 129 bytes, one over the limit,
    // and the second is blank once trimmed. Conversation 999 does not exist, and only 0 creates
    // one.
    const struct {
        Json args;
        std::string error;
    } refused[] = {
        {Json::array({0, "hi", std::string(129, 'r')}), "a request id of at most 128 bytes is required"},
        {Json::array({0, "hi", "   "}), "a request id of at most 128 bytes is required"},
        {Json::array({0, "   ", "r-empty"}), "message must not be empty"},
        {Json::array({999, "hi", "r-noconv"}), "record not found"},
    };
    for (const auto& c : refused) EXPECT_EQ(Err(r.Call("SendChatRequest", c.args)), c.error) << c.args.dump();

    // A slow turn, then a second message in its conversation: the first stops with its reason.
    r.hosted_svc.Next("late");
    r.hosted_svc.SetDelay(3s);
    auto conv = r.Call("SendChatRequest", Json::array({0, "a message of twenty-five!", "req-slow"}));
    ASSERT_TRUE(conv);
    const uint64_t id = conv->get<uint64_t>();
    // The title keeps the first 20 characters, "a message of twenty-", and puts an ellipsis in
    // place of the remaining "five!".
    EXPECT_EQ(r.chat.GetConversations()->front().Title, "a message of twenty-…");
    // Wait until its model request is under way.
    for (int i = 0; i < 200 && r.hosted_svc.Completions().empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Err(r.Call("DeleteConversations", Json::array({Json::array({id})}))), "CONVERSATION_BUSY");
    EXPECT_EQ(Err(r.Call("SendChatRequest", Json::array({0, "other text", "req-slow"}))), "chat request identity mismatch");
    // Another conversation id is a mismatch, but the 0 that the message was first sent with still
    // matches after the conversation was created, as the next call shows.
    EXPECT_EQ(Err(r.Call("SendChatRequest", Json::array({id + 1, "a message of twenty-five!", "req-slow"}))),
              "chat request identity mismatch");
    // The same request again starts nothing.
    EXPECT_EQ(*r.Call("SendChatRequest", Json::array({0, "a message of twenty-five!", "req-slow"})), id);
    // StopChatRequest of another id leaves it running.
    ASSERT_TRUE(r.Call("StopChatRequest", Json::array({id, "someone-else"})));
    // One registered turn proves two things: the repeated send added none, and the stop for
    // another request id removed none.
    EXPECT_EQ(r.chat.turns(), 1u);

    r.hosted_svc.SetDelay(0ms);
    auto second = r.Call("SendChatRequest", Json::array({id, "next", "req-next"}));
    ASSERT_TRUE(second);
    ASSERT_TRUE(events.WaitFor("pro:chat:done", "req-next"));
    auto slow = Submission(r, "req-slow");
    // The model request had already left when the turn was replaced, so it may have run and cannot
    // be called not_sent.
    EXPECT_EQ(slow.State, "pending_unknown");
    EXPECT_EQ(slow.Error, "请求已停止，请先核验执行记录");
    std::this_thread::sleep_for(3500ms);  // the slow answer comes and goes
    // A replaced turn tells the page nothing, not even an error. Its outcome can only be read from
    // the submission.
    EXPECT_TRUE(events.Of("req-slow").empty());
    auto messages = r.chat.GetMessages(id);
    for (const auto& m : *messages) EXPECT_NE(m.Content, "late");
    // The stopped message is no part of the next turn's history.
    auto sent = r.hosted_svc.Completions();
    EXPECT_EQ(sent.back().body.find("twenty-five"), std::string::npos);

    // Stopping a conversation that has no turn running is accepted and is not an error.
    EXPECT_EQ(Err(r.Call("StopChat", Json::array({id}))), "");
    EXPECT_EQ(Err(r.Call("StopChatRequest", Json::array({id, ""}))), "request id is required");
    EXPECT_EQ(Err(r.Call("DeleteConversations", Json::array({Json::array()}))), "no conversations selected");
    // Id 0 means a new conversation when sending, but names nothing that could be deleted.
    EXPECT_EQ(Err(r.Call("DeleteConversations", Json::array({Json::array({0})}))), "invalid conversation id");
    EXPECT_EQ(Err(r.Call("DeleteConversations", Json::array({Json::array({id})}))), "");
    EXPECT_TRUE(r.chat.GetConversations()->empty());
    EXPECT_EQ(Err(r.Call("GetChatSubmission", Json::array({"nobody"}))), "CHAT_NOT_ACCEPTED: 消息尚未接收，可重试原消息");
}

TEST_F(ChatTest, ATurnThatCannotBePreparedIsNotSent) {
    Rig r(store_);
    r.SignIn();
    ChatEvents events(r.app);
    // With only this model on offer the connection does not resolve, so the turn fails on its own
    // thread after the send was accepted. That is why the failure arrives as an event and not as
    // the call's error.
    r.hosted_svc.SetModels({FakeHosted::Model("m-vision", 2048, false, true)});
    ASSERT_TRUE(r.Call("SendChatRequest", Json::array({0, "hi", "req-prep"})));
    ASSERT_TRUE(events.WaitFor("pro:chat:error", "req-prep"));
    EXPECT_EQ(events.Of("req-prep"), std::vector<std::string>{"pro:chat:error"});
    auto e = events.Last("pro:chat:error", "req-prep");
    EXPECT_EQ(e["error"], "hosted AI service not available yet");
    EXPECT_EQ(e["deliveryState"], "not_sent");
    auto sub = Submission(r, "req-prep");
    EXPECT_EQ(sub.State, "not_sent");
    EXPECT_EQ(sub.Error, "hosted AI service not available yet");
    // The connection is resolved before a core is launched, so this failure must cost no core
    // start. It is also why not_sent is certain here.
    EXPECT_EQ(r.starts.load(), 0);
}

TEST_F(ChatTest, AFailureProvenNotExecutedIsRejectedAndSentAgain) {
    Rig r(store_);
    r.SignIn();
    ChatEvents events(r.app);
    struct Case {
        std::string request, error_code, reason;
    };
    const std::vector<Case> cases = {
        {"req-refused", "", "模型服务拒绝了请求，确认未执行且未扣费，可重试原消息"},
        {"req-field", "UNKNOWN_FIELD", "模型接口不接受请求参数，确认未执行且未扣费，请更新客户端后重试"},
    };
    for (const auto& c : cases) {
        // The 400 alone does not settle the delivery. The proof comes from the status set below,
        // which says not_executed with a charge of 0.
        r.acct.svc.ReplyOnce("POST", FakeHosted::kCompletions, 400, R"({"error":{"message":"bad request"}})");
        Json status{{"product_key", "todo"}, {"state", "settled"}, {"usage", nullptr}, {"actual_micro", 0},
                    {"execution_state", "not_executed"}};
        // The proof is the same in both cases, and the error code only picks the text.
        // UNKNOWN_FIELD asks the user to update the client, since sending the same message from
        // this client would be refused again.
        if (!c.error_code.empty()) status["error"] = {{"code", c.error_code}, {"field", "tools"}};
        r.hosted_svc.SetDefaultStatus(status);
        ASSERT_TRUE(r.Call("SendChatRequest", Json::array({0, "try " + c.request, c.request})));
        ASSERT_TRUE(events.WaitFor("pro:chat:error", c.request));
        auto e = events.Last("pro:chat:error", c.request);
        EXPECT_EQ(e["deliveryState"], "rejected") << e.dump();
        EXPECT_EQ(e["error"], c.reason);
        auto sub = Submission(r, c.request);
        EXPECT_EQ(sub.State, "rejected");
        EXPECT_EQ(sub.Error, c.reason);
        // Sent again, the same request id runs its second attempt.
        r.hosted_svc.SetDefaultStatus(nullptr);
        // A rejected submission may run again under the same request id because its first attempt
        // is proven not to have run. A pending_unknown one may not, as the own-key test below
        // shows.
        ASSERT_TRUE(r.Call("SendChatRequest", Json::array({0, "try " + c.request, c.request})));
        for (int i = 0; i < 600 && Submission(r, c.request).State != "succeeded"; ++i) std::this_thread::sleep_for(50ms);
        sub = Submission(r, c.request);
        EXPECT_EQ(sub.State, "succeeded");
        EXPECT_EQ(sub.Attempt, 2);
    }
}

TEST_F(ChatTest, AnOwnKeyFailureStaysUncertainAndSignOutStopsATurn) {
    Rig r(store_);
    r.SignIn();
    r.SaveOwnKey();
    ChatEvents events(r.app);
    // With the user's own key there is no hosted status to ask for proof, so even a plain 500
    // leaves the outcome uncertain.
    r.provider.Next({.status = 500, .body = std::string(R"({"error":"boom"})")});
    ASSERT_TRUE(r.Call("SendChatRequest", Json::array({0, "fails", "req-byok"})));
    ASSERT_TRUE(events.WaitFor("pro:chat:error", "req-byok"));
    EXPECT_EQ(events.Last("pro:chat:error", "req-byok")["deliveryState"], "pending_unknown");
    EXPECT_EQ(Submission(r, "req-byok").Error, "模型结果尚未确认，请先核验请求记录，避免重复执行");
    // Sending it again starts nothing.
    ASSERT_TRUE(r.Call("SendChatRequest", Json::array({0, "fails", "req-byok"})));
    // The resend was accepted, but the attempt number did not move, so no second model call was
    // risked.
    EXPECT_EQ(Submission(r, "req-byok").Attempt, 1);

    // The long delay keeps the turn inside its model request while the account signs out.
    r.provider.Next({.delay = 5s, .turn = {.text = "too late"}});
    ASSERT_TRUE(r.Call("SendChatRequest", Json::array({0, "slow", "req-out"})));
    for (int i = 0; i < 200 && Submission(r, "req-out").State != "running"; ++i) std::this_thread::sleep_for(50ms);
    // The state becomes running at the claim, before the core is started. The pause gives the
    // model request time to get under way.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(r.acct.bridge->Logout());
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!r.AllCoresEnded() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(r.AllCoresEnded());
    // Looked up by the former principal, because the chat no longer has a signed-in account.
    auto sub = r.store->chat.GetChatSubmission("ann@example.com", r.environment, "req-out");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->State, "pending_unknown");
    EXPECT_EQ(sub->Error, "请求已停止，请先核验执行记录");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(events.Of("req-out").empty());
}

TEST_F(ChatTest, ACoreRefusalBeforeAnyModelRequestIsNotSent) {
    Rig r(store_);
    r.SignIn();
    ChatEvents events(r.app);
    // A message far over the context budget: the core refuses the call before any model request.
    std::string text;
    // This makes 30000 × 5 = 150000 characters. Fitting the context drops old conversation entries
    // and tasks but not the user's own text, so a message this long cannot be made to fit.
    for (int i = 0; i < 30000; ++i) text += "word ";
    ASSERT_TRUE(r.Call("SendChatRequest", Json::array({0, text, "req-huge"})));
    ASSERT_TRUE(events.WaitFor("pro:chat:error", "req-huge"));
    auto e = events.Last("pro:chat:error", "req-huge");
    // The core had started, so the state rests on the journal and not on how far the turn got:
    // with no model request made, nothing can have run or been charged.
    EXPECT_EQ(e["deliveryState"], "not_sent") << e.dump();
    EXPECT_EQ(Submission(r, "req-huge").State, "not_sent");
    EXPECT_TRUE(r.hosted_svc.Completions().empty());
}

// A store whose lists fail.
class BrokenStore final : public TodoStore {
public:
    Status Complete(uint64_t) override { return fail("broken"); }
    Result<uint64_t> Create(std::string_view) override { return fail("broken"); }
    Result<TodoItem> Get(uint64_t) override { return fail("broken"); }
    // This list and the next are what the task context reads. When they fail, their members are
    // left out of the context and the turn goes on without them.
    Result<std::vector<TodoItem>> ListActive() override { return fail("broken"); }
    Result<std::vector<TodoItem>> ListRecentDone(int) override { return fail("broken"); }
    Result<uint64_t> CreateDraft(TodoDraft) override { return fail("broken"); }
    Status Patch(uint64_t, std::string_view) override { return fail("broken"); }
    Status Reopen(uint64_t) override { return fail("broken"); }
};

TEST_F(ChatTest, TaskContextMembersAndItsFitToTheBudget) {
    Rig r(store_);
    // A fixed time, so that the date in the expected text does not depend on the day the test
    // runs.
    const Time now = *Time::ParseRFC3339("2030-03-10T12:00:00Z");
    auto open = r.todos->CreateDraft({.DueDate = "2030-03-12", .Content = "open", .Priority = 1});
    ASSERT_TRUE(open);
    auto child = r.todos->CreateDraft({.Content = "child", .ParentID = *open});
    ASSERT_TRUE(child);
    auto ctx = buildTaskContext(r.todos.get(), {}, "hi", now, 24064);
    ASSERT_TRUE(ctx);
    // Compared as whole text because the order of members is part of the result: they are sorted
    // by name. An unset due or parentId is written as null, while an unset dueDate is an empty
    // string. With no history the conversation member is absent, not an empty list.
    EXPECT_EQ(*ctx, std::string(R"({"date":"2030-03-10","language":"reply in the user's language","presentation":)") +
                        json::Write(Json(std::string(kPresentation))) +
                        R"(,"todos_recently_finished":[],"todos_unfinished":[{"content":"open","done":false,"due":null,)"
                        R"("dueDate":"2030-03-12","id":)" + std::to_string(*open) +
                        R"(,"parentId":null,"priority":1},{"content":"child","done":false,"due":null,"dueDate":"","id":)" +
                        std::to_string(*child) + R"(,"parentId":)" + std::to_string(*open) + R"(,"priority":0}],"user":"hi"})");
    BrokenStore broken;
    // The tool entry must not appear in the result: only what the user and the assistant said is
    // carried into the conversation.
    auto without = buildTaskContext(&broken, {{"user", "earlier", ""}, {"tool", "x", ""}, {"assistant", "reply", ""}}, "hi", now, 24064);
    EXPECT_EQ(*without, std::string(R"({"conversation":[{"role":"user","text":"earlier"},{"role":"assistant","text":"reply"}],)") +
                            R"("date":"2030-03-10","language":"reply in the user's language","presentation":)" +
                            json::Write(Json(std::string(kPresentation))) + R"(,"user":"hi"})");

    // A long conversation and many tasks are cut to the budget: the oldest entries, then the lists' tails.
    std::vector<Msg> history;
    // Even entries are the user's and odd ones the assistant's. Each has over 200 characters, far
    // more in total than 2000 tokens can hold, and its number shows which entries were kept.
    for (int i = 0; i < 400; ++i) history.push_back({i % 2 ? "assistant" : "user", "entry " + std::to_string(i) + std::string(200, 'w'), ""});
    auto fitted = buildTaskContext(r.todos.get(), history, "hi", now, 2000);
    ASSERT_TRUE(fitted);
    // Measured on the text as WriteContext wraps it for the call, so the wrapper has to fit in the
    // 2000 tokens as well.
    EXPECT_LE(core::runtime::EstimateTextTokens(core::runtime::WriteContext(core::runtime::SourceKind::kTask, *fitted)), 2000u);
    auto doc = json::Parse(*fitted);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(doc->contains("conversation"));
    EXPECT_TRUE((*doc)["conversation"].back()["text"].get<std::string>().starts_with("entry 399"));
    // Both tasks are still there although most of the conversation had to go, because entries are
    // dropped before any task is.
    EXPECT_EQ((*doc)["todos_unfinished"].size(), 2u);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(r.todos->Create("more open work number " + std::to_string(i)));
    // With 400 tokens even an empty conversation is not enough, so the task list is cut too. There
    // are 2 + 40 = 42 open tasks, and the checks want some but not all of them, starting with the
    // first, as the cut is made from the tail.
    auto tiny = json::Parse(*buildTaskContext(r.todos.get(), history, "hi", now, 400));
    EXPECT_FALSE(tiny->contains("conversation"));
    EXPECT_LT((*tiny)["todos_unfinished"].size(), 42u);
    EXPECT_GT((*tiny)["todos_unfinished"].size(), 0u);
    EXPECT_EQ((*tiny)["todos_unfinished"][0]["content"], "open");
}

TEST_F(ChatTest, ManyTasksAndALongConversationStillGetAReply) {
    Rig r(store_);
    r.SignIn();
    ChatEvents events(r.app);
    // One transaction for all 5000 tasks, which avoids a commit for each. Their contents alone
    // come to about 200000 characters, so the turn can only succeed if the lists are cut.
    auto st = r.store->DB()->WriteTx([&](db::Tx& tx) -> Status {
        for (int i = 0; i < 5000; ++i) {
            model::Zido z;
            z.Content = "open task number " + std::to_string(i) + " with a few more words";
            z.UUID = uuid::NewRandom();
            KYV_TRY(controller::CreateTodoRecord(tx, z, SystemClock::instance()));
        }
        return ok();
    });
    ASSERT_TRUE(st) << st.error().message;
    auto conv = r.store->chat.CreateConversation("long");
    ASSERT_TRUE(conv);
    // Adds 300 × 400 = 120000 characters of history straight through the store, so no turns or
    // submissions are needed to create it.
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(r.store->chat.AppendMessage(conv->ID, i % 2 ? "assistant" : "user", std::string(400, 'a' + i % 26), ""));
    ASSERT_TRUE(r.Call("SendChatRequest", Json::array({conv->ID, "how many?", "req-many"})));
    // Waits up to 60 s instead of the usual 30 because of the amount of data. If done never comes,
    // the last error event is printed to show why.
    ASSERT_TRUE(events.WaitFor("pro:chat:done", "req-many", 60s)) << json::Write(events.Last("pro:chat:error", "req-many"));
    EXPECT_EQ(Submission(r, "req-many").State, "succeeded");
}

}  // namespace
}  // namespace kyv::todo::pro::ai
