/*
 * Runs SQL on pooled SQLite connections, each used by one transaction at a time. RunTx takes a
 * connection from the idle list or opens one, binds the caller's context, begins, hands a Tx to
 * the callback, then commits or rolls back and gives the connection back. Tx prepares statements
 * through its connection's cache, adds their steps to the shared handle's counter and runs insert
 * hooks inside the same transaction. The handle's mutex guards the idle list, the hooks and the
 * closed flag, and is not held while SQL or callbacks run. A change watch keeps a connection of
 * its own outside the pool.
 */
#include "todo/db/db.h"

#include <chrono>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>
#include <unicode/uchar.h>

#include "common/unicode.h"
#include "todo/db/deferred_sync.h"
#include "todo/db/watch.h"

namespace kyv::todo::db {

Error NotFound() { return Error(std::string(kNotFoundText), std::string(kNotFoundCode)); }
bool IsNotFound(const Error& e) { return e.is(kNotFoundCode); }

namespace {

// Appends the lowered `s` to `out`; ASCII without a call into ICU.
void AppendLowerSimple(std::string_view s, std::string& out) {
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
            ++i;
            continue;
        }
        auto d = unicode::DecodeAt(s, i);
        // A decoded U+FFFD can stand for a malformed byte or be a real character of the text,
        // which is stored as EF BF BD. Only when those three bytes are absent is the raw byte
        // copied instead of a lowered character.
        bool invalid = d.cp == unicode::kReplacement && s.substr(i, 3) != "\xEF\xBF\xBD";
        if (invalid) {
            out.push_back(s[i]);
        } else {
            unicode::AppendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp))));
        }
        i += d.width;
    }
}

}  // namespace

std::string LowerSimple(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    AppendLowerSimple(s, out);
    return out;
}

namespace {

// A value that is not text, NULL included, reads as empty, so such a column matches only an empty
// needle. The view points into SQLite's value and must not outlive the function call.
std::string_view ArgText(sqlite3_value* v) {
    if (sqlite3_value_type(v) != SQLITE_TEXT) return {};
    auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

// todo_contains(text, needle): 1 when the lowered text holds the needle (passed lowered).
void TodoContains(sqlite3_context* ctx, int, sqlite3_value** argv) {
    std::string_view text = ArgText(argv[0]);
    std::string_view needle = ArgText(argv[1]);
    if (needle.empty()) {
        sqlite3_result_int(ctx, 1);
        return;
    }
    // A search runs this on every row: the lowered text goes to a buffer the thread keeps.
    thread_local std::string lowered;
    lowered.clear();
    AppendLowerSimple(text, lowered);
    sqlite3_result_int(ctx, lowered.find(needle) != std::string::npos ? 1 : 0);
    // Clearing a string keeps its memory, so after a row that needed more than 1 MiB the buffer is
    // swapped for a new one and the thread does not hold on to it.
    if (lowered.capacity() > (1u << 20)) std::string().swap(lowered);
}

Error SqlError(sqlite3* h) { return Error(sqlite3_errmsg(h)); }

}  // namespace

// ---- Row ----

bool Row::IsNull(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
// NULL reads as 0 here and in Real, so a caller that must tell them apart asks IsNull, and does so
// first: SQLite leaves the column type undefined after a converting read.
int64_t Row::Int(int i) const { return sqlite3_column_int64(s_, i); }
double Row::Real(int i) const { return sqlite3_column_double(s_, i); }

std::string Row::Text(int i) const {
    // The text is fetched before its length because fetching may convert the value, and the byte
    // count must be that of the converted text. Using the count also keeps embedded NUL bytes.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    if (!p) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i)));
}

std::string_view Row::TextView(int i) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    if (!p) return {};
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i)));
}

std::optional<std::string> Row::OptText(int i) const {
    if (IsNull(i)) return std::nullopt;
    return Text(i);
}

Result<Time> Row::TimeAt(int i) const {
    if (IsNull(i)) return Time();
    auto t = Time::ParseDB(Text(i));
    if (!t) return fail(Error(fmt::format("column {}: {}", sqlite3_column_name(s_, i), t.error().message)));
    return *t;
}

