#include "todo/pro/store/store.h"

#include <charconv>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/error.h"
#include "common/unicode.h"
#include "todo/db/schema.h"
#include "todo/model/model.h"

namespace kyv::todo::pro::store {

namespace {

using db::Column;
using db::IndexKind;
using db::Row;
using db::Table;
using db::Tx;
using db::Values;

Column Text(std::string name, IndexKind idx = IndexKind::None) { return Column{std::move(name), "text", false, "", false, false, idx}; }
Column Sized(std::string name, int size, IndexKind idx = IndexKind::None) {
    return Column{std::move(name), fmt::format("varchar({})", size), false, "", false, false, idx};
}
Column Int(std::string name, IndexKind idx = IndexKind::None) { return Column{std::move(name), "integer", false, "", false, false, idx}; }
Column When(std::string name, IndexKind idx = IndexKind::None) { return Column{std::move(name), "datetime", false, "", false, false, idx}; }
Column AutoID() { return Column{"id", "integer", false, "", true, true, IndexKind::None}; }
Column TextKey(std::string name, std::string type = "text") { return Column{std::move(name), std::move(type), false, "", true, false, IndexKind::None}; }

const std::vector<Table>& Tables() {
    static const std::vector<Table> t = {
        {"pro_settings", {TextKey("key"), Text("value")}},
        {"pro_conversations", {AutoID(), Text("title"), When("created_at"), When("updated_at")}},
        {"pro_messages",
         {AutoID(), Int("conversation_id", IndexKind::Plain), Text("role"), Text("content"), Text("tool_json"),
          When("created_at")}},
        {"pro_ai_requests",
         {TextKey("reference"), Text("kind"), Text("principal", IndexKind::Plain), Text("environment"), Text("resource"),
          Int("epoch"), Text("session_id"), Int("conversation_id", IndexKind::Plain), Text("request_id"), Text("origin"),
          Text("authorization"), Text("server_request_id"), Text("request_hash"), Text("state"), Int("http_status"),
          Int("attempt"), Text("evidence"), Text("result"), Text("audit"), Text("usage"), When("updated_at"),
          When("created_at")}},
        {"pro_chat_submissions",
         {Int("attempt"), TextKey("request_id"), Text("principal"), Text("environment"), Int("conversation_id"),
          Int("message_id", IndexKind::Unique), Text("state"), Text("error"), When("created_at"), When("updated_at")}},
        {"pro_brief_history",
         {TextKey("id", "varchar(36)"), Sized("scope", 64, IndexKind::Plain), Sized("request_id", 64), Text("intent"),
          Text("state", IndexKind::Plain), Text("kind", IndexKind::Plain), Text("day", IndexKind::Plain),
          Text("period_end"), Text("language"), Text("text"), Text("as_of"), Text("payload_json"), Text("source_json"),
          When("generated_at"), When("created_at"), When("updated_at"), When("deleted_at", IndexKind::Plain)}},
    };
    return t;
}

uint64_t U64(const Row& r, int i) { return static_cast<uint64_t>(r.Int(i)); }

Status TimeInto(const Row& r, int i, Time& out) {
    auto t = r.TimeAt(i);
    KYV_TRY(t);
    out = *t;
    return ok();
}

// Title rule: the first 20 code points, and "…" when there were more.
std::string Title(std::string_view content) {
    std::string_view head = unicode::TruncateCodePoints(content, 20);
    std::string t(head);
    if (head.size() < content.size()) t += "…";
    return t;
}

void PutIf(Json& j, const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
}

constexpr const char* kConversationCols = "id, title, created_at, updated_at";
Result<Conversation> ReadConversation(const Row& r) {
    Conversation c;
    c.ID = U64(r, 0);
    c.Title = r.Text(1);
    KYV_TRY(TimeInto(r, 2, c.CreatedAt));
    KYV_TRY(TimeInto(r, 3, c.UpdatedAt));
    return c;
}

constexpr const char* kSubmissionCols =
    "attempt, request_id, principal, environment, conversation_id, message_id, state, error, created_at, updated_at";
Result<ChatSubmission> ReadSubmission(const Row& r) {
    ChatSubmission s;
    s.Attempt = r.Int(0);
    s.RequestID = r.Text(1);
    s.Principal = r.Text(2);
    s.Environment = r.Text(3);
    s.ConversationID = U64(r, 4);
    s.MessageID = U64(r, 5);
    s.State = r.Text(6);
    s.Error = r.Text(7);
    KYV_TRY(TimeInto(r, 8, s.CreatedAt));
    KYV_TRY(TimeInto(r, 9, s.UpdatedAt));
    return s;
}

constexpr const char* kAICols =
    "reference, kind, principal, environment, resource, epoch, session_id, conversation_id, request_id, origin, "
    "authorization, server_request_id, request_hash, state, http_status, attempt, evidence, result, audit, usage, "
    "updated_at, created_at";
Result<AIRequest> ReadAI(const Row& r) {
    AIRequest a;
    a.Reference = r.Text(0);
    a.Kind = r.Text(1);
    a.Principal = r.Text(2);
    a.Environment = r.Text(3);
    a.Resource = r.Text(4);
    a.Epoch = U64(r, 5);
    a.SessionID = r.Text(6);
    a.ConversationID = U64(r, 7);
    a.RequestID = r.Text(8);
    a.Origin = r.Text(9);
    a.Authorization = r.Text(10);
    a.ServerRequestID = r.Text(11);
    a.RequestHash = r.Text(12);
    a.State = r.Text(13);
    a.HTTPStatus = r.Int(14);
    a.Attempt = r.Int(15);
    a.Evidence = r.Text(16);
    a.Result = r.Text(17);
    a.Audit = r.Text(18);
    a.Usage = r.Text(19);
    KYV_TRY(TimeInto(r, 20, a.UpdatedAt));
    KYV_TRY(TimeInto(r, 21, a.CreatedAt));
    return a;
}

constexpr const char* kBriefCols =
    "id, scope, request_id, intent, state, kind, day, period_end, language, text, as_of, payload_json, source_json, "
    "generated_at, created_at, updated_at, deleted_at";
Result<BriefHistory> ReadBrief(const Row& r) {
    BriefHistory b;
    b.ID = r.Text(0);
    b.Scope = r.Text(1);
    b.RequestID = r.Text(2);
    b.Intent = r.Text(3);
    b.State = r.Text(4);
    b.Kind = r.Text(5);
    b.Day = r.Text(6);
    b.PeriodEnd = r.Text(7);
    b.Language = r.Text(8);
    b.Text = r.Text(9);
    b.AsOf = r.Text(10);
    b.PayloadJSON = r.Text(11);
    b.SourceJSON = r.Text(12);
    KYV_TRY(TimeInto(r, 13, b.GeneratedAt));
    KYV_TRY(TimeInto(r, 14, b.CreatedAt));
    KYV_TRY(TimeInto(r, 15, b.UpdatedAt));
    auto del = r.OptTime(16);
    KYV_TRY(del);
    b.DeletedAt = *del;
    return b;
}

// Runs a query collecting each row through `read`.
template <class T, class F>
Result<std::vector<T>> Collect(Tx& tx, std::string_view sql, const Values& args, F read) {
    std::vector<T> out;
    auto st = tx.Query(sql, args, [&](const Row& r) -> Status {
        auto v = read(r);
        KYV_TRY(v);
        out.push_back(std::move(*v));
        return ok();
    });
    KYV_TRY(st);
    return out;
}

template <class T, class F>
Result<T> One(Tx& tx, std::string_view sql, const Values& args, F read) {
    std::optional<T> out;
    auto st = tx.QueryRow(sql, args, [&](const Row& r) -> Status {
        auto v = read(r);
        KYV_TRY(v);
        out.emplace(std::move(*v));
        return ok();
    });
    KYV_TRY(st);
    return std::move(*out);
}

bool ValidJson(std::string_view s) { return static_cast<bool>(json::Parse(s)); }

}  // namespace

// ---- records as JSON ----

Json Conversation::ToJson() const {
    return Json{{"id", ID}, {"title", Title}, {"createdAt", CreatedAt.RFC3339Nano()}, {"updatedAt", UpdatedAt.RFC3339Nano()}};
}

Json Message::ToJson() const {
    Json j = Json::object();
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
    Json j{{"attempt", Attempt},          {"requestId", RequestID}, {"conversationId", ConversationID},
           {"messageId", MessageID},      {"state", State}};
    PutIf(j, "error", Error);
    j["createdAt"] = CreatedAt.RFC3339Nano();
    j["updatedAt"] = UpdatedAt.RFC3339Nano();
    return j;
}

Json AIRequest::ToJson() const {
    Json j{{"reference", Reference}, {"kind", Kind},       {"environment", Environment},       {"resource", Resource},
           {"epoch", Epoch},         {"sessionId", SessionID}, {"conversationId", ConversationID}, {"requestId", RequestID},
           {"authorization", Authorization}};
    PutIf(j, "serverRequestId", ServerRequestID);
    j["state"] = State;
    if (HTTPStatus != 0) j["httpStatus"] = HTTPStatus;
    if (Attempt != 0) j["attempt"] = Attempt;
    PutIf(j, "evidence", Evidence);
    PutIf(j, "result", Result);
    PutIf(j, "audit", Audit);
    PutIf(j, "usage", Usage);
    j["updatedAt"] = UpdatedAt.RFC3339Nano();
    j["createdAt"] = CreatedAt.RFC3339Nano();
    return j;
}

Json BriefHistory::ToJson() const {
    return Json{{"id", ID},           {"kind", Kind},       {"day", Day},
                {"periodEnd", PeriodEnd}, {"language", Language}, {"text", Text},
                {"asOf", AsOf},       {"payloadJson", PayloadJSON}, {"sourceJson", SourceJSON},
                {"generatedAt", GeneratedAt.RFC3339Nano()}};
}

Json BriefHistorySummary::ToJson() const {
    return Json{{"id", ID},         {"kind", Kind},         {"day", Day},        {"periodEnd", PeriodEnd},
                {"language", Language}, {"generatedAt", GeneratedAt.RFC3339Nano()}, {"excerpt", Excerpt}};
}

Json BriefHistoryPage::ToJson() const {
    Json items = Json::array();
    for (const auto& i : Items) items.push_back(i.ToJson());
    return Json{{"items", std::move(items)}, {"total", Total}, {"page", Page}, {"pageSize", PageSize}};
}

Result<BriefHistoryQuery> BriefHistoryQuery::FromJson(const Json& j) {
    if (!j.is_object()) return fail("BRIEF_INVALID");
    BriefHistoryQuery q;
    for (auto [key, field] : {std::pair{"kind", &q.Kind}, std::pair{"from", &q.From}, std::pair{"to", &q.To}}) {
        const Json* v = json::Member(j, key);
        if (!v || v->is_null()) continue;
        if (!v->is_string()) return fail("BRIEF_INVALID");
        *field = v->get<std::string>();
    }
    for (auto [key, field] : {std::pair{"page", &q.Page}, std::pair{"pageSize", &q.PageSize}}) {
        const Json* v = json::Member(j, key);
        if (!v || v->is_null()) continue;
        if (!v->is_number_integer()) return fail("BRIEF_INVALID");
        *field = v->get<int64_t>();
    }
    return q;
}

std::string BriefIntent(std::string_view text) { return Sha256Hex(text); }

Status ValidateBriefQuery(const BriefHistoryQuery& q) {
    auto bad = [] { return fail("BRIEF_INVALID"); };
    if (!q.Kind.empty() && q.Kind != "morning" && q.Kind != "evening" && q.Kind != "weekly") return bad();
    for (const auto* d : {&q.From, &q.To})
        if (!d->empty() && !model::ValidatePlannedDate(*d)) return bad();
    if (!q.From.empty() && !q.To.empty() && q.From > q.To) return bad();
    if (q.Page < 1 || q.Page > 1000000 || q.PageSize < 1 || q.PageSize > 100) return bad();
    return ok();
}

// ---- the store ----

Store::Store(std::shared_ptr<db::DB> db, Clock* clock) : db_(std::move(db)), clock_(clock) {}

Status Store::Ready() const {
    if (!db_) return fail(std::string(kNotInitialized));
    return ok();
}

Time Store::Now() { return clock_->Now().UTC(); }

Status Store::AutoMigrate() {
    if (auto st = Ready(); !st) return st;
    return db_->WriteTx([](Tx& tx) -> Status {
        for (const auto& t : Tables())
            if (auto st = db::Migrate(tx, t); !st) return st;
        auto r = tx.Exec("CREATE UNIQUE INDEX IF NOT EXISTS brief_request ON pro_brief_history(scope, request_id)");
        KYV_TRY(r);
        return ok();
    });
}

Result<std::string> Store::GetSetting(std::string_view key) {
    KYV_TRY(Ready());
    return db_->Read<std::string>([&](Tx& tx) -> Result<std::string> {
        std::string v;
        auto st = tx.QueryRow("SELECT value FROM pro_settings WHERE key = ?", {key}, [&](const Row& r) -> Status {
            v = r.Text(0);
            return ok();
        });
        if (!st && !db::IsNotFound(st.error())) return fail(st.error());
        return v;
    });
}

Status Store::SetSetting(std::string_view key, std::string_view value) {
    if (auto st = Ready(); !st) return st;
    return db_->WriteTx([&](Tx& tx) -> Status {
        auto r = tx.Exec("INSERT INTO pro_settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                         {key, value});
        KYV_TRY(r);
        return ok();
    });
}

Result<bool> Store::ReplaceSetting(std::string_view key, std::string_view expected, std::string_view value) {
    KYV_TRY(Ready());
    return db_->Write<bool>([&](Tx& tx) -> Result<bool> {
        auto n = tx.Exec("UPDATE pro_settings SET value = ? WHERE key = ? AND value = ?", {value, key, expected});
        KYV_TRY(n);
        return *n == 1;
    });
}

Result<std::map<std::string, std::string>> Store::Settings() {
    KYV_TRY(Ready());
    return db_->Read<std::map<std::string, std::string>>([](Tx& tx) -> Result<std::map<std::string, std::string>> {
        std::map<std::string, std::string> out;
        auto st = tx.Query("SELECT key, value FROM pro_settings", {}, [&](const Row& r) -> Status {
            out[r.Text(0)] = r.Text(1);
            return ok();
        });
        KYV_TRY(st);
        return out;
    });
}

namespace {

Result<Conversation> InsertConversation(Tx& tx, std::string_view title, const Time& now) {
    auto id = tx.Exec("INSERT INTO pro_conversations(title, created_at, updated_at) VALUES(?, ?, ?)", {title, now, now});
    KYV_TRY(id);
    return One<Conversation>(tx, fmt::format("SELECT {} FROM pro_conversations WHERE id = last_insert_rowid()", kConversationCols),
                             {}, ReadConversation);
}

Result<Conversation> FindConversation(Tx& tx, uint64_t id) {
    return One<Conversation>(tx, fmt::format("SELECT {} FROM pro_conversations WHERE id = ?", kConversationCols), {id},
                             ReadConversation);
}

Result<Message> InsertMessage(Tx& tx, uint64_t conv, std::string_view role, std::string_view content,
                              std::string_view tool_json, const Time& now) {
    auto n = tx.Exec("INSERT INTO pro_messages(conversation_id, role, content, tool_json, created_at) VALUES(?, ?, ?, ?, ?)",
                     {conv, role, content, tool_json, now});
    KYV_TRY(n);
    Message m;
    auto st = tx.QueryRow("SELECT last_insert_rowid()", {}, [&](const Row& r) -> Status {
        m.ID = U64(r, 0);
        return ok();
    });
    KYV_TRY(st);
    m.ConversationID = conv;
    m.Role = std::string(role);
    m.Content = std::string(content);
    m.ToolJSON = std::string(tool_json);
    m.CreatedAt = now;
    return m;
}

}  // namespace

Result<Conversation> Store::CreateConversation(std::string_view title) {
    KYV_TRY(Ready());
    Time now = Now();
    return db_->Write<Conversation>([&](Tx& tx) { return InsertConversation(tx, title, now); });
}

Result<std::vector<Conversation>> Store::Conversations() {
    KYV_TRY(Ready());
    return db_->Read<std::vector<Conversation>>([](Tx& tx) {
        return Collect<Conversation>(
            tx, fmt::format("SELECT {} FROM pro_conversations ORDER BY updated_at DESC, id DESC", kConversationCols), {},
            ReadConversation);
    });
}

Result<bool> Store::ConversationExists(uint64_t id) {
    KYV_TRY(Ready());
    return db_->Read<bool>([&](Tx& tx) -> Result<bool> {
        bool found = false;
        auto st = tx.Query("SELECT 1 FROM pro_conversations WHERE id = ?", {id}, [&](const Row&) -> Status {
            found = true;
            return ok();
        });
        KYV_TRY(st);
        return found;
    });
}

Status Store::TouchConversation(uint64_t id) {
    if (auto st = Ready(); !st) return st;
    Time now = Now();
    return db_->WriteTx([&](Tx& tx) -> Status {
        auto n = tx.Exec("UPDATE pro_conversations SET updated_at = ? WHERE id = ?", {now, id});
        KYV_TRY(n);
        return ok();
    });
}

Result<Message> Store::AppendMessage(uint64_t conversation_id, std::string_view role, std::string_view content,
                                     std::string_view tool_json) {
    KYV_TRY(Ready());
    Time now = Now();
    return db_->Write<Message>([&](Tx& tx) -> Result<Message> {
        KYV_TRY(FindConversation(tx, conversation_id));
        return InsertMessage(tx, conversation_id, role, content, tool_json, now);
    });
}

Result<std::vector<Message>> Store::Messages(uint64_t conversation_id) {
    KYV_TRY(Ready());
    return db_->Read<std::vector<Message>>([&](Tx& tx) {
        return Collect<Message>(
            tx,
            "SELECT m.id, m.conversation_id, m.role, m.content, m.tool_json, m.created_at, s.request_id, s.state, s.error "
            "FROM pro_messages m LEFT JOIN pro_chat_submissions s ON s.message_id = m.id "
            "WHERE m.conversation_id = ? ORDER BY m.id ASC",
            {conversation_id}, [](const Row& r) -> Result<Message> {
                Message m;
                m.ID = U64(r, 0);
                m.ConversationID = U64(r, 1);
                m.Role = r.Text(2);
                m.Content = r.Text(3);
                m.ToolJSON = r.Text(4);
                KYV_TRY(TimeInto(r, 5, m.CreatedAt));
                m.RequestID = r.Text(6);
                m.DeliveryState = r.Text(7);
                m.DeliveryError = r.Text(8);
                return m;
            });
    });
}

Status Store::DeleteConversations(const std::vector<uint64_t>& ids) {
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
        if (busy > 0) return fail(std::string(kConversationBusy));
        if (auto n = tx.Exec(fmt::format("DELETE FROM pro_messages WHERE conversation_id IN ({})", marks), args); !n)
            return fail(n.error());
        if (auto n = tx.Exec(fmt::format("DELETE FROM pro_conversations WHERE id IN ({})", marks), args); !n)
            return fail(n.error());
        return ok();
    });
}

