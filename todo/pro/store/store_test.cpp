/*
 * Exercises the store's areas against a database file in a temporary directory of its own for each
 * test, with a fake clock. Tests drive the public operations and check the returned values, the
 * exact error messages and the row counts; a few plant or read rows directly to see what the
 * operations hide. Intent, Fact and Brief build complete inputs, and a test then changes one field
 * to show which rule that field takes part in. Steps within a test build on the rows left by
 * earlier steps, so their order matters.
 */
#include "todo/pro/store/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "common/crypto.h"

namespace kyv::todo::pro::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kyv-store-" + RandomHex(8));
        fs::create_directories(dir_);
        auto db = db::DB::Open((dir_ / "todos.db").string());
        ASSERT_TRUE(db) << db.error().message;
        db_ = *db;
        // The clock has to move between operations: the recovery test expects UpdatedAt to be
        // later than CreatedAt, which a clock standing still could not give.
        clock_.SetStep(1ms);
        s_ = std::make_unique<Store>(db_, &clock_);
        ASSERT_TRUE(s_->AutoMigrate());
    }
    // The store holds its own reference to the database, so both are released before the directory
    // is removed; on Windows a file that is still open could not be deleted.
    void TearDown() override {
        s_.reset();
        db_.reset();
        fs::remove_all(dir_);
    }
    // The table name is joined into the SQL because a bound parameter cannot stand for an
    // identifier; callers here pass literals only.
    int64_t Count(const std::string& table) {
        return *db_->Read<int64_t>([&](db::Tx& tx) -> Result<int64_t> {
            int64_t n = 0;
            auto st = tx.QueryRow("SELECT COUNT(*) FROM " + table, {}, [&](const db::Row& r) -> Status {
                n = r.Int(0);
                return ok();
            });
            if (!st) return fail(st.error());
            return n;
        });
    }
    // The trailing 0 is the conversation id and asks BeginChat to open a new conversation; tests
    // that continue an existing one overwrite it.
    ChatIntent Intent(std::string id, std::string content = "hello") {
        return ChatIntent{std::move(id), "me@example.com", "production", std::move(content), 0};
    }
    fs::path dir_;
    std::shared_ptr<db::DB> db_;
    FakeClock clock_{Time::Unix(1700000000, 0, 8 * 3600)};
    std::unique_ptr<Store> s_;
};

TEST_F(StoreTest, WithoutDatabaseEveryOperationFails) {
    Store none(nullptr);
    EXPECT_EQ(none.AutoMigrate().error().message, "pro store is not initialized");
    EXPECT_EQ(none.settings.GetSetting("k").error().message, "pro store is not initialized");
    EXPECT_EQ(none.chat.BeginChat(Intent("r")).error().message, "pro store is not initialized");
    EXPECT_EQ(none.epochs.AllocateExecutionEpoch("p").error().message, "pro store is not initialized");
    Status st;
    // ListBriefs returns a page and not a Result, so its error comes back through st. The page is
    // still usable on failure: no items, a total of 0, and the requested page 2 and size 10
    // echoed.
    auto page = none.briefs.ListBriefs("s", {"", "", "", 2, 10}, &st);
    EXPECT_EQ(st.error().message, "pro store is not initialized");
    EXPECT_EQ(page.ToJson(), (Json{{"items", Json::array()}, {"total", 0}, {"page", 2}, {"pageSize", 10}}));
}

TEST_F(StoreTest, SettingsAndCompareAndSet) {
    EXPECT_EQ(*s_->settings.GetSetting("never"), "");
    EXPECT_TRUE(s_->settings.All()->empty());
    // A key without a row reads as empty, yet ReplaceSetting only updates an existing row.
    // Expecting an empty value therefore matches nothing, and the count shows that no row was
    // inserted.
    EXPECT_FALSE(*s_->settings.ReplaceSetting("mark", "", "done"));
    EXPECT_EQ(Count("pro_settings"), 0);
    ASSERT_TRUE(s_->settings.SetSetting("mark", "open"));
    ASSERT_TRUE(s_->settings.SetSetting("mark", "open2"));
    EXPECT_TRUE(*s_->settings.ReplaceSetting("mark", "open2", "done"));
    // The same swap fails the second time because the row now holds "done", so of two callers
    // expecting "open2" only the first gets true.
    EXPECT_FALSE(*s_->settings.ReplaceSetting("mark", "open2", "done"));
    EXPECT_EQ(*s_->settings.GetSetting("mark"), "done");
    EXPECT_EQ(*s_->settings.All(), (std::map<std::string, std::string>{{"mark", "done"}}));
    ASSERT_TRUE(s_->AutoMigrate());  // repeatable
}