Result<std::optional<Time>> Row::OptTime(int i) const {
    // NULL is tested here because TimeAt would turn it into the zero time and lose the difference.
    if (IsNull(i)) return std::optional<Time>();
    auto t = TimeAt(i);
    KYV_TRY(t);
    return std::optional<Time>(*t);
}

// ---- Conn ----

class Conn {
public:
    Conn(sqlite3* h, int busy_timeout_ms) : h_(h), busy_timeout_ms_(busy_timeout_ms) {}
    ~Conn() {
        // What SQLite asks of a closing connection: statistics for the tables its queries used,
        // when they have none or are stale; bounded, and never waiting on another writer.
        sqlite3_busy_timeout(h_, 0);
        sqlite3_exec(h_, "PRAGMA analysis_limit=400; PRAGMA optimize;", nullptr, nullptr, nullptr);
        // The cached statements go before the handle: sqlite3_close_v2 keeps a connection alive
        // for as long as a statement on it is not finalized.
        for (auto& [sql, st] : cache_) sqlite3_finalize(st);
        sqlite3_close_v2(h_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    sqlite3* handle() { return h_; }

    // Puts the connection under a context for one transaction: the progress handler stops a
    // running statement and the busy handler stops waiting once it ends. Unbind restores the plain
    // busy timeout.
    void Bind(const Context* ctx) {
        ctx_ = ctx;
        // Without a context the plain busy timeout set at opening stays in force. With one, the
        // handlers use the pointer kept here, so the context must live until Unbind.
        if (!ctx_) return;
        sqlite3_progress_handler(h_, kProgressSteps, &Conn::OnProgress, this);
        sqlite3_busy_handler(h_, &Conn::OnBusy, this);
    }
    void Unbind() {
        if (!ctx_) return;
        ctx_ = nullptr;
        sqlite3_progress_handler(h_, 0, nullptr, nullptr);
        // SQLite has one busy handler per connection, so setting the timeout also removes OnBusy.
        sqlite3_busy_timeout(h_, busy_timeout_ms_);
    }
    // Whether this connection's commits wait for the disk (see DeferredSync). The first change
    // reads the level the connection was opened with, which a wait restores.
    Status WaitForDisk(bool wait) {
        // A connection starts out waiting. Opened at level 2, it is set to 1 for a deferred
        // transaction and back to 2 for the next waiting one; opened at 1 or 0, only the flag
        // changes.
        if (wait == waits_) return ok();
        if (!synchronous_) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(h_, "PRAGMA synchronous", -1, &s, nullptr) != SQLITE_OK) return fail(SqlError(h_));
            int rc = sqlite3_step(s);
            if (rc == SQLITE_ROW) synchronous_ = sqlite3_column_int(s, 0);
            sqlite3_finalize(s);
            if (rc != SQLITE_ROW) return fail(SqlError(h_));
        }
        // Already at or below the level that skips the wait in the log's mode: nothing to change.
        if (*synchronous_ > kNoWait)
            KYV_TRY(ExecPlain(fmt::format("PRAGMA synchronous={}", wait ? *synchronous_ : kNoWait).c_str()));
        waits_ = wait;
        return ok();
    }

    // The bound context's error once it has ended.
    std::optional<Error> Ended() const { return ctx_ ? ctx_->err() : std::nullopt; }
    // The error of a failed call: the context's when it ended (the cause of the failure), else SQLite's.
    Error Failure() const {
        if (auto e = Ended()) return *e;
        return SqlError(h_);
    }