Result<Store::Begun> Store::BeginChat(const ChatIntent& in) {
    KYV_TRY(Ready());
    if (in.RequestID.empty() || in.Principal.empty() || in.Environment.empty() || in.Content.empty())
        return fail("incomplete chat identity");
    Time now = Now();
    return db_->Write<Begun>([&](Tx& tx) -> Result<Begun> {
        auto existing = One<ChatSubmission>(
            tx, fmt::format("SELECT {} FROM pro_chat_submissions WHERE request_id = ?", kSubmissionCols), {in.RequestID},
            ReadSubmission);
        if (!existing && !db::IsNotFound(existing.error())) return fail(existing.error());
        if (!existing) {
            uint64_t conv = in.ConversationID;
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
            if (auto t = tx.Exec("UPDATE pro_conversations SET updated_at = ? WHERE id = ?", {now, conv}); !t)
                return fail(t.error());
            return Begun{std::move(s), true};
        }
        ChatSubmission s = std::move(*existing);
        KYV_TRY(FindConversation(tx, s.ConversationID));
        std::string content;
        auto st = tx.QueryRow("SELECT content FROM pro_messages WHERE id = ?", {s.MessageID}, [&](const Row& r) -> Status {
            content = r.Text(0);
            return ok();
        });
        KYV_TRY(st);
        if (s.Principal != in.Principal || s.Environment != in.Environment || content != in.Content ||
            (in.ConversationID != 0 && in.ConversationID != s.ConversationID))
            return fail("chat request identity mismatch");
        if (s.State == kNotSent || s.State == kRejected) {
            auto n = tx.Exec(
                "UPDATE pro_chat_submissions SET state = ?, error = '', attempt = attempt + 1, updated_at = ? "
                "WHERE request_id = ? AND state = ? AND attempt = ?",
                {kQueued, now, s.RequestID, s.State, s.Attempt});
            KYV_TRY(n);
            bool changed = *n == 1;
            s.State = std::string(kQueued);
            s.Error.clear();
            if (changed) {
                ++s.Attempt;
                s.UpdatedAt = now;
            }
            return Begun{std::move(s), changed};
        }
        return Begun{std::move(s), false};
    });
}