TEST_F(StoreTest, BeginChatIsIdempotentAndTitlesByCharacters) {
    struct T {
        std::string content, title;
    };
    // Titles keep at most 20 characters: 21 letters become 20 plus an ellipsis, while exactly 20
    // stay as they are. The Chinese case has 25 characters of three bytes each and is also cut
    // after 20, so characters are counted, not bytes. Line breaks and double spaces survive in a
    // title.
    for (const auto& t : std::vector<T>{{"abcdefghijklmnopqrstu", "abcdefghijklmnopqrst…"},
                                        {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},
                                        {"一二三四五六七八九十一二三四五六七八九十一二三四五", "一二三四五六七八九十一二三四五六七八九十…"},
                                        {"a\nb  c", "a\nb  c"}}) {
        // The request id is derived from the content, so each case is a separate request with its
        // own conversation, which then heads the newest-first list.
        auto b = s_->chat.BeginChat(Intent("title-" + t.content, t.content));
        ASSERT_TRUE(b) << b.error().message;
        auto convs = *s_->chat.Conversations();
        EXPECT_EQ(convs.front().Title, t.title);
        EXPECT_EQ(convs.front().ID, b->submission.ConversationID);
    }

    auto first = s_->chat.BeginChat(Intent("req-1"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->created);
    EXPECT_EQ(first->submission.Attempt, 1);
    EXPECT_EQ(first->submission.State, "queued");
    // Repeating an identical request while it is still queued returns the stored submission with
    // the same message id, and created is false.
    auto again = s_->chat.BeginChat(Intent("req-1"));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->submission.MessageID, first->submission.MessageID);
    // Five rows are the four title cases plus req-1; the repeat added none.
    EXPECT_EQ(Count("pro_conversations"), 5);
    EXPECT_EQ(Count("pro_messages"), 5);
    EXPECT_EQ(Count("pro_chat_submissions"), 5);
    auto json = again->submission.ToJson();
    EXPECT_FALSE(json.contains("principal"));
    EXPECT_FALSE(json.contains("error"));

    // Another content, principal, environment or conversation: refused, nothing written.
    std::vector<ChatIntent> wrong(4, Intent("req-1"));
    // Each copy keeps the request id req-1 and differs from the stored request in one field, so
    // each refusal is down to that field alone.
    wrong[0].Content = "other";
    wrong[1].Principal = "you@example.com";
    wrong[2].Environment = "sandbox";
    wrong[3].ConversationID = first->submission.ConversationID + 100;
    for (const auto& w : wrong) {
        auto r = s_->chat.BeginChat(w);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "chat request identity mismatch");
    }
    auto same_conv = Intent("req-1");
    // The first call passed 0, but naming the conversation it was given still counts as the same
    // request.
    same_conv.ConversationID = first->submission.ConversationID;
    EXPECT_TRUE(s_->chat.BeginChat(same_conv));
    EXPECT_EQ(Count("pro_messages"), 5);
    EXPECT_EQ(s_->chat.BeginChat(Intent("")).error().message, "incomplete chat identity");
    auto missing_conv = Intent("req-x");
    // The request id is new, so there is no stored identity to compare; the call fails on the
    // unknown conversation, and the message count stays at 5.
    missing_conv.ConversationID = 999;
    EXPECT_EQ(s_->chat.BeginChat(missing_conv).error().message, "record not found");
    EXPECT_EQ(Count("pro_messages"), 5);

    // A follow-up in the same conversation.
    auto follow = Intent("req-2", "more");
    // A new request id with an existing conversation id adds a second message to that conversation
    // and opens no new one.
    follow.ConversationID = first->submission.ConversationID;
    auto second = s_->chat.BeginChat(follow);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->submission.ConversationID, first->submission.ConversationID);
    auto msgs = *s_->chat.Messages(first->submission.ConversationID);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].RequestID, "req-2");
    EXPECT_EQ(msgs[1].DeliveryState, "queued");
}

