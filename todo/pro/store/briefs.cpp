/*
 * Keeps briefs as rows that move from pending to ready or unconfirmed, and from any of these to
 * deleted. BeginBrief claims a request id within a scope, then CompleteBrief or FailBrief settles
 * the row, and the reading methods return only ready rows. The state and deleted_at conditions in
 * the SQL enforce this order, so a late or repeated call cannot overwrite a settled row. Deleting
 * scrubs a row but leaves it in place, which lets BeginBrief recognise a request whose brief is
 * gone.
 */
#include "todo/pro/store/briefs.h"

#include <set>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/unicode.h"
#include "todo/db/scan.h"
#include "todo/db/schema.h"
#include "todo/model/model.h"

namespace kyv::todo::pro::store {

namespace {

using db::IndexKind;
using db::Row;
using db::Tx;
using db::Values;

// One list serves both the SELECTs and the INSERT. Its 17 names must stay in step with the Scan
// arguments in ReadBrief and with the placeholders and values in BeginBrief, because all of them
// match by position.
constexpr const char* kBriefCols =
    "id, scope, request_id, intent, state, kind, day, period_end, language, text, as_of, payload_json, source_json, "
    "generated_at, created_at, updated_at, deleted_at";
Result<BriefHistory> ReadBrief(const Row& r) {
    BriefHistory b;
    KYV_TRY(db::Scan(r, b.ID, b.Scope, b.RequestID, b.Intent, b.State, b.Kind, b.Day, b.PeriodEnd, b.Language, b.Text,
                     b.AsOf, b.PayloadJSON, b.SourceJSON, b.GeneratedAt, b.CreatedAt, b.UpdatedAt, b.DeletedAt));
    return b;
}

}  // namespace

Json BriefHistory::ToJson() const {
    // Scope, request id, intent, state and the row's other times stay out of the JSON.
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
    if (!j.is_object()) return fail(Coded("BRIEF_INVALID"));
    // Replaces whatever the reader would report for a bad member with the one code callers get for
    // every malformed query.
    constexpr json::FieldReader fields{[](const Json&, std::string_view, std::string_view) { return Coded("BRIEF_INVALID"); }};
    // Page and PageSize start at 0, which ValidateBriefQuery refuses, so a query that never sets
    // them does not pass as a valid first page.
    BriefHistoryQuery q;
    KYV_TRY(fields.Member(j, "kind", q.Kind));
    KYV_TRY(fields.Member(j, "from", q.From));
    KYV_TRY(fields.Member(j, "to", q.To));
    KYV_TRY(fields.Member(j, "page", q.Page));
    KYV_TRY(fields.Member(j, "pageSize", q.PageSize));
    return q;
}

std::string BriefIntent(std::string_view text) { return Sha256Hex(text); }

Status ValidateBriefQuery(const BriefHistoryQuery& q) {
    auto bad = [] { return fail(Coded("BRIEF_INVALID")); };
    if (!q.Kind.empty() && q.Kind != "morning" && q.Kind != "evening" && q.Kind != "weekly") return bad();
    // An empty date means no bound on that side, so only dates that were given are checked.
    for (const auto* d : {&q.From, &q.To})
        if (!d->empty() && !model::ValidatePlannedDate(*d)) return bad();
    // Compares the dates as text, as the day conditions in ListBriefs do. Equal dates pass and
    // select a single day.
    if (!q.From.empty() && !q.To.empty() && q.From > q.To) return bad();
    // Pages count from 1. The upper limits also keep the offset in ListBriefs small: at most
    // 999999 * 100 = 99999900 rows.
    if (q.Page < 1 || q.Page > 1000000 || q.PageSize < 1 || q.PageSize > 100) return bad();
    return ok();
}

Status Briefs::Migrate(Tx& tx) {
    using namespace detail;
    KYV_TRY(db::Migrate(
        tx, {"pro_brief_history",
             {TextKey("id", "varchar(36)"), Sized("scope", 64, IndexKind::Plain), Sized("request_id", 64), Text("intent"),
              Text("state", IndexKind::Plain), Text("kind", IndexKind::Plain), Text("day", IndexKind::Plain),
              Text("period_end"), Text("language"), Text("text"), Text("as_of"), Text("payload_json"),
              Text("source_json"), When("generated_at"), When("created_at"), When("updated_at"),
              When("deleted_at", IndexKind::Plain)}}));
    // BeginBrief depends on this index: its insert does nothing when the pair already exists,
    // which is how a repeated request is noticed. Two scopes may use the same request id.
    auto r = tx.Exec("CREATE UNIQUE INDEX IF NOT EXISTS brief_request ON pro_brief_history(scope, request_id)");
    KYV_TRY(r);
    return ok();
}

// Safe to repeat with the same request: the first call inserts a pending row and returns created =
// true, later ones return the stored row with created = false. Only the caller that gets true has
// a new brief to generate; the others should look at the state of the returned row.
Result<Briefs::BegunBrief> Briefs::BeginBrief(BriefHistory b) {
    KYV_TRY(Ready());
    // The request id is limited to 64 bytes, the declared size of its column, because SQLite does
    // not enforce varchar lengths by itself.
    if (b.Scope.empty() || b.ID.empty() || b.Intent.empty() || b.RequestID.empty() || b.RequestID.size() > 64)
        return fail(Coded("BRIEF_INVALID"));
    // State and row times are set here whatever the caller filled in, so a new row starts out
    // pending and not deleted.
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
        // One affected row means the insert took place; zero means a uniqueness rule stopped it
        // and the earlier row has to be read.
        if (*n == 1) return BegunBrief{b, true};
        auto stored = db::First<BriefHistory>(
            tx, fmt::format("SELECT {} FROM pro_brief_history WHERE scope = ? AND request_id = ?", kBriefCols),
            {b.Scope, b.RequestID}, ReadBrief);
        KYV_TRY(stored);
        // Checked before the deletion, so a request id reused for another intent is reported as a
        // conflict even if its brief has been erased. The comparison works on erased rows because
        // eraseBriefs leaves the intent alone.
        if (stored->Intent != b.Intent) return fail(Coded("BRIEF_REQUEST_CONFLICT"));
        // A deleted brief is not brought back by repeating its request; a new one needs a new
        // request id.
        if (stored->DeletedAt) return fail(Coded("BRIEF_DELETED"));
        return BegunBrief{std::move(*stored), false};
    });
}