Result<ChatSubmission> Store::GetChatSubmission(std::string_view principal, std::string_view environment,
                                                std::string_view request_id) {
    KYV_TRY(Ready());
    return db_->Read<ChatSubmission>([&](Tx& tx) {
        return One<ChatSubmission>(
            tx,
            fmt::format("SELECT {} FROM pro_chat_submissions WHERE request_id = ? AND principal = ? AND environment = ?",
                        kSubmissionCols),
            {request_id, principal, environment}, ReadSubmission);
    });
}

Result<bool> Store::TransitionChat(std::string_view request_id, int64_t attempt, std::string_view from,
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

Status Store::RecoverChatDeliveries() {
    if (auto st = Ready(); !st) return st;
    Time now = Now();
    return db_->WriteTx([&](Tx& tx) -> Status {
        for (auto [from, to, text] : {std::tuple{kQueued, kNotSent, kRecoveredQueued},
                                      std::tuple{kRunning, kPendingUnknown, kRecoveredRunning}}) {
            auto n = tx.Exec("UPDATE pro_chat_submissions SET state = ?, error = ?, updated_at = ? WHERE state = ?",
                             {to, text, now, from});
            KYV_TRY(n);
        }
        return ok();
    });
}

// ---- request journal ----

Result<Store::BegunAI> Store::BeginAI(AIRequest req) {
    KYV_TRY(Ready());
    if (req.Reference.empty() || req.Principal.empty() || req.RequestHash.empty())
        return fail("incomplete AI fact identity");
    req.State = "dispatched";
    req.CreatedAt = req.UpdatedAt = Now();
    return db_->Write<BegunAI>([&](Tx& tx) -> Result<BegunAI> {
        auto n = tx.Exec(
            fmt::format("INSERT INTO pro_ai_requests({}) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                        "ON CONFLICT DO NOTHING",
                        kAICols),
            {req.Reference, req.Kind, req.Principal, req.Environment, req.Resource, req.Epoch, req.SessionID,
             req.ConversationID, req.RequestID, req.Origin, req.Authorization, req.ServerRequestID, req.RequestHash,
             req.State, req.HTTPStatus, req.Attempt, req.Evidence, req.Result, req.Audit, req.Usage, req.UpdatedAt,
             req.CreatedAt});
        KYV_TRY(n);
        if (*n == 1) return BegunAI{req, true};
        auto stored = One<AIRequest>(
            tx, fmt::format("SELECT {} FROM pro_ai_requests WHERE principal = ? AND reference = ?", kAICols),
            {req.Principal, req.Reference}, ReadAI);
        KYV_TRY(stored);
        const AIRequest& s = *stored;
        if (s.RequestHash == req.RequestHash && s.Kind == req.Kind && s.Environment == req.Environment &&
            s.Resource == req.Resource && s.Authorization == req.Authorization && s.Origin == req.Origin &&
            s.SessionID == req.SessionID && s.Epoch == req.Epoch)
            return BegunAI{std::move(*stored), false};
        return fail("AI reference belongs to different immutable intent");
    });
}

Result<AIRequest> Store::GetAIRequest(std::string_view principal, std::string_view reference) {
    KYV_TRY(Ready());
    return db_->Read<AIRequest>([&](Tx& tx) {
        return One<AIRequest>(tx, fmt::format("SELECT {} FROM pro_ai_requests WHERE principal = ? AND reference = ?", kAICols),
                              {principal, reference}, ReadAI);
    });
}

Result<std::vector<AIRequest>> Store::ChatAIRequests(std::string_view principal, std::string_view environment,
                                                     std::string_view request_id) {
    KYV_TRY(Ready());
    return db_->Read<std::vector<AIRequest>>([&](Tx& tx) {
        return Collect<AIRequest>(
            tx,
            fmt::format("SELECT {} FROM pro_ai_requests WHERE principal = ? AND environment = ? AND request_id = ? "
                        "ORDER BY created_at ASC, rowid ASC",
                        kAICols),
            {principal, environment, request_id}, ReadAI);
    });
}

Result<std::vector<AIRequest>> Store::AIRequests(std::string_view principal, uint64_t conversation_id) {
    KYV_TRY(Ready());
    return db_->Read<std::vector<AIRequest>>([&](Tx& tx) {
        std::string sql = fmt::format("SELECT {} FROM pro_ai_requests WHERE principal = ?", kAICols);
        Values args{principal};
        if (conversation_id != 0) {
            sql += " AND conversation_id = ?";
            args.emplace_back(conversation_id);
        }
        sql += " ORDER BY created_at DESC, rowid DESC LIMIT 200";
        return Collect<AIRequest>(tx, sql, args, ReadAI);
    });
}

Status Store::FinishAI(const AIRequest& req) {
    if (auto st = Ready(); !st) return st;
    if (!req.Usage.empty() && !ValidJson(req.Usage)) return fail("invalid usage fact");
    if (!req.Result.empty() && !ValidJson(req.Result)) return fail("invalid fact result");
    if (!req.Audit.empty() && !ValidJson(req.Audit)) return fail("invalid fact audit");
    Time now = Now();
    return db_->WriteTx([&](Tx& tx) -> Status {
        std::string sql =
            "UPDATE pro_ai_requests SET state = CASE WHEN kind = 'model' AND state IN ('settled','released') THEN state "
            "WHEN kind = 'tool' AND state = 'succeeded' THEN state ELSE ? END, http_status = ?, attempt = ?, updated_at = ?";
        Values args{req.State, req.HTTPStatus, req.Attempt, now};
        for (auto [col, v] : {std::pair{"usage", &req.Usage}, std::pair{"result", &req.Result}, std::pair{"audit", &req.Audit}}) {
            if (v->empty()) continue;
            sql += fmt::format(", {} = ?", col);
            args.emplace_back(*v);
        }
        sql += " WHERE principal = ? AND reference = ?";
        args.emplace_back(req.Principal);
        args.emplace_back(req.Reference);
        auto n = tx.Exec(sql, args);
        KYV_TRY(n);
        if (*n != 1) return fail(db::NotFound());
        return ok();
    });
}

// ---- brief history ----

Result<Store::BegunBrief> Store::BeginBrief(BriefHistory b) {
    KYV_TRY(Ready());
    if (b.Scope.empty() || b.ID.empty() || b.Intent.empty() || b.RequestID.empty() || b.RequestID.size() > 64)
        return fail("BRIEF_INVALID");
    b.State = "pending";
    b.CreatedAt = b.UpdatedAt = Now();
    b.DeletedAt.reset();
    return db_->Write<BegunBrief>([&](Tx& tx) -> Result<BegunBrief> {
        auto n = tx.Exec(fmt::format("INSERT INTO pro_brief_history({}) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                                     "ON CONFLICT DO NOTHING",
                                     kBriefCols),
                         {b.ID, b.Scope, b.RequestID, b.Intent, b.State, b.Kind, b.Day, b.PeriodEnd, b.Language, b.Text,
                          b.AsOf, b.PayloadJSON, b.SourceJSON, b.GeneratedAt, b.CreatedAt, b.UpdatedAt, nullptr});
        KYV_TRY(n);
        if (*n == 1) return BegunBrief{b, true};
        auto stored = One<BriefHistory>(
            tx, fmt::format("SELECT {} FROM pro_brief_history WHERE scope = ? AND request_id = ?", kBriefCols),
            {b.Scope, b.RequestID}, ReadBrief);
        KYV_TRY(stored);
        if (stored->Intent != b.Intent) return fail("BRIEF_REQUEST_CONFLICT");
        if (stored->DeletedAt) return fail("BRIEF_DELETED");
        return BegunBrief{std::move(*stored), false};
    });
}

Status Store::CompleteBrief(const BriefHistory& b) {
    if (auto st = Ready(); !st) return st;
    std::size_t chars = unicode::CountCodePoints(b.Text);
    if (chars < 1 || chars > 8000 || b.PayloadJSON.size() > 131072 || b.SourceJSON.size() > 262144)
        return fail("BRIEF_INVALID_RESULT");
    Time now = Now();
    return db_->WriteTx([&](Tx& tx) -> Status {
        auto n = tx.Exec(
            "UPDATE pro_brief_history SET state = 'ready', text = ?, as_of = ?, payload_json = ?, source_json = ?, "
            "generated_at = ?, updated_at = ? WHERE scope = ? AND id = ? AND state = 'pending' AND deleted_at IS NULL",
            {b.Text, b.AsOf, b.PayloadJSON, b.SourceJSON, now, now, b.Scope, b.ID});
        KYV_TRY(n);
        if (*n != 1) return fail("BRIEF_DELETED_OR_CHANGED");
        return ok();
    });
}

Status Store::FailBrief(std::string_view scope, std::string_view id) {
    if (auto st = Ready(); !st) return st;
    Time now = Now();
    return db_->WriteTx([&](Tx& tx) -> Status {
        auto n = tx.Exec(
            "UPDATE pro_brief_history SET state = 'unconfirmed', updated_at = ? "
            "WHERE scope = ? AND id = ? AND state = 'pending' AND deleted_at IS NULL",
            {now, scope, id});
        KYV_TRY(n);
        return ok();
    });
}

Result<BriefHistory> Store::GetBrief(std::string_view scope, std::string_view id) {
    KYV_TRY(Ready());
    return db_->Read<BriefHistory>([&](Tx& tx) {
        return One<BriefHistory>(
            tx,
            fmt::format("SELECT {} FROM pro_brief_history WHERE scope = ? AND id = ? AND state = 'ready' AND deleted_at IS NULL",
                        kBriefCols),
            {scope, id}, ReadBrief);
    });
}

Result<std::optional<BriefHistory>> Store::LatestBrief(std::string_view scope, std::string_view kind, std::string_view day,
                                                       std::string_view language) {
    KYV_TRY(Ready());
    return db_->Read<std::optional<BriefHistory>>([&](Tx& tx) -> Result<std::optional<BriefHistory>> {
        auto rows = Collect<BriefHistory>(
            tx,
            fmt::format("SELECT {} FROM pro_brief_history WHERE scope = ? AND kind = ? AND day = ? AND language = ? "
                        "AND state = 'ready' AND deleted_at IS NULL ORDER BY generated_at DESC, id DESC LIMIT 1",
                        kBriefCols),
            {scope, kind, day, language}, ReadBrief);
        KYV_TRY(rows);
        if (rows->empty()) return std::optional<BriefHistory>();
        return std::optional<BriefHistory>(std::move(rows->front()));
    });
}

namespace {

// White space runs become one space, none at the ends; cut to 120 characters with "…".
std::string Excerpt(std::string_view text) {
    std::string out;
    bool space = false;
    for (std::size_t i = 0; i < text.size();) {
        auto d = unicode::DecodeAt(text, i);
        if (unicode::IsSpace(d.cp)) {
            space = !out.empty();
        } else {
            if (space) out.push_back(' ');
            space = false;
            out.append(text.substr(i, d.width));
        }
        i += d.width;
    }
    std::string_view head = unicode::TruncateCodePoints(out, 120);
    if (head.size() < out.size()) return std::string(head) + "…";
    return out;
}

}  // namespace

BriefHistoryPage Store::ListBriefs(std::string_view scope, const BriefHistoryQuery& q, Status* status) {
    BriefHistoryPage page;
    page.Page = q.Page;
    page.PageSize = q.PageSize;
    auto done = [&](Status st) {
        if (status) *status = std::move(st);
        return page;
    };
    if (auto st = Ready(); !st) return done(st);
    if (auto st = ValidateBriefQuery(q); !st) return done(st);
    std::string where = "scope = ? AND state = 'ready' AND deleted_at IS NULL";
    Values args{scope};
    if (!q.Kind.empty()) {
        where += " AND kind = ?";
        args.emplace_back(q.Kind);
    }
    if (!q.From.empty()) {
        where += " AND day >= ?";
        args.emplace_back(q.From);
    }
    if (!q.To.empty()) {
        where += " AND day <= ?";
        args.emplace_back(q.To);
    }
    // The count and the page from one snapshot.
    auto st = db_->ReadTx([&](Tx& tx) -> Status {
        auto count = tx.QueryRow(fmt::format("SELECT COUNT(*) FROM pro_brief_history WHERE {}", where), args,
                                 [&](const Row& r) -> Status {
                                     page.Total = r.Int(0);
                                     return ok();
                                 });
        if (!count) return count;
        Values page_args = args;
        page_args.emplace_back(q.PageSize);
        page_args.emplace_back((q.Page - 1) * q.PageSize);
        return tx.Query(fmt::format("SELECT id, kind, day, period_end, language, generated_at, text FROM pro_brief_history "
                                    "WHERE {} ORDER BY generated_at DESC, id DESC LIMIT ? OFFSET ?",
                                    where),
                        page_args, [&](const Row& r) -> Status {
                            BriefHistorySummary s;
                            s.ID = r.Text(0);
                            s.Kind = r.Text(1);
                            s.Day = r.Text(2);
                            s.PeriodEnd = r.Text(3);
                            s.Language = r.Text(4);
                            if (auto t = TimeInto(r, 5, s.GeneratedAt); !t) return t;
                            s.Excerpt = Excerpt(r.Text(6));
                            page.Items.push_back(std::move(s));
                            return ok();
                        });
    });
    if (!st) {
        page.Items.clear();
        page.Total = 0;
    }
    return done(st);
}

Status eraseBriefs(db::Tx& tx, std::string_view scope, const std::vector<std::string>* ids, const Time& now) {
    std::string sql =
        "UPDATE pro_brief_history SET deleted_at = ?, text = '', payload_json = '', source_json = '', state = 'deleted', "
        "updated_at = ? WHERE scope = ? AND deleted_at IS NULL";
    Values args{now, now, scope};
    if (ids) {
        std::string marks;
        for (const auto& id : *ids) {
            marks += marks.empty() ? "?" : ", ?";
            args.emplace_back(id);
        }
        sql += fmt::format(" AND id IN ({})", marks);
    }
    auto n = tx.Exec(sql, args);
    KYV_TRY(n);
    return ok();
}

Status Store::DeleteBriefs(std::string_view scope, const std::vector<std::string>& ids) {
    if (auto st = Ready(); !st) return st;
    if (ids.empty() || ids.size() > 100) return fail("BRIEF_INVALID");
    std::set<std::string> seen;
    for (const auto& id : ids)
        if (id.empty() || !seen.insert(id).second) return fail("BRIEF_INVALID");
    Time now = Now();
    return db_->WriteTx([&](Tx& tx) -> Status {
        std::string marks;
        Values args{scope};
        for (const auto& id : ids) {
            marks += marks.empty() ? "?" : ", ?";
            args.emplace_back(id);
        }
        int64_t found = 0;
        auto st = tx.QueryRow(fmt::format("SELECT COUNT(*) FROM pro_brief_history WHERE scope = ? AND id IN ({})", marks), args,
                              [&](const Row& r) -> Status {
                                  found = r.Int(0);
                                  return ok();
                              });
        if (!st) return st;
        if (found < static_cast<int64_t>(ids.size())) return fail("BRIEF_NOT_FOUND");
        return eraseBriefs(tx, scope, &ids, now);
    });
}

Status Store::ClearBriefs(std::string_view scope) {
    if (auto st = Ready(); !st) return st;
    Time now = Now();
    return db_->WriteTx([&](Tx& tx) { return eraseBriefs(tx, scope, nullptr, now); });
}

// ---- execution epochs ----

Result<uint64_t> Store::AllocateExecutionEpoch(std::string_view principal) {
    KYV_TRY(Ready());
    std::string key = std::string(kEpochPrefix) + std::string(principal);
    return db_->Write<uint64_t>([&](Tx& tx) -> Result<uint64_t> {
        if (auto n = tx.Exec("INSERT INTO pro_settings(key, value) VALUES(?, '0') ON CONFLICT DO NOTHING", {key}); !n)
            return fail(n.error());
        std::string value;
        auto st = tx.QueryRow("SELECT value FROM pro_settings WHERE key = ?", {key}, [&](const Row& r) -> Status {
            value = r.Text(0);
            return ok();
        });
        KYV_TRY(st);
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec == std::errc::result_out_of_range)
            return fail(fmt::format("parse execution epoch \"{}\": value out of range", value));
        if (ec != std::errc() || end != value.data() + value.size() || value.empty())
            return fail(fmt::format("parse execution epoch \"{}\": invalid syntax", value));
        if (v == UINT64_MAX) return fail("execution epoch exhausted");
        uint64_t next = v + 1;
        auto n = tx.Exec("UPDATE pro_settings SET value = ? WHERE key = ? AND value = ?", {std::to_string(next), key, value});
        KYV_TRY(n);
        if (*n != 1) return fail("execution epoch ownership conflict");
        return next;
    });
}

}  // namespace kyv::todo::pro::store