TEST_F(StoreTest, TransitionsRequeueAndRecovery) {
    auto a = *s_->chat.BeginChat(Intent("a", "one"));
    // Guarded moves happen once and never on a stale attempt.
    EXPECT_TRUE(*s_->chat.TransitionChat("a", 1, "queued", "not_sent", "发送已停止，可重试原消息"));
    // The move names the state it starts from. The row is already not_sent, so a move from queued
    // changes nothing and answers false without an error.
    EXPECT_FALSE(*s_->chat.TransitionChat("a", 1, "queued", "running", ""));
    // Sending a not_sent request again puts the same message back in the queue: the attempt goes
    // from 1 to 2 and the old error is cleared. Here created is true although no message row was
    // added, so it must not be read as "a new message exists".
    auto requeued = s_->chat.BeginChat(Intent("a", "one"));
    ASSERT_TRUE(requeued);
    EXPECT_TRUE(requeued->created);
    EXPECT_EQ(requeued->submission.Attempt, 2);
    EXPECT_EQ(requeued->submission.State, "queued");
    EXPECT_EQ(requeued->submission.Error, "");
    EXPECT_EQ(Count("pro_messages"), 1);
    // The row is queued again, so the state alone would match; attempt 1 is refused because the
    // row is now on attempt 2. This keeps a late worker of the first attempt from moving the
    // second.
    EXPECT_FALSE(*s_->chat.TransitionChat("a", 1, "queued", "running", ""));
    EXPECT_TRUE(*s_->chat.TransitionChat("a", 2, "queued", "running", ""));
    // A request that is running, or later succeeded, is not queued again; the repeat only reports
    // the state it has.
    auto running = s_->chat.BeginChat(Intent("a", "one"));
    EXPECT_FALSE(running->created);
    EXPECT_EQ(running->submission.State, "running");
    EXPECT_TRUE(*s_->chat.TransitionChat("a", 2, "running", "succeeded", ""));
    EXPECT_FALSE(s_->chat.BeginChat(Intent("a", "one"))->created);

    // Recovery touches only queued and running rows.
    std::vector<std::pair<std::string, std::string>> rows = {
        {"q", "queued"}, {"r", "running"}, {"s", "succeeded"}, {"n", "not_sent"}, {"p", "pending_unknown"}, {"j", "rejected"}};
    for (const auto& [id, state] : rows) {
        ASSERT_TRUE(s_->chat.BeginChat(Intent(id, id)));
        if (state != "queued") {
            // succeeded and pending_unknown are reached through running, the other states straight
            // from queued. Row "s" goes queued, running, succeeded; row "r" goes queued to running
            // in one step, already carrying the text "kept". Row "q" is not moved at all.
            std::string mid = state == "succeeded" || state == "pending_unknown" ? "running" : "queued";
            if (mid == "running") {
                ASSERT_TRUE(*s_->chat.TransitionChat(id, 1, "queued", "running", ""));
            }
            if (state != mid) {
                ASSERT_TRUE(*s_->chat.TransitionChat(id, 1, mid, state, "kept"));
            }
        }
    }
    // Taken before recovery so that the unchanged UpdatedAt can show that a finished row was not
    // rewritten.
    auto before = *s_->chat.GetChatSubmission("me@example.com", "production", "s");
    ASSERT_TRUE(s_->chat.RecoverChatDeliveries());
    auto q = *s_->chat.GetChatSubmission("me@example.com", "production", "q");
    // A queued delivery had not started, so it becomes not_sent, and its error text says the
    // message can be retried.
    EXPECT_EQ(q.State, "not_sent");
    EXPECT_EQ(q.Error, "发送前应用已退出，可重试原消息");
    EXPECT_TRUE(q.UpdatedAt.After(q.CreatedAt));
    auto r = *s_->chat.GetChatSubmission("me@example.com", "production", "r");
    // A running delivery may have taken effect before the exit, so it becomes pending_unknown, and
    // its text asks for the request record to be checked first. That text replaces the earlier
    // "kept".
    EXPECT_EQ(r.State, "pending_unknown");
    EXPECT_EQ(r.Error, "执行期间应用已退出，请先核验请求记录");
    for (const char* id : {"s", "n", "p", "j"}) {
        auto kept = *s_->chat.GetChatSubmission("me@example.com", "production", id);
        EXPECT_NE(kept.State, "queued");
        EXPECT_EQ(kept.Error, "kept") << id;
    }
    EXPECT_EQ(s_->chat.GetChatSubmission("me@example.com", "production", "s")->UpdatedAt, before.UpdatedAt);
    // The principal is part of the lookup, so another principal gets the same answer as for a row
    // that does not exist.
    EXPECT_EQ(s_->chat.GetChatSubmission("other", "production", "s").error().message, "record not found");
    (void)a;
}

