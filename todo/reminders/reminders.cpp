#include "todo/reminders/reminders.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json.h"
#include "todo/db/init.h"
#include "todo/db/scan.h"
#include "todo/db/todo_rows.h"

namespace kyv::todo::reminders {
namespace {

constexpr char kDispatching[] = "dispatching";
constexpr char kSent[] = "sent";
constexpr char kUnknown[] = "unknown";
constexpr char kFailed[] = "failed";

// The candidates: live, open, unarchived tasks of user "local" with a reminder. The partial index
// idx_todos_reminder_candidates (db::InitializeDBAt) holds exactly these rows in id order, so a
// step reads no other task. (Not named in INDEXED BY: a filter of constant false makes SQLite
// refuse any named index.)
constexpr char kCandidates[] =
    "todos.username = ? AND todos.reminder IS NOT NULL AND todos.deleted_at IS NULL AND todos.archived_at IS NULL "
    "AND todos.done_at IS NULL AND todos.completion_time_unknown = false";

constexpr auto kMissedAfter = std::chrono::seconds(60);
constexpr int64_t kMaxRetryMinutes = 15;

Status CheckLanguage(std::string_view language) {
    if (language != "zh" && language != "en") return fail(kInvalidLanguage);
    return ok();
}

// Full rows of the tasks with these ids that are still candidates, narrowed by `filter` when
// given, ascending id. One primary-key lookup per id.
Result<std::vector<model::Zido>> ReadTasks(db::Tx& tx, const std::vector<int64_t>& ids,
                                           const db::Condition* filter = nullptr) {
    std::vector<model::Zido> out;
    if (ids.empty()) return out;
    Json list = Json::array();
    for (int64_t id : ids) list.push_back(id);
    std::string sql = fmt::format(
        "SELECT {} FROM json_each(?) AS wanted CROSS JOIN todos ON todos.id = wanted.value WHERE {}",
        db::TodoColumns(), kCandidates);
    db::Values args{json::Write(list), "local"};
    if (filter) {
        sql += " AND (" + filter->sql + ")";
        args.insert(args.end(), filter->args.begin(), filter->args.end());
    }
    out.reserve(ids.size());
    KYV_TRY(tx.Query(sql, args, [&](const db::Row& r) -> Status {
        auto t = db::ScanTodo(r);
        KYV_TRY(t);
        out.push_back(std::move(*t));
        return ok();
    }));
    // They come in the order asked, which ascends; sorted here all the same rather than relied on.
    auto by_id = [](const model::Zido& a, const model::Zido& b) { return a.ID < b.ID; };
    if (!std::is_sorted(out.begin(), out.end(), by_id)) std::sort(out.begin(), out.end(), by_id);
    return out;
}

Result<Preferences> ReadPreferences(db::Tx& tx) {
    Preferences p;
    auto st = tx.QueryRow("SELECT id, enabled, language FROM task_reminder_device_settings WHERE id = 1", {},
                          [&](const db::Row& r) { return db::Scan(r, p.ID, p.Enabled, p.Language); });
    KYV_TRY(st);
    return p;
}

// A sender that ran out of time may still have shown the reminder.
bool TimedOut(const Error& e) {
    if (e.is(kDeadlineExceeded) || e.message == kDeadlineExceeded) return true;
    std::string lower = e.message;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("timed out") != std::string::npos;
}

// What the ledger holds for a candidate's instant.
struct LedgerRow {
    std::string state;
    int64_t attempts = 0;
    Time retry_at;
};

// A candidate whose reminder instant has come, with the ledger row of that instant.
struct DueTask {
    int64_t id = 0;
    Time at;
    std::optional<LedgerRow> ledger;
};

// Calls `fn` for each candidate due at `now`, ascending id; with `ledger`, each comes with the
// ledger row of its instant, read in the same query. Ends with the context's error once `ctx`
// (may be null) is done: a first pass over many reminders must not hold up a quit.
Status ScanDue(db::Tx& tx, const db::Condition& filter, const Time& now, bool ledger, Instants& instants,
               const std::function<Status(DueTask&&)>& fn, const Context* ctx = nullptr) {
    db::Condition q = CandidateQuery(filter, ledger);
    std::optional<DueTask> open;  // the task whose rows are being read; nullopt when not due
    const Instants::Entry* instant = nullptr;
    int64_t open_id = 0;
    bool any = false;
    auto flush = [&]() -> Status {
        if (!open) return ok();
        DueTask t = std::move(*open);
        open.reset();
        return fn(std::move(t));
    };
    KYV_TRY(tx.Query(q.sql, q.args, [&](const db::Row& r) -> Status {
        int64_t id = r.Int(0);
        if (!any || id != open_id) {
            if (ctx)
                if (auto e = ctx->err()) return fail(*e);
            KYV_TRY(flush());
            any = true;
            open_id = id;
            instant = &instants.Of(r.TextView(1), r.TextView(2),
                                   r.IsNull(3) ? std::nullopt : std::optional<std::string_view>(r.TextView(3)));
            const auto& at = instant->at;
            if (!at || at->IsZero() || at->After(now)) return ok();  // unresolvable reminders are skipped silently
            open = DueTask{id, *at, std::nullopt};
        }
        if (!open || !ledger) return ok();
        // The row of this instant (none, or one without an instant, never matches): its stored
        // text is the instant's as this engine writes it.
        std::string_view stored = r.TextView(4);
        if (stored.empty()) return ok();
        if (stored != instant->text) {
            auto at = r.TimeAt(4);
            KYV_TRY(at);
            if (!at->Equal(open->at)) return ok();
        }
        LedgerRow row{std::string(r.TextView(5)), r.Int(6), Time()};
        if (row.state == kFailed) {
            auto retry = r.TimeAt(7);
            KYV_TRY(retry);
            row.retry_at = *retry;
        }
        open->ledger = std::move(row);
        return ok();
    }));
    return flush();
}

std::string NoticeID(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    std::string joined;
    for (const auto& k : keys) {
        if (!joined.empty()) joined += '|';
        joined += k;
    }
    Sha256Digest d = Sha256(joined);
    return "todo-reminder-" + HexEncode(std::span<const uint8_t>(d.data(), 16));
}

}  // namespace

const Instants::Entry& Instants::Of(std::string_view reminder, std::string_view due_date,
                                    std::optional<std::string_view> due) {
    key_.assign(reminder);
    key_.push_back('\0');
    key_ += due_date;
    key_.push_back(due ? '\1' : '\0');
    if (due) key_ += *due;
    if (auto it = used_.find(key_); it != used_.end()) return it->second;
    if (auto node = kept_.extract(key_)) return used_.insert(std::move(node)).position->second;
    Entry e{fail(Error("")), ""};
    e.at = [&]() -> Result<Time> {
        auto j = json::Parse(reminder);
        if (!j) return fail(j.error());
        auto r = model::TaskReminder::FromJson(*j);
        KYV_TRY(r);
        std::optional<Time> due_at;
        if (due) {
            auto t = Time::ParseDB(*due);
            KYV_TRY(t);
            due_at = *t;
        }
        return r->Resolve(due_date, due_at);
    }();
    if (e.at) e.text = e.at->DBText();
    return used_.emplace(key_, std::move(e)).first->second;
}

void Instants::EndStep() {
    kept_.swap(used_);
    used_.clear();
}

db::Condition CandidateQuery(const db::Condition& filter, bool ledger) {
    // Each task with every ledger row of its uuid (one per instant it was due at).
    static const std::string with_ledger = fmt::format(
        "SELECT todos.id, todos.reminder, todos.due_date, todos.due, d.at, d.state, d.attempts, d.retry_at FROM todos "
        "LEFT JOIN task_reminder_deliveries d ON d.uuid = todos.uuid WHERE {} AND (",
        kCandidates);
    static const std::string alone = fmt::format(
        "SELECT todos.id, todos.reminder, todos.due_date, todos.due FROM todos WHERE {} AND (",
        kCandidates);
    db::Condition q{(ledger ? with_ledger : alone) + filter.sql + ") ORDER BY todos.id", {"local"}};
    q.args.insert(q.args.end(), filter.args.begin(), filter.args.end());
    return q;
}

Status Initialize(db::DB* db) { return db::InitializeReminderTables(db); }

Result<Preferences> GetPreferences(db::DB* db) {
    if (!db) return fail(kDatabaseUnavailable);
    return db->Read<Preferences>(ReadPreferences);
}

Status SetPreferences(db::DB* db, Preferences p) {
    KYV_TRY(CheckLanguage(p.Language));
    if (!db) return fail(kDatabaseUnavailable);
    return db->WriteTx([&](db::Tx& tx) -> Status {
        auto n = tx.Exec(
            "INSERT INTO task_reminder_device_settings (id, enabled, language) VALUES (1, ?, ?) "
            "ON CONFLICT (id) DO UPDATE SET enabled = excluded.enabled, language = excluded.language",
            {p.Enabled, p.Language});
        KYV_TRY(n);
        return ok();
    });
}

Status SetLanguage(db::DB* db, std::string_view language) {
    KYV_TRY(CheckLanguage(language));
    if (!db) return fail(kDatabaseUnavailable);
    return db->WriteTx([&](db::Tx& tx) -> Status {
        auto n = tx.Exec("UPDATE task_reminder_device_settings SET language = ? WHERE id = 1", {language});
        KYV_TRY(n);
        return ok();
    });
}

std::string Key(const Time& at, const model::Zido& task) {
    return Sha256Hex(task.UUID + "|" + at.UTC().RFC3339Nano());
}

Engine::Engine(db::DB* db, Sender send, Filter filter, Clock* clock, std::chrono::nanoseconds interval)
    : db_(db), send_(std::move(send)), filter_(std::move(filter)), clock_(clock), interval_(interval) {}

db::Condition Engine::filter() const { return filter_ ? filter_() : db::Condition{"1", {}}; }

Result<std::vector<model::Zido>> Engine::Due(const Time& now) {
    if (!db_) return fail(kDatabaseUnavailable);
    db::Condition f = filter();
    Instants instants;
    return db_->Read<std::vector<model::Zido>>([&](db::Tx& tx) -> Result<std::vector<model::Zido>> {
        std::vector<int64_t> ids;
        KYV_TRY(ScanDue(tx, f, now, false, instants, [&](DueTask&& t) -> Status {
            ids.push_back(t.id);
            return ok();
        }));
        return ReadTasks(tx, ids);
    });
}

Status Engine::Step(const Time& now) {
    std::lock_guard lock(mu_);
    return Deliver(now, nullptr);
}

Status Engine::Deliver(const Time& now, const Context* ctx) {
    if (!db_) return fail(kDatabaseUnavailable);
    // Due tasks and their ledger rows in one read; the step writes only when one is to be sent.
    std::vector<DueTask> taken;
    db::Condition f = filter();
    auto read = db_->ReadTx([&](db::Tx& tx) -> Status {
        auto prefs = ReadPreferences(tx);
        KYV_TRY(prefs);
        if (!prefs->Enabled) return ok();
        return ScanDue(tx, f, now, true, instants_, [&](DueTask&& t) -> Status {
            // "sent", "unknown" and "dispatching" are final; "failed" waits for its retry time.
            if (t.ledger && (t.ledger->state != kFailed || now.Before(t.ledger->retry_at))) return ok();
            taken.push_back(std::move(t));
            return ok();
        }, ctx);
    });
    instants_.EndStep();
    KYV_TRY(read);
    if (taken.empty()) return ok();
    if (!send_) return fail(kNativeUnavailable);

    // Claim the deliveries in one transaction before the sender is called. The tasks are read
    // again in it, so one completed, archived, removed or given another reminder since is left
    // out; a ledger row changed since (another engine on the file) keeps its owner.
    Notice notice;
    std::vector<std::pair<std::string, int64_t>> claimed;  // key, attempts with this one
    const std::string stamp = now.DBText(), never = Time().DBText();
    std::set<std::string> keys;
    db::Condition again = filter();
    auto marked = db_->WriteTx([&](db::Tx& tx) -> Status {
        notice.Tasks.clear();
        notice.Missed = false;
        claimed.clear();
        keys.clear();
        std::vector<int64_t> ids;
        ids.reserve(taken.size());
        for (const auto& t : taken) ids.push_back(t.id);
        auto fresh = ReadTasks(tx, ids, &again);
        KYV_TRY(fresh);
        notice.Tasks.reserve(fresh->size());
        claimed.reserve(fresh->size());
        std::size_t next = 0;  // both lists ascend by id
        for (auto& task : *fresh) {
            auto id = static_cast<int64_t>(task.ID);
            while (next < taken.size() && taken[next].id < id) ++next;
            if (next == taken.size() || taken[next].id != id) continue;
            const DueTask& t = taken[next];
            auto at = model::Resolve(task.Reminder, task.DueDate, task.Due);
            if (!at || !at->Equal(t.at)) continue;
            std::string key = Key(*at, task);
            // Two rows sharing a uuid and an instant are one delivery.
            if (keys.contains(key)) continue;
            int64_t attempts = t.ledger ? t.ledger->attempts : 0;
            auto n = tx.Exec(
                "INSERT INTO task_reminder_deliveries (key, uuid, at, state, attempts, retry_at, updated_at) "
                "VALUES (?, ?, ?, ?, 1, ?, ?) ON CONFLICT (key) DO UPDATE SET state = excluded.state, "
                "attempts = task_reminder_deliveries.attempts + 1, updated_at = excluded.updated_at "
                "WHERE task_reminder_deliveries.state = ? AND task_reminder_deliveries.attempts = ?",
                {key, task.UUID, *at, kDispatching, never, stamp, kFailed, t.ledger ? attempts : int64_t{-1}});
            KYV_TRY(n);
            if (*n != 1) continue;
            if (now.Sub(*at) > kMissedAfter) notice.Missed = true;
            claimed.emplace_back(key, attempts + 1);
            keys.insert(std::move(key));
            notice.Tasks.push_back(std::move(task));
        }
        return ok();
    });
    KYV_TRY(marked);
    if (claimed.empty()) return ok();
    notice.ID = NoticeID(std::vector<std::string>(keys.begin(), keys.end()));
    Status sent = send_(notice);

    // Every outcome in one transaction: a crash before it commits leaves the rows "dispatching",
    // which is final, so nothing is sent twice.
    std::string state = sent ? kSent : TimedOut(sent.error()) ? kUnknown : kFailed;
    auto recorded = db_->WriteTx([&](db::Tx& tx) -> Status {
        for (const auto& [key, attempts] : claimed) {
            db::Value retry = sent ? db::Value(never)
                                   : db::Value(now.Add(std::chrono::minutes(std::min(attempts, kMaxRetryMinutes))));
            auto n = tx.Exec("UPDATE task_reminder_deliveries SET state = ?, retry_at = ?, updated_at = ? WHERE key = ?",
                             {state, std::move(retry), stamp, key});
            KYV_TRY(n);
        }
        return ok();
    });
    KYV_TRY(recorded);
    return sent;
}

void Engine::Run(const Context& ctx, const std::function<void(const Error&)>& on_error) {
    using steady = std::chrono::steady_clock;
    auto step = [&] {
        std::lock_guard lock(mu_);
        // A pass cut short by the end of `ctx` is no failure.
        if (auto st = Deliver(clock_->Now(), &ctx); !st && on_error && !ctx.done()) on_error(st.error());
    };
    auto next = steady::now() + interval_;
    step();
    for (;;) {
        auto wait = next - steady::now();
        if (wait > steady::duration::zero() && ctx.wait_for(wait)) return;
        if (ctx.done()) return;
        // Ticks missed while a step ran collapse into this one step.
        auto now = steady::now();
        while (next <= now) next += interval_;
        step();
    }
}

}  // namespace kyv::todo::reminders