    // A prepared statement, reset and with cleared bindings when returned.
    class Stmt {
    public:
        Stmt(sqlite3_stmt* s, bool owned) : s_(s), owned_(owned) {}
        Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)), owned_(o.owned_) {}
        ~Stmt() {
            if (!s_) return;
            if (owned_) {
                sqlite3_finalize(s_);
            } else {
                // A cached statement outlives this object. Left unreset it would stay active and
                // could keep a read open past its use, and its old bindings would hold memory and
                // leak into the next run.
                sqlite3_reset(s_);
                sqlite3_clear_bindings(s_);
            }
        }
        sqlite3_stmt* get() const { return s_; }

    private:
        sqlite3_stmt* s_;
        bool owned_;
    };

    Result<Stmt> Prepare(std::string_view sql, const Values& args) {
        sqlite3_stmt* s = nullptr;
        bool owned = false;
        auto it = cache_.find(std::string(sql));
        // The cache is keyed by the SQL text. A cached statement is busy when a row callback runs
        // the same SQL again; resetting it would break the outer loop, so the inner call gets a
        // statement of its own, finalized after use. The same happens to new SQL once 256
        // statements are cached.
        if (it != cache_.end() && !sqlite3_stmt_busy(it->second)) {
            s = it->second;
        } else {
            const char* tail = nullptr;
            int rc = sqlite3_prepare_v3(h_, sql.data(), static_cast<int>(sql.size()),
                                        it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0, &s, &tail);
            if (rc != SQLITE_OK) return fail(SqlError(h_));
            if (it == cache_.end() && cache_.size() < 256) cache_.emplace(std::string(sql), s);
            else owned = true;
        }
        Stmt stmt(s, owned);
        // SQLite would quietly treat a parameter without a value as NULL, so a wrong number of
        // arguments is made an error before anything runs.
        if (static_cast<std::size_t>(sqlite3_bind_parameter_count(s)) != args.size())
            return fail(Error(fmt::format("sql: expected {} arguments, got {}", sqlite3_bind_parameter_count(s),
                                          args.size())));
        for (std::size_t i = 0; i < args.size(); ++i) {
            // SQLite numbers parameters from 1, so args[0] goes to parameter 1. Text is bound as
            // SQLITE_TRANSIENT, which makes SQLite copy it, so the arguments need not outlive this
            // call.
            int idx = static_cast<int>(i + 1);
            const Value& v = args[i];
            int rc;
            if (auto p = v.as_int()) rc = sqlite3_bind_int64(s, idx, *p);
            else if (auto r = v.as_real()) rc = sqlite3_bind_double(s, idx, *r);
            else if (auto t = v.as_text())
                rc = sqlite3_bind_text(s, idx, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
            else rc = sqlite3_bind_null(s, idx);
            if (rc != SQLITE_OK) return fail(SqlError(h_));
        }
        return stmt;
    }

    Status ExecPlain(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(h_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            Error e(err ? err : sqlite3_errmsg(h_));
            sqlite3_free(err);
            // When the context stopped the statement, SQLite's message would only report an
            // interruption, so the context's own error takes its place.
            if (auto ended = Ended()) return fail(*ended);
            return fail(std::move(e));
        }
        return ok();
    }

private:
    // Virtual machine steps between two looks at the context.
    static constexpr int kProgressSteps = 1000;

    static int OnProgress(void* p) { return static_cast<Conn*>(p)->ctx_->done() ? 1 : 0; }

    // SQLite's own schedule of waits for a locked database, up to the busy timeout; a wait ends
    // early when the context does.
    static int OnBusy(void* p, int count) {
        // `count` is the number of earlier calls for the same lock, from which the time already
        // waited is summed up. At count 3 that is 1+2+5 = 8 ms and the next delay is 10. The whole
        // table makes 328 ms, then each step adds 100. With a timeout of 5000, count 58 has waited
        // 4928 and is cut to 72 ms; count 59 gets no delay and returns 0, which makes the
        // statement fail as busy.
        static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
        static constexpr int kSteps = sizeof kDelays / sizeof kDelays[0];
        auto* c = static_cast<Conn*>(p);
        int waited = 0;
        for (int i = 0; i < count && i < kSteps; ++i) waited += kDelays[i];
        if (count >= kSteps) waited += (count - kSteps) * kDelays[kSteps - 1];
        int delay = kDelays[count < kSteps ? count : kSteps - 1];
        if (waited + delay > c->busy_timeout_ms_) delay = c->busy_timeout_ms_ - waited;
        if (delay <= 0) return 0;
        return c->ctx_->wait_for(std::chrono::milliseconds(delay)) ? 0 : 1;
    }

    // NORMAL: in WAL mode a commit is written to the log but not synced; checkpoints still are.
    static constexpr int kNoWait = 1;

    sqlite3* h_;
    int busy_timeout_ms_;
    const Context* ctx_ = nullptr;
    bool waits_ = true;
    std::optional<int> synchronous_;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

namespace {

Result<std::unique_ptr<Conn>> OpenConn(const std::string& path, const Options& opts) {
    sqlite3* h = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                SQLITE_OPEN_PRIVATECACHE;
    int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e(h ? sqlite3_errmsg(h) : sqlite3_errstr(rc));
        // A failed open can still leave a handle that must be closed; closing a null one does
        // nothing. After this block the Conn owns the handle, so later failures close it too.
        sqlite3_close_v2(h);
        return fail(std::move(e));
    }
    auto c = std::make_unique<Conn>(h, opts.busy_timeout_ms);
    sqlite3_busy_timeout(h, opts.busy_timeout_ms);
    sqlite3_extended_result_codes(h, 1);
    // Pages are read through a memory map: a connection's private cache starts empty after any
    // other connection's write, and refilling it by read calls cost more than the queries.
    KYV_TRY(c->ExecPlain("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY; PRAGMA mmap_size=268435456;"));
    rc = sqlite3_create_function_v2(h, "todo_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    TodoContains, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(SqlError(h));
    return c;
}

}  // namespace

// ---- ChangeWatch ----

ChangeWatch::ChangeWatch(std::string path) : path_(std::move(path)) {}
ChangeWatch::~ChangeWatch() = default;

Result<int64_t> ChangeWatch::Version() {
    std::lock_guard lock(mu_);
    // data_version changes when another connection commits, and its values can be compared only on
    // the same connection, so one is opened on first use and kept. If opening fails, conn_ stays
    // empty and the next call tries again.
    if (!conn_) {
        auto c = OpenConn(path_, Options{});
        KYV_TRY(c);
        conn_ = std::move(*c);
    }
    auto st = conn_->Prepare("PRAGMA data_version", {});
    KYV_TRY(st);
    if (sqlite3_step(st->get()) != SQLITE_ROW) return fail(SqlError(conn_->handle()));
    return static_cast<int64_t>(sqlite3_column_int64(st->get(), 0));
}

// ---- Tx ----

Result<int64_t> Tx::Exec(std::string_view sql, const Values& args) {
    if (auto e = conn_.Ended()) return fail(*e);
    auto st = conn_.Prepare(sql, args);
    KYV_TRY(st);
    int rc;
    // Rows are stepped over and dropped, so a statement that returns some still runs to its end.
    while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    }
    db_.CountSteps(st->get());
    if (rc != SQLITE_DONE) return fail(conn_.Failure());
    // SQLite keeps this count from the last INSERT, UPDATE or DELETE, so after any other kind of
    // statement the result is an older number and means nothing.
    return static_cast<int64_t>(sqlite3_changes64(conn_.handle()));
}