TEST_F(StoreTest, ConversationsMessagesAndDeletion) {
    // Appending needs an existing conversation; the count confirms that the refused message left
    // no row behind.
    EXPECT_EQ(s_->chat.AppendMessage(42, "assistant", "x", "").error().message, "record not found");
    EXPECT_EQ(Count("pro_messages"), 0);
    auto busy = *s_->chat.BeginChat(Intent("busy", "busy one"));
    auto idle = *s_->chat.BeginChat(Intent("idle", "idle one"));
    ASSERT_TRUE(*s_->chat.TransitionChat("busy", 1, "queued", "running", ""));
    ASSERT_TRUE(*s_->chat.TransitionChat("idle", 1, "queued", "not_sent", "x"));
    auto reply = s_->chat.AppendMessage(idle.submission.ConversationID, "tool", "{\"ok\":true}", "{\"name\":\"t\"}");
    ASSERT_TRUE(reply);
    auto msgs = *s_->chat.Messages(idle.submission.ConversationID);
    ASSERT_EQ(msgs.size(), 2u);
    // A message shows the delivery state and error of the submission behind it, here those set by
    // the TransitionChat call above. The appended tool message has no submission, so its state is
    // empty and its JSON leaves out requestId.
    EXPECT_EQ(msgs[0].DeliveryState, "not_sent");
    EXPECT_EQ(msgs[0].DeliveryError, "x");
    EXPECT_EQ(msgs[1].DeliveryState, "");
    EXPECT_FALSE(msgs[1].ToJson().contains("requestId"));
    EXPECT_EQ(msgs[1].ToJson()["toolJson"], "{\"name\":\"t\"}");
    EXPECT_TRUE(s_->chat.Messages(9999)->empty());

    // Newest activity first.
    ASSERT_TRUE(s_->chat.TouchConversation(busy.submission.ConversationID));
    // The reply made idle the most recently active conversation; touching busy moves it back to
    // the front.
    auto convs = *s_->chat.Conversations();
    ASSERT_EQ(convs.size(), 2u);
    EXPECT_EQ(convs[0].ID, busy.submission.ConversationID);

    // An empty selection and an id of 0 are refused as input errors, and the valid id listed
    // beside the 0 is not deleted.
    EXPECT_EQ(s_->chat.DeleteConversations({}).error().message, "no conversations selected");
    EXPECT_EQ(s_->chat.DeleteConversations({idle.submission.ConversationID, 0}).error().message, "invalid conversation id");
    // The running delivery blocks the whole call: idle could be deleted by itself, but both
    // conversations remain.
    auto refused = s_->chat.DeleteConversations({idle.submission.ConversationID, busy.submission.ConversationID});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("CONVERSATION_BUSY"), std::string::npos);
    EXPECT_EQ(Count("pro_conversations"), 2);
    // The unknown id 777 is passed over and does not fail the call. Idle goes together with its
    // two messages, which leaves only the message of busy.
    ASSERT_TRUE(s_->chat.DeleteConversations({idle.submission.ConversationID, 777}));
    EXPECT_EQ(Count("pro_conversations"), 1);
    EXPECT_EQ(Count("pro_messages"), 1);
    EXPECT_EQ(Count("pro_chat_submissions"), 2);  // deliveries outlive their conversation
    // The submission of idle is still there as not_sent and would normally be queued again, but
    // its conversation is gone, so the retry fails and no new conversation is opened.
    EXPECT_EQ(s_->chat.BeginChat(Intent("idle", "idle one")).error().message, "record not found");

    // Ids of deleted rows are never handed out again.
    ASSERT_TRUE(*s_->chat.TransitionChat("busy", 1, "running", "succeeded", ""));
    // Possible only now that the delivery has left running. It empties the conversation and
    // message tables, so ids derived from the remaining rows would start over; the checks below
    // require higher ones.
    ASSERT_TRUE(s_->chat.DeleteConversations({busy.submission.ConversationID}));
    auto next = *s_->chat.BeginChat(Intent("next", "next one"));
    EXPECT_GT(next.submission.ConversationID, busy.submission.ConversationID);
    EXPECT_GT(next.submission.MessageID, reply->ID);
}

