/*
 * Stores conversations, their messages and one submission record per chat request, which tracks
 * the delivery of a user message. BeginChat writes the message and its queued submission together,
 * TransitionChat moves the submission from state to state, and RecoverChatDeliveries settles those
 * left open. A request id identifies a submission for good, and its attempt number tells one try
 * from the next, so an outdated worker cannot change a newer try. Checks and the writes that
 * depend on them share one transaction.
 */
#include "todo/pro/store/chat.h"

#include <tuple>

#include <fmt/format.h>

#include "common/unicode.h"
#include "todo/db/scan.h"
#include "todo/db/schema.h"

namespace kyv::todo::pro::store {

namespace {

using db::IndexKind;
using detail::PutIf;
using db::Row;
using db::Tx;
using db::Values;

// Title rule: the first 20 code points, and "…" when there were more.
std::string Title(std::string_view content) {
    std::string_view head = unicode::TruncateCodePoints(content, 20);
    std::string t(head);
    if (head.size() < content.size()) t += "…";
    return t;
}

// The order must match the Scan call in ReadConversation, which reads by position.
constexpr const char* kConversationCols = "id, title, created_at, updated_at";
Result<Conversation> ReadConversation(const Row& r) {
    Conversation c;
    KYV_TRY(db::Scan(r, c.ID, c.Title, c.CreatedAt, c.UpdatedAt));
    return c;
}

// Also the column list of the INSERT in BeginChat, so a new column needs a change here, in
// ReadSubmission, and in the placeholders and values there.
constexpr const char* kSubmissionCols =
    "attempt, request_id, principal, environment, conversation_id, message_id, state, error, created_at, updated_at";
Result<ChatSubmission> ReadSubmission(const Row& r) {
    ChatSubmission s;
    KYV_TRY(db::Scan(r, s.Attempt, s.RequestID, s.Principal, s.Environment, s.ConversationID, s.MessageID, s.State,
                     s.Error, s.CreatedAt, s.UpdatedAt));
    return s;
}

}  // namespace

Json Conversation::ToJson() const {
    return Json{{"id", ID}, {"title", Title}, {"createdAt", CreatedAt.RFC3339Nano()}, {"updatedAt", UpdatedAt.RFC3339Nano()}};
}

Json Message::ToJson() const {
    Json j = Json::object();
    // These three come from the submission joined in by Messages. They are left out when empty, so
    // a message without a submission has no delivery members at all.
    PutIf(j, "requestId", RequestID);
    PutIf(j, "deliveryState", DeliveryState);
    PutIf(j, "deliveryError", DeliveryError);
    j["id"] = ID;
    j["conversationId"] = ConversationID;
    j["role"] = Role;
    j["content"] = Content;
    j["toolJson"] = ToolJSON;
    j["createdAt"] = CreatedAt.RFC3339Nano();
    return j;
}

Json ChatSubmission::ToJson() const {
    // Principal and environment are not part of the JSON; they serve only to match a request to
    // its owner.
    Json j{{"attempt", Attempt},          {"requestId", RequestID}, {"conversationId", ConversationID},
           {"messageId", MessageID},      {"state", State}};
    PutIf(j, "error", Error);
    j["createdAt"] = CreatedAt.RFC3339Nano();
    j["updatedAt"] = UpdatedAt.RFC3339Nano();
    return j;
}

Status Chat::Migrate(Tx& tx) {
    using namespace detail;
    // The unique index on message_id allows one submission per message, so the join in Messages
    // cannot return a message twice.
    for (const db::Table& t : std::initializer_list<db::Table>{
             {"pro_conversations", {AutoID(), Text("title"), When("created_at"), When("updated_at")}},
             {"pro_messages",
              {AutoID(), Int("conversation_id", IndexKind::Plain), Text("role"), Text("content"), Text("tool_json"),
               When("created_at")}},
             {"pro_chat_submissions",
              {Int("attempt"), TextKey("request_id"), Text("principal"), Text("environment"), Int("conversation_id"),
               Int("message_id", IndexKind::Unique), Text("state"), Text("error"), When("created_at"), When("updated_at")}}})
        KYV_TRY(db::Migrate(tx, t));
    return ok();
}

namespace {

Result<Conversation> InsertConversation(Tx& tx, std::string_view title, const Time& now) {
    auto id = tx.Exec("INSERT INTO pro_conversations(title, created_at, updated_at) VALUES(?, ?, ?)", {title, now, now});
    KYV_TRY(id);
    // last_insert_rowid() belongs to the connection and changes with each insert, so this must
    // follow the INSERT directly, within the same transaction.
    return db::First<Conversation>(tx, fmt::format("SELECT {} FROM pro_conversations WHERE id = last_insert_rowid()", kConversationCols),
                             {}, ReadConversation);
}

// Fails when there is no such row, so other methods also call it just to check that a conversation
// exists.
Result<Conversation> FindConversation(Tx& tx, uint64_t id) {
    return db::First<Conversation>(tx, fmt::format("SELECT {} FROM pro_conversations WHERE id = ?", kConversationCols), {id},
                             ReadConversation);
}

Result<Message> InsertMessage(Tx& tx, uint64_t conv, std::string_view role, std::string_view content,
                              std::string_view tool_json, const Time& now) {
    auto n = tx.Exec("INSERT INTO pro_messages(conversation_id, role, content, tool_json, created_at) VALUES(?, ?, ?, ?, ?)",
                     {conv, role, content, tool_json, now});
    KYV_TRY(n);
    Message m;
    // Only the id has to be read back; the remaining fields are copied from the arguments that
    // were just inserted. The request and delivery fields stay empty, even for a message that
    // BeginChat is about to give a submission.
    auto st = tx.QueryRow("SELECT last_insert_rowid()", {}, [&](const Row& r) { return db::Scan(r, m.ID); });
    KYV_TRY(st);
    m.ConversationID = conv;
    m.Role = std::string(role);
    m.Content = std::string(content);
    m.ToolJSON = std::string(tool_json);
    m.CreatedAt = now;
    return m;
}

}  // namespace

Result<Conversation> Chat::CreateConversation(std::string_view title) {
    KYV_TRY(Ready());
    Time now = Now();
    // The title is stored as given; the cut to 20 characters applies only to conversations that
    // BeginChat opens.
    return db_->Write<Conversation>([&](Tx& tx) { return InsertConversation(tx, title, now); });
}

Result<std::vector<Conversation>> Chat::Conversations() {
    KYV_TRY(Ready());
    return db_->Read<std::vector<Conversation>>([](Tx& tx) {
        return db::Collect<Conversation>(
            tx, fmt::format("SELECT {} FROM pro_conversations ORDER BY updated_at DESC, id DESC", kConversationCols), {},
            ReadConversation);
    });
}

Status Chat::TouchConversation(uint64_t id) {
    if (auto st = Ready(); !st) return st;
    Time now = Now();
    return db_->WriteTx([&](Tx& tx) -> Status {
        // An unknown id changes no row and is still reported as ok.
        auto n = tx.Exec("UPDATE pro_conversations SET updated_at = ? WHERE id = ?", {now, id});
        KYV_TRY(n);
        return ok();
    });
}

Result<Message> Chat::AppendMessage(uint64_t conversation_id, std::string_view role, std::string_view content,
                                     std::string_view tool_json) {
    KYV_TRY(Ready());
    Time now = Now();
    return db_->Write<Message>([&](Tx& tx) -> Result<Message> {
        // The check shares the transaction with the insert, so the conversation cannot be deleted
        // in between and leave a message without a parent. The conversation's updated_at is not
        // changed here; that takes a call to TouchConversation.
        KYV_TRY(FindConversation(tx, conversation_id));
        return InsertMessage(tx, conversation_id, role, content, tool_json, now);
    });
}

Result<std::vector<Message>> Chat::Messages(uint64_t conversation_id) {
    KYV_TRY(Ready());
    return db_->Read<std::vector<Message>>([&](Tx& tx) {
        // The LEFT JOIN keeps messages that have no submission, such as those added by
        // AppendMessage. Ordering by id gives the order of insertion, even when times are equal.
        return db::Collect<Message>(
            tx,
            "SELECT m.id, m.conversation_id, m.role, m.content, m.tool_json, m.created_at, s.request_id, s.state, s.error "
            "FROM pro_messages m LEFT JOIN pro_chat_submissions s ON s.message_id = m.id "
            "WHERE m.conversation_id = ? ORDER BY m.id ASC",
            {conversation_id}, [](const Row& r) -> Result<Message> {
                Message m;
                KYV_TRY(db::Scan(r, m.ID, m.ConversationID, m.Role, m.Content, m.ToolJSON, m.CreatedAt, m.RequestID,
                                 m.DeliveryState, m.DeliveryError));
                return m;
            });
    });
}

// Deletes all the given conversations or none. Ids without a row are passed over silently, while
// an empty list or a zero id is refused before the database is touched.
Status Chat::DeleteConversations(const std::vector<uint64_t>& ids) {
    if (auto st = Ready(); !st) return st;
    if (ids.empty()) return fail("no conversations selected");
    for (uint64_t id : ids)
        if (id == 0) return fail("invalid conversation id");
    std::string marks;
    Values args;
    for (uint64_t id : ids) {
        marks += marks.empty() ? "?" : ", ?";
        args.emplace_back(id);
    }
    return db_->WriteTx([&](Tx& tx) -> Status {
        int64_t busy = 0;
        // The two states go after the ids because their placeholders come last in the query. The
        // deletes below use args without them.
        Values busy_args = args;
        busy_args.emplace_back(kQueued);
        busy_args.emplace_back(kRunning);
        auto st = tx.QueryRow(
            fmt::format("SELECT COUNT(*) FROM pro_chat_submissions WHERE conversation_id IN ({}) AND state IN (?, ?)", marks),
            busy_args, [&](const Row& r) -> Status {
                busy = r.Int(0);
                return ok();
            });
        if (!st) return st;
        // One queued or running submission blocks the whole call. As this is checked in the
        // deleting transaction, no chat can be queued between the check and the deletes.
        if (busy > 0) return fail(Coded(std::string(kConversationBusy)));
        // Submissions are not deleted with the messages. Their request ids stay taken, and
        // BeginChat then fails for them because the conversation is gone, instead of starting the
        // chat anew.
        if (auto n = tx.Exec(fmt::format("DELETE FROM pro_messages WHERE conversation_id IN ({})", marks), args); !n)
            return fail(n.error());
        if (auto n = tx.Exec(fmt::format("DELETE FROM pro_conversations WHERE id IN ({})", marks), args); !n)
            return fail(n.error());
        return ok();
    });
}

// Safe to repeat: a new request id stores a message and a queued submission, a known one returns
// the stored submission. The flag in the result is true only when this call queued an attempt, so
// only then is there something to send.
Result<Chat::Begun> Chat::BeginChat(const ChatIntent& in) {
    KYV_TRY(Ready());
    if (in.RequestID.empty() || in.Principal.empty() || in.Environment.empty() || in.Content.empty())
        return fail("incomplete chat identity");
    Time now = Now();
    return db_->Write<Begun>([&](Tx& tx) -> Result<Begun> {
        auto existing = db::First<ChatSubmission>(
            tx, fmt::format("SELECT {} FROM pro_chat_submissions WHERE request_id = ?", kSubmissionCols), {in.RequestID},
            ReadSubmission);
        // Not finding the request is the normal start of a new chat; any other error must stop
        // here, or a failed read would be taken for a new request.
        if (!existing && !db::IsNotFound(existing.error())) return fail(existing.error());
        if (!existing) {
            uint64_t conv = in.ConversationID;
            // Zero asks for a new conversation, titled from the message; any other id must exist
            // already.
            if (conv != 0) {
                KYV_TRY(FindConversation(tx, conv));
            } else {
                auto c = InsertConversation(tx, Title(in.Content), now);
                KYV_TRY(c);
                conv = c->ID;
            }
            auto msg = InsertMessage(tx, conv, "user", in.Content, "", now);
            KYV_TRY(msg);
            ChatSubmission s;
            // Attempts count from 1 and rise by one each time the request is queued again.
            s.Attempt = 1;
            s.RequestID = in.RequestID;
            s.Principal = in.Principal;
            s.Environment = in.Environment;
            s.ConversationID = conv;
            s.MessageID = msg->ID;
            s.State = std::string(kQueued);
            s.CreatedAt = s.UpdatedAt = now;
            auto n = tx.Exec(fmt::format("INSERT INTO pro_chat_submissions({}) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                         kSubmissionCols),
                             {s.Attempt, s.RequestID, s.Principal, s.Environment, s.ConversationID, s.MessageID, s.State,
                              s.Error, s.CreatedAt, s.UpdatedAt});
            KYV_TRY(n);
            // Moves the conversation to the top of the list. It is in the same transaction, so a
            // failure here also undoes the message and the submission.
            if (auto t = tx.Exec("UPDATE pro_conversations SET updated_at = ? WHERE id = ?", {now, conv}); !t)
                return fail(t.error());
            return Begun{std::move(s), true};
        }
        ChatSubmission s = std::move(*existing);
        KYV_TRY(FindConversation(tx, s.ConversationID));
        std::string content;
        // The submission holds no copy of the text, so the content to compare with is read from
        // the message it points to.
        auto st = tx.QueryRow("SELECT content FROM pro_messages WHERE id = ?", {s.MessageID}, [&](const Row& r) -> Status {
            content = r.Text(0);
            return ok();
        });
        KYV_TRY(st);
        // A request id may be repeated only with the same owner, environment and text. A zero
        // conversation id is accepted, because a caller whose first answer was lost does not know
        // which conversation was created for it.
        if (s.Principal != in.Principal || s.Environment != in.Environment || content != in.Content ||
            (in.ConversationID != 0 && in.ConversationID != s.ConversationID))
            return fail("chat request identity mismatch");
        // Only these two states are queued again. The message is not inserted a second time; the
        // existing submission just gets its next attempt.
        if (s.State == kNotSent || s.State == kRejected) {
            // The old state and attempt in the condition let one caller win. Going from attempt 1
            // to 2 also shuts out late reports of the first try, since TransitionChat with attempt
            // 1 no longer matches.
            auto n = tx.Exec(
                "UPDATE pro_chat_submissions SET state = ?, error = '', attempt = attempt + 1, updated_at = ? "
                "WHERE request_id = ? AND state = ? AND attempt = ?",
                {kQueued, now, s.RequestID, s.State, s.Attempt});
            KYV_TRY(n);
            bool changed = *n == 1;
            s.State = std::string(kQueued);
            s.Error.clear();
            // The returned record is adjusted by hand to equal the updated row, as it is not read
            // again.
            if (changed) {
                ++s.Attempt;
                s.UpdatedAt = now;
            }
            return Begun{std::move(s), changed};
        }
        // In any other state the submission is returned as it stands, so a repeated call does not
        // send a message twice.
        return Begun{std::move(s), false};
    });
}

Result<ChatSubmission> Chat::GetChatSubmission(std::string_view principal, std::string_view environment,
                                                std::string_view request_id) {
    KYV_TRY(Ready());
    return db_->Read<ChatSubmission>([&](Tx& tx) {
        // Principal and environment are part of the condition, so a request that belongs to
        // another owner looks the same as one that does not exist.
        return db::First<ChatSubmission>(
            tx,
            fmt::format("SELECT {} FROM pro_chat_submissions WHERE request_id = ? AND principal = ? AND environment = ?",
                        kSubmissionCols),
            {request_id, principal, environment}, ReadSubmission);
    });
}

// Changes the state only if the submission is still at the given attempt and in the from state.
// False means that another step came first, which is not an error, and the caller should not act
// as if it owned the attempt. Which moves make sense is up to the caller, as none are ruled out
// here.
Result<bool> Chat::TransitionChat(std::string_view request_id, int64_t attempt, std::string_view from,
                                   std::string_view to, std::string_view error_text) {
    KYV_TRY(Ready());
    Time now = Now();
    return db_->Write<bool>([&](Tx& tx) -> Result<bool> {
        auto n = tx.Exec(
            "UPDATE pro_chat_submissions SET state = ?, error = ?, updated_at = ? WHERE request_id = ? AND attempt = ? AND state = ?",
            {to, error_text, now, request_id, attempt, from});
        KYV_TRY(n);
        return *n == 1;
    });
}

// Covers the submissions of all owners, without regard to whether one is still being worked on. It
// therefore has to run before any delivery starts, or it would take live ones for abandoned.
Status Chat::RecoverChatDeliveries() {
    if (auto st = Ready(); !st) return st;
    Time now = Now();
    return db_->WriteTx([&](Tx& tx) -> Status {
        // A queued submission goes to a state that BeginChat will queue again. A running one may
        // already have reached the other side, so it goes to a state that BeginChat leaves alone.
        // The attempt number does not change, and both updates are kept or undone together.
        for (auto [from, to, text] : {std::tuple{kQueued, kNotSent, kRecoveredQueued},
                                      std::tuple{kRunning, kPendingUnknown, kRecoveredRunning}}) {
            auto n = tx.Exec("UPDATE pro_chat_submissions SET state = ?, error = ?, updated_at = ? WHERE state = ?",
                             {to, text, now, from});
            KYV_TRY(n);
        }
        return ok();
    });
}

}  // namespace kyv::todo::pro::store