// Uses only the scope, id, text, as-of value, payload and source of the argument; the generation
// time is taken from the clock here, not from the record.
Status Briefs::CompleteBrief(const BriefHistory& b) {
    if (auto st = Ready(); !st) return st;
    // The text is limited by code points, 1 to 8000, while payload and source are limited by
    // bytes, 128 KiB and 256 KiB. A text of 8000 two-byte letters therefore passes with 16000
    // bytes.
    std::size_t chars = unicode::CountCodePoints(b.Text);
    if (chars < 1 || chars > 8000 || b.PayloadJSON.size() > 131072 || b.SourceJSON.size() > 262144)
        return fail(Coded("BRIEF_INVALID_RESULT"));
    Time now = Now();
    return db_->WriteTx([&](Tx& tx) -> Status {
        // The conditions make this a compare-and-set: a brief that was erased, marked unconfirmed
        // or completed in the meantime matches no row, and the result is dropped with an error
        // instead of overwriting it.
        auto n = tx.Exec(
            "UPDATE pro_brief_history SET state = 'ready', text = ?, as_of = ?, payload_json = ?, source_json = ?, "
            "generated_at = ?, updated_at = ? WHERE scope = ? AND id = ? AND state = 'pending' AND deleted_at IS NULL",
            {b.Text, b.AsOf, b.PayloadJSON, b.SourceJSON, now, now, b.Scope, b.ID});
        KYV_TRY(n);
        if (*n != 1) return fail(Coded("BRIEF_DELETED_OR_CHANGED"));
        return ok();
    });
}