Status Tx::Query(std::string_view sql, const Values& args, const std::function<Status(const Row&)>& fn) {
    if (auto e = conn_.Ended()) return fail(*e);
    auto st = conn_.Prepare(sql, args);
    KYV_TRY(st);
    int rc;
    while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
        if (auto r = fn(Row(st->get())); !r) {
            db_.CountSteps(st->get());
            return r;
        }
    }
    db_.CountSteps(st->get());
    if (rc != SQLITE_DONE) return fail(conn_.Failure());
    return ok();
}

Status Tx::QueryRow(std::string_view sql, const Values& args, const std::function<Status(const Row&)>& fn) {
    if (auto e = conn_.Ended()) return fail(*e);
    auto st = conn_.Prepare(sql, args);
    KYV_TRY(st);
    int rc = sqlite3_step(st->get());
    // The steps are counted before `fn` runs, while the statement still stands on its row; further
    // rows are never fetched.
    db_.CountSteps(st->get());
    if (rc == SQLITE_ROW) return fn(Row(st->get()));
    if (rc == SQLITE_DONE) return fail(NotFound());
    return fail(conn_.Failure());
}

Result<int64_t> Tx::Insert(std::string_view table, const std::vector<std::pair<std::string, Value>>& row) {
    // Table and column names become part of the SQL text, so they must come from code and not from
    // data; only the values are bound. Columns a and b of table t give INSERT INTO "t" ("a", "b")
    // VALUES (?, ?).
    std::string sql = fmt::format("INSERT INTO \"{}\" (", table);
    std::string marks;
    Values args;
    args.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) {
            sql += ", ";
            marks += ", ";
        }
        sql += "\"" + row[i].first + "\"";
        marks += "?";
        args.push_back(row[i].second);
    }
    sql += ") VALUES (" + marks + ")";
    auto hooks = db_.HooksFor(table);
    int64_t id = 0;
    auto body = [&](Tx& tx) -> Status {
        auto n = tx.Exec(sql, args);
        KYV_TRY(n);
        // The id is read before the hooks run, since a hook that inserts a row of its own would
        // change it.
        id = sqlite3_last_insert_rowid(conn_.handle());
        InsertEvent ev{table, true, &row, id};
        for (const auto& h : hooks)
            if (auto st = h.fn(tx, ev); !st) return st;
        return ok();
    };
    // A single INSERT is atomic by itself, so the savepoint is needed only when a hook could fail
    // after it.
    Status st = hooks.empty() ? body(*this) : Savepoint(body);
    KYV_TRY(st);
    return id;
}

