#include "todo/reminders/reminders.h"

#include <algorithm>
#include <set>

#include "common/crypto.h"
#include "todo/db/init.h"
#include "todo/db/scan.h"
#include "todo/db/todo_rows.h"

namespace kyv::todo::reminders {
namespace {

constexpr char kNew[] = "new";
constexpr char kDispatching[] = "dispatching";
constexpr char kSent[] = "sent";
constexpr char kUnknown[] = "unknown";
constexpr char kFailed[] = "failed";

constexpr auto kMissedAfter = std::chrono::seconds(60);
constexpr int64_t kMaxRetryMinutes = 15;

Status CheckLanguage(std::string_view language) {
    if (language != "zh" && language != "en") return fail(kInvalidLanguage);
    return ok();
}

db::Condition Narrowed(const Filter& filter, std::string sql, db::Values args) {
    if (filter) {
        db::Condition extra = filter();
        sql += " AND (" + extra.sql + ")";
        for (auto& a : extra.args) args.push_back(std::move(a));
    }
    return {std::move(sql), std::move(args)};
}

Result<Delivery> ScanDelivery(const db::Row& r) {
    Delivery d;
    KYV_TRY(db::Scan(r, d.Key, d.UUID, d.At, d.State, d.Attempts, d.RetryAt, d.UpdatedAt));
    return d;
}

// Not-found is a value here: a key the ledger has never seen.
Result<std::optional<Delivery>> LookupDelivery(db::Tx& tx, const std::string& key) {
    std::optional<Delivery> found;
    auto st = tx.Query(
        "SELECT key, uuid, at, state, attempts, retry_at, updated_at FROM task_reminder_deliveries WHERE key = ?",
        {key}, [&](const db::Row& r) -> Status {
            auto d = ScanDelivery(r);
            KYV_TRY(d);
            found = std::move(*d);
            return ok();
        });
    KYV_TRY(st);
    return found;
}

Status SaveDelivery(db::Tx& tx, const Delivery& d) {
    auto n = tx.Exec(
        "INSERT INTO task_reminder_deliveries (key, uuid, at, state, attempts, retry_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (key) DO UPDATE SET uuid = excluded.uuid, at = excluded.at, "
        "state = excluded.state, attempts = excluded.attempts, retry_at = excluded.retry_at, "
        "updated_at = excluded.updated_at",
        {d.Key, d.UUID, d.At, d.State, d.Attempts, d.RetryAt, d.UpdatedAt});
    KYV_TRY(n);
    return ok();
}

// A sender that ran out of time may still have shown the reminder.
bool TimedOut(const Error& e) {
    if (e.is(kDeadlineExceeded) || e.message == kDeadlineExceeded) return true;
    std::string lower = e.message;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("timed out") != std::string::npos;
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

Status Initialize(db::DB* db) { return db::InitializeReminderTables(db); }

Result<Preferences> GetPreferences(db::DB* db) {
    if (!db) return fail(kDatabaseUnavailable);
    Preferences p;
    auto st = db->ReadTx([&](db::Tx& tx) {
        return tx.QueryRow("SELECT id, enabled, language FROM task_reminder_device_settings WHERE id = 1", {},
                           [&](const db::Row& r) { return db::Scan(r, p.ID, p.Enabled, p.Language); });
    });
    KYV_TRY(st);
    return p;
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

Result<std::vector<model::Zido>> Engine::tasks() {
    if (!db_) return fail(kDatabaseUnavailable);
    db::Condition q = Narrowed(filter_,
                               "SELECT " + db::TodoColumns() +
                                   " FROM todos WHERE username = ? AND archived_at IS NULL AND done_at IS NULL "
                                   "AND completion_time_unknown = false AND reminder IS NOT NULL AND deleted_at IS NULL",
                               {"local"});
    q.sql += " ORDER BY id";
    std::vector<model::Zido> out;
    auto st = db_->ReadTx([&](db::Tx& tx) {
        return tx.Query(q.sql, q.args, [&](const db::Row& r) -> Status {
            auto t = db::ScanTodo(r);
            KYV_TRY(t);
            out.push_back(std::move(*t));
            return ok();
        });
    });
    KYV_TRY(st);
    return out;
}

Result<std::vector<model::Zido>> Engine::Due(const Time& now) {
    auto candidates = tasks();
    KYV_TRY(candidates);
    std::vector<model::Zido> due;
    for (auto& t : *candidates) {
        auto at = model::Resolve(t.Reminder, t.DueDate, t.Due);
        if (!at || at->IsZero() || at->After(now)) continue;  // unresolvable reminders are skipped silently
        due.push_back(std::move(t));
    }
    return due;
}

Status Engine::Step(const Time& now) {
    std::lock_guard lock(mu_);
    return Deliver(now);
}

Status Engine::Deliver(const Time& now) {
    auto prefs = GetPreferences(db_);
    KYV_TRY(prefs);
    if (!prefs->Enabled) return ok();
    auto due = Due(now);
    KYV_TRY(due);

    struct Taken {
        model::Zido task;
        Delivery delivery;
    };
    std::vector<Taken> taken;
    std::set<std::string> keys;
    bool missed = false;
    auto read = db_->ReadTx([&](db::Tx& tx) -> Status {
        for (const auto& candidate : *due) {
            db::Condition q = Narrowed(filter_,
                                       "SELECT " + db::TodoColumns() +
                                           " FROM todos WHERE uuid = ? AND archived_at IS NULL AND done_at IS NULL "
                                           "AND completion_time_unknown = false AND deleted_at IS NULL",
                                       {candidate.UUID});
            q.sql += " ORDER BY id LIMIT 1";
            std::optional<model::Zido> fresh;
            KYV_TRY(tx.Query(q.sql, q.args, [&](const db::Row& r) -> Status {
                auto t = db::ScanTodo(r);
                KYV_TRY(t);
                fresh = std::move(*t);
                return ok();
            }));
            if (!fresh) continue;  // completed, archived or removed meanwhile
            auto at = model::Resolve(fresh->Reminder, fresh->DueDate, fresh->Due);
            if (!at || at->IsZero() || at->After(now)) continue;

            std::string key = Key(*at, *fresh);
            // Two rows sharing a uuid read back as the same task: one delivery.
            if (keys.contains(key)) continue;
            auto found = LookupDelivery(tx, key);
            KYV_TRY(found);
            Delivery d;
            if (!*found) {
                d = Delivery{key, fresh->UUID, *at, kNew, 0, Time(), now};
            } else {
                d = std::move(**found);
                if (d.State != kFailed || now.Before(d.RetryAt)) continue;
            }
            if (now.Sub(*at) > kMissedAfter) missed = true;
            keys.insert(key);
            taken.push_back({std::move(*fresh), std::move(d)});
        }
        return ok();
    });
    KYV_TRY(read);
    if (taken.empty()) return ok();
    if (!send_) return fail(kNativeUnavailable);

    auto marked = db_->WriteTx([&](db::Tx& tx) -> Status {
        for (auto& t : taken) {
            Delivery d = t.delivery;
            d.State = kDispatching;
            d.Attempts += 1;
            d.UpdatedAt = now;
            KYV_TRY(SaveDelivery(tx, d));
        }
        return ok();
    });
    KYV_TRY(marked);
    for (auto& t : taken) t.delivery.Attempts += 1;

    Notice notice;
    notice.ID = NoticeID(std::vector<std::string>(keys.begin(), keys.end()));
    notice.Missed = missed;
    for (const auto& t : taken) notice.Tasks.push_back(t.task);
    Status sent = send_(notice);

    for (const auto& t : taken) {
        std::string state = kSent;
        Time retry;
        if (!sent) {
            state = TimedOut(sent.error()) ? kUnknown : kFailed;
            retry = now.Add(std::chrono::minutes(std::min(t.delivery.Attempts, kMaxRetryMinutes)));
        }
        auto st = db_->WriteTx([&](db::Tx& tx) -> Status {
            auto n = tx.Exec("UPDATE task_reminder_deliveries SET state = ?, retry_at = ?, updated_at = ? WHERE key = ?",
                             {state, retry, now, t.delivery.Key});
            KYV_TRY(n);
            return ok();
        });
        KYV_TRY(st);
    }
    return sent;
}

void Engine::Run(const Context& ctx, const std::function<void(const Error&)>& on_error) {
    using steady = std::chrono::steady_clock;
    auto step = [&] {
        if (auto st = Step(clock_->Now()); !st && on_error) on_error(st.error());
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