Status Briefs::FailBrief(std::string_view scope, std::string_view id) {
    if (auto st = Ready(); !st) return st;
    Time now = Now();
    return db_->WriteTx([&](Tx& tx) -> Status {
        // Matching no row is not an error here, so a failure reported after the brief was
        // completed or erased changes nothing and still returns ok. An unconfirmed row can no
        // longer be completed, since CompleteBrief asks for a pending one.
        auto n = tx.Exec(
            "UPDATE pro_brief_history SET state = 'unconfirmed', updated_at = ? "
            "WHERE scope = ? AND id = ? AND state = 'pending' AND deleted_at IS NULL",
            {now, scope, id});
        KYV_TRY(n);
        return ok();
    });
}

Result<BriefHistory> Briefs::GetBrief(std::string_view scope, std::string_view id) {
    KYV_TRY(Ready());
    return db_->Read<BriefHistory>([&](Tx& tx) {
        // Pending, unconfirmed and deleted briefs give the same result as an unknown id.
        return db::First<BriefHistory>(
            tx,
            fmt::format("SELECT {} FROM pro_brief_history WHERE scope = ? AND id = ? AND state = 'ready' AND deleted_at IS NULL",
                        kBriefCols),
            {scope, id}, ReadBrief);
    });
}

Result<std::optional<BriefHistory>> Briefs::LatestBrief(std::string_view scope, std::string_view kind, std::string_view day,
                                                       std::string_view language) {
    KYV_TRY(Ready());
    return db_->Read<std::optional<BriefHistory>>([&](Tx& tx) -> Result<std::optional<BriefHistory>> {
        // Collect is used although at most one row comes back, because an absent brief is a normal
        // answer here: it gives an empty optional, not an error. The id settles the order when two
        // briefs have the same generation time.
        auto rows = db::Collect<BriefHistory>(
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
            // Only remembers that a space is due; it is written before the next visible character.
            // Leading space is ignored because out is still empty, and trailing space is never
            // written: "  Buy \n milk " becomes "Buy milk".
            space = !out.empty();
        } else {
            if (space) out.push_back(' ');
            space = false;
            out.append(text.substr(i, d.width));
        }
        i += d.width;
    }
    // Cutting comes after the collapsing, so the 120 characters are counted on the cleaned text.
    // The cut head is a prefix of out, so a smaller byte size shows that something was removed.
    std::string_view head = unicode::TruncateCodePoints(out, 120);
    if (head.size() < out.size()) return std::string(head) + "…";
    return out;
}

}  // namespace

BriefHistoryPage Briefs::ListBriefs(std::string_view scope, const BriefHistoryQuery& q, Status* status) {
    BriefHistoryPage page;
    page.Page = q.Page;
    page.PageSize = q.PageSize;
    // Each exit goes through here: it hands the status to a caller that passed a pointer and
    // returns the page as filled so far.
    auto done = [&](Status st) {
        if (status) *status = std::move(st);
        return page;
    };
    if (auto st = Ready(); !st) return done(st);
    if (auto st = ValidateBriefQuery(q); !st) return done(st);
    std::string where = "scope = ? AND state = 'ready' AND deleted_at IS NULL";
    // Values are bound by position, so each condition added below must append its value in the
    // same step. With a kind and a start day the order is scope, kind, day.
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
        // Counts with the same conditions as the page query but without its limit, so a page past
        // the end has no items yet still reports the full total.
        auto count = tx.QueryRow(fmt::format("SELECT COUNT(*) FROM pro_brief_history WHERE {}", where), args,
                                 [&](const Row& r) -> Status {
                                     page.Total = r.Int(0);
                                     return ok();
                                 });
        if (!count) return count;
        Values page_args = args;
        page_args.emplace_back(q.PageSize);
        // Page 3 with 20 per page skips (3 - 1) * 20 = 40 rows. Limit and offset are appended last
        // because their placeholders end the statement.
        page_args.emplace_back((q.Page - 1) * q.PageSize);
        return tx.Query(fmt::format("SELECT id, kind, day, period_end, language, generated_at, text FROM pro_brief_history "
                                    "WHERE {} ORDER BY generated_at DESC, id DESC LIMIT ? OFFSET ?",
                                    where),
                        page_args, [&](const Row& r) -> Status {
                            BriefHistorySummary s;
                            std::string text;
                            // Same order as the SELECT above, which is not that of kBriefCols. The
                            // full text stays in a local and only its excerpt goes on the page.
                            KYV_TRY(db::Scan(r, s.ID, s.Kind, s.Day, s.PeriodEnd, s.Language, s.GeneratedAt, text));
                            s.Excerpt = Excerpt(text);
                            page.Items.push_back(std::move(s));
                            return ok();
                        });
    });
    // The query may fail after the count or some rows were stored, so partial results are removed
    // before the page is returned.
    if (!st) {
        page.Items.clear();
        page.Total = 0;
    }
    return done(st);
}