Status Tx::NotifyRecordlessInsert(std::string_view table) {
    InsertEvent ev{table, false, nullptr, 0};
    // No savepoint is taken here: the first failing hook ends the loop, but the rows already
    // inserted are undone only if the caller passes the error on.
    for (const auto& h : db_.HooksFor(table))
        if (auto st = h.fn(*this, ev); !st) return st;
    return ok();
}

Status Tx::Savepoint(const std::function<Status(Tx&)>& fn) {
    // The counter is the nesting depth, so open savepoints have different names: the outer is
    // kyv_sp_1, one inside it kyv_sp_2. Each exit path lowers it again.
    std::string name = fmt::format("kyv_sp_{}", ++savepoints_);
    if (auto st = conn_.ExecPlain(("SAVEPOINT " + name).c_str()); !st) {
        --savepoints_;
        return st;
    }
    Status r = fn(*this);
    if (r) {
        r = conn_.ExecPlain(("RELEASE " + name).c_str());
    }
    // This also covers a failed RELEASE. ROLLBACK TO undoes the changes but leaves the savepoint
    // open, so a RELEASE must follow to remove it.
    if (!r) {
        (void)conn_.ExecPlain(("ROLLBACK TO " + name + "; RELEASE " + name).c_str());
    }
    --savepoints_;
    return r;
}

const Value* Tx::Get(std::string_view key) const {
    // The pointer leads into the settings map, so a later Set of the same key changes the value
    // behind it. Null means the key was not set in this transaction.
    auto it = settings_.find(key);
    return it == settings_.end() ? nullptr : &it->second;
}

// ---- DB ----

Result<std::shared_ptr<DB>> DB::Open(const std::string& path, Options opts) {
    std::shared_ptr<DB> db(new DB(path, opts));
    // One connection is opened right away so that a bad path fails here and not in the first
    // transaction; it then becomes the first idle one.
    auto c = OpenConn(path, opts);
    KYV_TRY(c);
    db->Release(std::move(*c));
    return db;
}

DB::DB(std::string path, Options opts) : path_(std::move(path)), opts_(opts) {}
DB::~DB() { (void)Close(); }