// Builds a request with its identity fields filled in. State, HTTPStatus, Attempt and the result
// facts are left at their defaults for the tests to set.
AIRequest Fact(std::string ref, std::string kind = "model") {
    AIRequest a;
    a.Reference = std::move(ref);
    a.Kind = std::move(kind);
    a.Principal = "me@example.com";
    a.Environment = "production";
    a.Resource = "todo";
    a.Epoch = 3;
    a.SessionID = "kyv-1";
    a.ConversationID = 7;
    a.RequestID = "req";
    a.Origin = "https://api.example";
    a.Authorization = "managed";
    a.RequestHash = Sha256Hex("path|json|{}");
    return a;
}

TEST_F(StoreTest, RequestJournal) {
    auto first = s_->journal.BeginAI(Fact("pmr-1"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->created);
    // Fact leaves State empty, so "dispatched" was set by BeginAI.
    EXPECT_EQ(first->request.State, "dispatched");
    auto same = Fact("pmr-1");
    same.ConversationID = 99;  // not part of the identity
    auto again = s_->journal.BeginAI(same);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created);
    // The stored row is returned, with conversation 7 and not the 99 of the repeat.
    EXPECT_EQ(again->request.ConversationID, 7u);
    // The unary plus turns each lambda into a plain function pointer; without it the three would
    // have different types and the list could not be deduced. Each one changes a single field that
    // a repeat must keep.
    for (auto change : {+[](AIRequest& a) { a.SessionID = "kyv-2"; }, +[](AIRequest& a) { a.Epoch = 4; },
                        +[](AIRequest& a) { a.Origin = "https://x"; }}) {
        auto other = Fact("pmr-1");
        change(other);
        EXPECT_EQ(s_->journal.BeginAI(other).error().message, "AI reference belongs to different immutable intent");
    }
    // For another principal the answer is "record not found" and not the mismatch message, so the
    // reply does not tell it that the reference is in use.
    auto foreign = Fact("pmr-1");
    foreign.Principal = "you@example.com";
    EXPECT_EQ(s_->journal.BeginAI(foreign).error().message, "record not found");
    auto incomplete = Fact("pmr-2");
    incomplete.RequestHash.clear();
    EXPECT_EQ(s_->journal.BeginAI(incomplete).error().message, "incomplete AI fact identity");

    // Final states stay; the status, attempt and non-empty facts are written anyway.
    ASSERT_TRUE(s_->journal.BeginAI(Fact("tool-1", "tool")));
    auto done = Fact("tool-1", "tool");
    done.State = "succeeded";
    done.Result = R"({"id":1})";
    ASSERT_TRUE(s_->journal.FinishAI(done));
    // The late failure is accepted, and its status 500, attempt 2 and new result are written, but
    // the state stays succeeded. A caller cannot take a successful FinishAI as proof that its own
    // state was stored; it has to read the row.
    auto late = Fact("tool-1", "tool");
    late.State = "failed";
    late.HTTPStatus = 500;
    late.Attempt = 2;
    late.Result = R"({"id":2})";
    ASSERT_TRUE(s_->journal.FinishAI(late));
    auto row = *s_->journal.GetAIRequest("me@example.com", "tool-1");
    EXPECT_EQ(row.State, "succeeded");
    EXPECT_EQ(row.HTTPStatus, 500);
    EXPECT_EQ(row.Attempt, 2);
    EXPECT_EQ(row.Result, R"({"id":2})");
    // "released" is final as well: the later "failed" call succeeds without changing it.
    auto released = Fact("pmr-1");
    released.State = "released";
    ASSERT_TRUE(s_->journal.FinishAI(released));
    released.State = "failed";
    // Usage must be valid JSON when it is given. The bad text fails the call, and with the field
    // cleared the same request passes.
    released.Usage = "not json";
    EXPECT_EQ(s_->journal.FinishAI(released).error().message, "invalid usage fact");
    released.Usage.clear();
    ASSERT_TRUE(s_->journal.FinishAI(released));
    EXPECT_EQ(s_->journal.GetAIRequest("me@example.com", "pmr-1")->State, "released");
    EXPECT_EQ(s_->journal.FinishAI(Fact("missing")).error().message, "record not found");
    auto json = row.ToJson();
    // principal and origin are set in this row and still left out of the JSON; serverRequestId is
    // left out because it is empty.
    EXPECT_FALSE(json.contains("principal"));
    EXPECT_FALSE(json.contains("origin"));
    EXPECT_FALSE(json.contains("serverRequestId"));

    // Fills conversation 8 past the listing limit. Of 250 rows the newest 200 come back, newest
    // first, so the list runs from bulk-249 down to bulk-50.
    for (int i = 0; i < 250; ++i) {
        auto a = Fact("bulk-" + std::to_string(i));
        a.ConversationID = 8;
        ASSERT_TRUE(s_->journal.BeginAI(a));
    }
    auto newest = *s_->journal.AIRequests("me@example.com", 8);
    ASSERT_EQ(newest.size(), 200u);
    EXPECT_EQ(newest.front().Reference, "bulk-249");
    EXPECT_EQ(newest.back().Reference, "bulk-50");
    // Only pmr-1 and tool-1 were stored for conversation 7; the refused calls added no rows.
    EXPECT_EQ(s_->journal.AIRequests("me@example.com", 7)->size(), 2u);
    auto chat = *s_->journal.ChatAIRequests("me@example.com", "production", "req");
    // This listing runs the other way, oldest first: every stored row shares the request id "req",
    // and pmr-1 was begun before the others.
    EXPECT_EQ(chat.front().Reference, "pmr-1");
}