// A null ids pointer means the whole scope. Pending briefs are erased too, after which
// CompleteBrief fails for them. Scope, request id and intent remain for BeginBrief to compare.
Status eraseBriefs(db::Tx& tx, std::string_view scope, const std::vector<std::string>* ids, const Time& now) {
    // Skipping rows that are already deleted preserves the time of their first deletion.
    std::string sql =
        "UPDATE pro_brief_history SET deleted_at = ?, text = '', payload_json = '', source_json = '', state = 'deleted', "
        "updated_at = ? WHERE scope = ? AND deleted_at IS NULL";
    Values args{now, now, scope};
    if (ids) {
        std::string marks;
        for (const auto& id : *ids) {
            // Builds one placeholder per id, so three ids give "?, ?, ?"; the ids themselves are
            // bound as values and never become part of the SQL.
            marks += marks.empty() ? "?" : ", ?";
            args.emplace_back(id);
        }
        sql += fmt::format(" AND id IN ({})", marks);
    }
    auto n = tx.Exec(sql, args);
    KYV_TRY(n);
    return ok();
}

// All or nothing: one unknown id leaves the other briefs untouched.
Status Briefs::DeleteBriefs(std::string_view scope, const std::vector<std::string>& ids) {
    if (auto st = Ready(); !st) return st;
    if (ids.empty() || ids.size() > 100) return fail(Coded("BRIEF_INVALID"));
    // Duplicates must be refused because the number of rows found is compared with the number of
    // ids: the same id twice would find one row, be short of two and look like a missing brief.
    std::set<std::string> seen;
    for (const auto& id : ids)
        if (id.empty() || !seen.insert(id).second) return fail(Coded("BRIEF_INVALID"));
    Time now = Now();
    return db_->WriteTx([&](Tx& tx) -> Status {
        std::string marks;
        Values args{scope};
        for (const auto& id : ids) {
            marks += marks.empty() ? "?" : ", ?";
            args.emplace_back(id);
        }
        int64_t found = 0;
        // Counts deleted rows as well, so deleting the same briefs again succeeds without change.
        // It runs in the transaction of the update, so both see the same rows.
        auto st = tx.QueryRow(fmt::format("SELECT COUNT(*) FROM pro_brief_history WHERE scope = ? AND id IN ({})", marks), args,
                              [&](const Row& r) -> Status {
                                  found = r.Int(0);
                                  return ok();
                              });
        if (!st) return st;
        if (found < static_cast<int64_t>(ids.size())) return fail(Coded("BRIEF_NOT_FOUND"));
        return eraseBriefs(tx, scope, &ids, now);
    });
}

Status Briefs::ClearBriefs(std::string_view scope) {
    if (auto st = Ready(); !st) return st;
    Time now = Now();
    // A scope without live briefs is not an error.
    return db_->WriteTx([&](Tx& tx) { return eraseBriefs(tx, scope, nullptr, now); });
}

}  // namespace kyv::todo::pro::store