void DB::CountSteps(sqlite3_stmt* s) {
    // The last argument sets the statement's counter back to zero, so a cached statement adds only
    // the steps of its latest run.
    vm_steps_.fetch_add(sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1), std::memory_order_relaxed);
}

Result<std::unique_ptr<Conn>> DB::Acquire() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("sql: database is closed");
        if (!idle_.empty()) {
            // The connection released last is taken first. Opening a new one happens below, after
            // the lock is gone, so a slow open does not hold up other threads.
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
    }
    return OpenConn(path_, opts_);
}

void DB::Release(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    // The guard is destroyed before the parameter, so the connection's closing work runs without
    // the mutex held.
    if (closed_ || idle_.size() >= opts_.max_idle) return;  // destroyed outside the pool
    idle_.push_back(std::move(c));
}

Status DB::RunTx(bool write, const std::function<Status(Tx&)>& fn, const Context* ctx) {
    if (ctx)
        if (auto e = ctx->err()) return fail(*e);
    auto c = Acquire();
    KYV_TRY(c);
    std::unique_ptr<Conn> conn = std::move(*c);
    conn->Bind(ctx);
    // The level cannot change inside a transaction: set it for this one before it begins.
    Status r = write ? conn->WaitForDisk(!DeferredSync::Active()) : ok();
    // BEGIN IMMEDIATE takes the write lock at once, so waiting for another writer happens before
    // `fn` has done anything. A transaction that had read first and then wrote could be refused
    // without a wait.
    if (r) r = conn->ExecPlain(write ? "BEGIN IMMEDIATE" : "BEGIN");
    if (r) {
        {
            Tx tx(*this, *conn);
            r = fn(tx);
        }
        // A transaction whose context ended meanwhile is not committed, whatever `fn` answered.
        if (auto e = conn->Ended(); r && e) r = fail(*e);
        if (r && write) {
            r = conn->ExecPlain("COMMIT");
        } else {
            // After a failure `r` keeps the first error, and the rollback is left to the
            // autocommit check below.
            r = r ? conn->ExecPlain("ROLLBACK") : r;
        }
    }
    // The context is taken off before the last rollback, since an ended one would interrupt that
    // too.
    conn->Unbind();
    // Autocommit is off while a transaction is open, as after a failed `fn` or COMMIT. SQLite
    // rolls back by itself on some errors, hence the test. The connection must not return to the
    // pool inside a transaction.
    if (sqlite3_get_autocommit(conn->handle()) == 0) (void)conn->ExecPlain("ROLLBACK");
    Release(std::move(conn));
    return r;
}

thread_local bool DeferredSync::active_ = false;

Status DB::WriteTx(const std::function<Status(Tx&)>& fn) { return RunTx(true, fn); }
Status DB::ReadTx(const std::function<Status(Tx&)>& fn) { return RunTx(false, fn); }

void DB::RegisterInsertHook(std::string name, std::string table, InsertHook hook) {
    std::lock_guard lock(mu_);
    // Names are not checked for duplicates: a hook registered twice runs twice, so callers can ask
    // HasInsertHook first.
    hooks_.push_back(Hook{std::move(name), std::move(table), std::move(hook)});
}

bool DB::HasInsertHook(std::string_view name) const {
    std::lock_guard lock(mu_);
    for (const auto& h : hooks_)
        if (h.name == name) return true;
    return false;
}

// Returns copies, so hooks run without the mutex. A hook may itself insert, which comes back here
// and would deadlock on a held lock.
std::vector<DB::Hook> DB::HooksFor(std::string_view table) const {
    std::lock_guard lock(mu_);
    std::vector<Hook> out;
    for (const auto& h : hooks_)
        if (h.table == table) out.push_back(h);
    return out;
}

Status DB::Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    {
        std::lock_guard lock(mu_);
        // Connections in use are not touched: their transactions finish, and Release then drops
        // them because of this flag. The idle ones are closed after the lock is released, and a
        // second Close finds none.
        closed_ = true;
        idle.swap(idle_);
    }
    idle.clear();
    return ok();
}

}  // namespace kyv::todo::db