// Builds a brief without text, ready for BeginBrief. The intent is the same each time, so two
// briefs with one request id count as a repeat unless a test changes it.
BriefHistory Brief(std::string id, std::string request, std::string scope = "scope-a") {
    BriefHistory b;
    b.ID = std::move(id);
    b.Scope = std::move(scope);
    b.RequestID = std::move(request);
    b.Intent = BriefIntent("daily|2024-05-01");
    b.Kind = "morning";
    b.Day = "2024-05-01";
    b.PeriodEnd = "2024-05-01";
    b.Language = "zh";
    return b;
}

TEST_F(StoreTest, BriefHistory) {
    // The published SHA-256 test value for "abc", which pins BriefIntent to lowercase hex of the
    // plain hash.
    EXPECT_EQ(BriefIntent("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(s_->briefs.BeginBrief(Brief("b0", std::string(65, 'r'))).error().message, "BRIEF_INVALID");
    auto first = s_->briefs.BeginBrief(Brief("b1", "r1"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->created);
    // The request id decides what a repeat is: the new brief id is ignored and the stored b1
    // returned. A different intent under the same request id is a conflict, as shown next.
    auto repeat = s_->briefs.BeginBrief(Brief("b1-other-id", "r1"));
    ASSERT_TRUE(repeat);
    EXPECT_FALSE(repeat->created);
    EXPECT_EQ(repeat->brief.ID, "b1");
    auto conflict = Brief("b1", "r1");
    conflict.Intent = BriefIntent("other");
    EXPECT_EQ(s_->briefs.BeginBrief(conflict).error().message, "BRIEF_REQUEST_CONFLICT");

    auto result = Brief("b1", "r1");
    result.Text = "";
    EXPECT_EQ(s_->briefs.CompleteBrief(result).error().message, "BRIEF_INVALID_RESULT");
    result.Text = std::string(8001, 'x');
    EXPECT_EQ(s_->briefs.CompleteBrief(result).error().message, "BRIEF_INVALID_RESULT");
    // The limit is 8000 characters, not bytes: 7999 letters and one three-byte character pass and
    // are stored as 8002 bytes, while 8001 letters were refused.
    result.Text = std::string(7999, 'x') + "字";
    ASSERT_TRUE(s_->briefs.CompleteBrief(result));
    // Completing works only from pending, so a second result cannot overwrite the first.
    EXPECT_EQ(s_->briefs.CompleteBrief(result).error().message, "BRIEF_DELETED_OR_CHANGED");
    EXPECT_EQ(s_->briefs.GetBrief("scope-a", "b1")->Text.size(), 8002u);
    EXPECT_EQ(s_->briefs.GetBrief("scope-b", "b1").error().message, "record not found");
    ASSERT_TRUE(s_->briefs.FailBrief("scope-a", "b1"));  // not pending: passed over
    EXPECT_EQ(s_->briefs.GetBrief("scope-a", "b1")->State, "ready");

    // Excerpts and pages.
    auto spaced = Brief("b2", "r2");
    ASSERT_TRUE(s_->briefs.BeginBrief(spaced));
    // The excerpt trims both ends and turns each run of spaces or line breaks into one space,
    // giving "first second third".
    spaced.Text = "  first\nsecond   third ";
    ASSERT_TRUE(s_->briefs.CompleteBrief(spaced));
    auto long_one = Brief("b3", "r3");
    long_one.Kind = "evening";
    ASSERT_TRUE(s_->briefs.BeginBrief(long_one));
    // One character over the excerpt length, so the excerpt is 120 letters and an ellipsis.
    long_one.Text = std::string(121, 'y');
    ASSERT_TRUE(s_->briefs.CompleteBrief(long_one));
    Status st;
    // Both ends of the date range are inclusive: from and to are the same day and all three briefs
    // match.
    auto page = s_->briefs.ListBriefs("scope-a", {"", "2024-05-01", "2024-05-01", 1, 10}, &st);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(page.Total, 3);
    ASSERT_EQ(page.Items.size(), 3u);
    EXPECT_EQ(page.Items[0].ID, "b3");
    EXPECT_EQ(page.Items[0].Excerpt, std::string(120, 'y') + "…");
    EXPECT_EQ(page.Items[1].Excerpt, "first second third");
    auto evening = s_->briefs.ListBriefs("scope-a", {"evening", "", "", 1, 10}, &st);
    EXPECT_EQ(evening.Total, 1);
    // Page 5 of size 2 would start after eight rows. Running past the end is no error; the items
    // are empty and the total is still 3.
    auto past = s_->briefs.ListBriefs("scope-a", {"", "", "", 5, 2}, &st);
    EXPECT_TRUE(st);
    EXPECT_TRUE(past.Items.empty());
    EXPECT_EQ(past.Total, 3);
    auto latest = s_->briefs.LatestBrief("scope-a", "morning", "2024-05-01", "zh");
    // The result has two layers: the outer one tells whether the query worked, the inner one
    // whether a brief was found. No match, as for "weekly" below, is a success with nothing
    // inside.
    ASSERT_TRUE(latest && *latest);
    // b1 and b2 are both morning briefs of that day, and the newer one wins; b3 is an evening
    // brief.
    EXPECT_EQ((*latest)->ID, "b2");
    EXPECT_FALSE(*s_->briefs.LatestBrief("scope-a", "weekly", "2024-05-01", "zh"));

    // Deletion scrubs and keeps the identity, so a repeat answers "deleted".
    ASSERT_TRUE(s_->briefs.BeginBrief(Brief("other", "r9", "scope-b")));
    // A repeated id makes the whole list invalid. An id from another scope counts as not found and
    // also stops the call, so b2 can still be read afterwards.
    EXPECT_EQ(s_->briefs.DeleteBriefs("scope-a", {"b2", "b2"}).error().message, "BRIEF_INVALID");
    EXPECT_EQ(s_->briefs.DeleteBriefs("scope-a", {"b2", "other"}).error().message, "BRIEF_NOT_FOUND");
    EXPECT_TRUE(s_->briefs.GetBrief("scope-a", "b2"));
    ASSERT_TRUE(s_->briefs.DeleteBriefs("scope-a", {"b2"}));
    ASSERT_TRUE(s_->briefs.DeleteBriefs("scope-a", {"b2"}));  // already deleted: nothing changes
    EXPECT_EQ(s_->briefs.BeginBrief(Brief("b2", "r2")).error().message, "BRIEF_DELETED");
    EXPECT_EQ(s_->briefs.GetBrief("scope-a", "b2").error().message, "record not found");
    ASSERT_TRUE(s_->briefs.ClearBriefs("scope-a"));
    EXPECT_EQ(s_->briefs.ListBriefs("scope-a", {"", "", "", 1, 10}, &st).Total, 0);
    EXPECT_TRUE(s_->briefs.ClearBriefs("empty-scope"));
    // Read with plain SQL because GetBrief does not return deleted rows. The id and request id
    // survive, while the 8002 bytes of text are gone.
    auto row = *db_->Read<std::vector<std::string>>([](db::Tx& tx) -> Result<std::vector<std::string>> {
        std::vector<std::string> v;
        auto q = tx.QueryRow("SELECT id, request_id, text, payload_json, source_json, state FROM pro_brief_history WHERE id = 'b1'",
                             {}, [&](const db::Row& r) -> Status {
                                 for (int i = 0; i < 6; ++i) v.push_back(r.Text(i));
                                 return ok();
                             });
        if (!q) return fail(q.error());
        return v;
    });
    EXPECT_EQ(row, (std::vector<std::string>{"b1", "r1", "", "", "", "deleted"}));
    EXPECT_EQ(s_->briefs.GetBrief("scope-b", "other").error().message, "record not found");  // pending, not ready
}

TEST_F(StoreTest, BriefQueryRules) {
    struct Q {
        BriefHistoryQuery q;
        bool good;
    };
    // Each refused case breaks one rule: unknown kind, impossible date, range end before its
    // start, then page and page size just outside their bounds. The last case sits on the upper
    // bounds, page 1000000 and size 100, with a one-day range.
    for (const auto& c : std::vector<Q>{{{"daily", "", "", 1, 10}, false},
                                        {{"", "2024-02-30", "", 1, 10}, false},
                                        {{"", "2024-05-02", "2024-05-01", 1, 10}, false},
                                        {{"", "", "", 0, 10}, false},
                                        {{"", "", "", 1000001, 10}, false},
                                        {{"", "", "", 1, 0}, false},
                                        {{"", "", "", 1, 101}, false},
                                        {{"weekly", "2024-05-01", "2024-05-01", 1000000, 100}, true}}) {
        auto st = ValidateBriefQuery(c.q);
        EXPECT_EQ(static_cast<bool>(st), c.good) << c.q.Kind << c.q.From << c.q.Page;
        if (!st) {
            EXPECT_EQ(st.error().message, "BRIEF_INVALID");
        }
    }
    auto parsed = BriefHistoryQuery::FromJson(Json{{"kind", "weekly"}, {"page", 2}, {"pageSize", 5}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->PageSize, 5);
    // A page given as a string is refused, not converted to a number.
    EXPECT_FALSE(BriefHistoryQuery::FromJson(Json{{"page", "2"}}));
}

TEST_F(StoreTest, ExecutionEpochs) {
    // Each principal has a counter of its own that starts at 1.
    EXPECT_EQ(*s_->epochs.AllocateExecutionEpoch("a@x"), 1u);
    EXPECT_EQ(*s_->epochs.AllocateExecutionEpoch("a@x"), 2u);
    EXPECT_EQ(*s_->epochs.AllocateExecutionEpoch("a@x"), 3u);
    EXPECT_EQ(*s_->epochs.AllocateExecutionEpoch("b@x"), 1u);
    // The counter is an ordinary settings row under "pro.core.epoch." plus the principal, so the
    // test can plant values there. Text with trailing letters is refused as a whole and not read
    // as 12.
    ASSERT_TRUE(s_->settings.SetSetting("pro.core.epoch.c@x", "12abc"));
    EXPECT_EQ(s_->epochs.AllocateExecutionEpoch("c@x").error().message, "parse execution epoch \"12abc\": invalid syntax");
    // At the largest 64-bit value there is no next epoch. The call fails instead of wrapping to 0,
    // and the row keeps its value.
    ASSERT_TRUE(s_->settings.SetSetting("pro.core.epoch.c@x", "18446744073709551615"));
    EXPECT_EQ(s_->epochs.AllocateExecutionEpoch("c@x").error().message, "execution epoch exhausted");
    EXPECT_EQ(*s_->settings.GetSetting("pro.core.epoch.c@x"), "18446744073709551615");
    // One below the maximum still allows one allocation, which returns the maximum itself.
    ASSERT_TRUE(s_->settings.SetSetting("pro.core.epoch.c@x", "18446744073709551614"));
    EXPECT_EQ(*s_->epochs.AllocateExecutionEpoch("c@x"), UINT64_MAX);

    // Eight threads on separate stores of one file never get the same epoch.
    std::mutex mu;
    std::vector<uint64_t> got;
    std::vector<std::string> errors;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Each thread has its own Store but shares the database, so only the database can keep
            // the epochs apart.
            Store mine(db_);
            for (int i = 0; i < 25; ++i) {
                auto e = mine.epochs.AllocateExecutionEpoch("shared@x");
                // Taken after the allocation, so the allocations really compete; the lock covers
                // only the two vectors.
                std::lock_guard lk(mu);
                if (e) {
                    got.push_back(*e);
                } else {
                    errors.push_back(e.error().message);
                }
            }
        });
    // All threads must have finished before got and errors are read without the lock.
    for (auto& t : threads) t.join();
    // Losing the race is an allowed outcome, but this is the only error that may appear.
    for (const auto& e : errors) EXPECT_EQ(e, "execution epoch ownership conflict");
    std::set<uint64_t> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size());
    // 8 threads with 25 calls each make 200, every one counted as either an epoch or an error.
    EXPECT_EQ(got.size() + errors.size(), 200u);
    // The set is sorted, so its last element is the highest epoch handed out, and the stored
    // counter must equal it.
    EXPECT_EQ(*s_->settings.GetSetting("pro.core.epoch.shared@x"), std::to_string(*unique.rbegin()));
}

}  // namespace
}  // namespace kyv::todo::pro::store
