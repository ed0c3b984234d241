#pragma once
// A thin layer over SQLite: a pool of connections usable from many threads, transactions
// (BEGIN IMMEDIATE for every one that may write, savepoints when nested), per-transaction
// settings, and an insert-hook registry that every record insert goes through.
//
// Every connection: private cache, WAL, foreign keys on, 5000 ms busy timeout, and the SQL
// function todo_contains. SQL text is always fixed by the caller; values are bound parameters.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kyv::todo::db {

// The not-found error of every lookup.
inline constexpr std::string_view kNotFoundText = "record not found";
inline constexpr std::string_view kNotFoundCode = "not_found";
Error NotFound();
bool IsNotFound(const Error& e);

// A bound value: NULL, integer, real or text. Times are bound in the stored text form.
class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(int v) : kind_(Kind::Int), i_(v) {}
    Value(int64_t v) : kind_(Kind::Int), i_(v) {}
    Value(uint64_t v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
    Value(bool v) : kind_(Kind::Int), i_(v ? 1 : 0) {}
    Value(double v) : kind_(Kind::Real), d_(v) {}
    Value(std::string v) : kind_(Kind::Text), s_(std::move(v)) {}
    Value(std::string_view v) : kind_(Kind::Text), s_(v) {}
    Value(const char* v) : kind_(Kind::Text), s_(v) {}
    Value(const Time& t) : kind_(Kind::Text), s_(t.DBText()) {}
    template <class T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o);
    }

    bool is_null() const { return kind_ == Kind::Null; }
    const int64_t* as_int() const { return kind_ == Kind::Int ? &i_ : nullptr; }
    const double* as_real() const { return kind_ == Kind::Real ? &d_ : nullptr; }
    const std::string* as_text() const { return kind_ == Kind::Text ? &s_ : nullptr; }

private:
    // A plain tagged record rather than std::variant: g++ 12 at -O3 reports variant members as
    // maybe-uninitialized.
    enum class Kind : uint8_t { Null, Int, Real, Text };
    Kind kind_ = Kind::Null;
    int64_t i_ = 0;
    double d_ = 0;
    std::string s_;
};

using Values = std::vector<Value>;

// An SQL condition with its parameters, e.g. a query filter's narrowing.
struct Condition {
    std::string sql;
    Values args;
};

// One result row; column indexes are 0-based in the SELECT's order.
class Row {
public:
    explicit Row(sqlite3_stmt* s) : s_(s) {}
    bool IsNull(int i) const;
    int64_t Int(int i) const;
    double Real(int i) const;
    bool Bool(int i) const { return Int(i) != 0; }
    std::string Text(int i) const;  // "" for NULL
    // The same text without a copy, valid until the row moves on.
    std::string_view TextView(int i) const;
    std::optional<std::string> OptText(int i) const;
    // A stored time; NULL reads as the zero time.
    Result<Time> TimeAt(int i) const;
    Result<std::optional<Time>> OptTime(int i) const;

private:
    sqlite3_stmt* s_;
};

class BoundDB;
class Conn;
class DB;
class Tx;

// What an insert hook sees: the table, and the inserted record's column values. `records` is
// false when rows were inserted by a statement that carries no record (INSERT ... SELECT).
struct InsertEvent {
    std::string_view table;
    bool records = true;
    const std::vector<std::pair<std::string, Value>>* row = nullptr;
    int64_t id = 0;
};
using InsertHook = std::function<Status(Tx& tx, const InsertEvent& ev)>;

// A transaction (or a savepoint inside one) on one pooled connection.
class Tx {
public:
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    // Runs a statement; the number of rows it changed.
    Result<int64_t> Exec(std::string_view sql, const Values& args = {});
    // Calls `fn` for each row; an error from `fn` ends the query with it.
    Status Query(std::string_view sql, const Values& args, const std::function<Status(const Row&)>& fn);
    // The first row only; NotFound when there is none.
    Status QueryRow(std::string_view sql, const Values& args, const std::function<Status(const Row&)>& fn);
    // Inserts one record and runs the insert hooks of its table within a savepoint, so a failing
    // hook undoes the insert. The new row id.
    Result<int64_t> Insert(std::string_view table, const std::vector<std::pair<std::string, Value>>& row);
    // Runs the hooks of a table for rows inserted by a statement with no record.
    Status NotifyRecordlessInsert(std::string_view table);

    // A nested unit: rolled back to its start when `fn` fails.
    Status Savepoint(const std::function<Status(Tx&)>& fn);

    // Per-transaction settings (e.g. "todo:statistics-scope"), visible to insert hooks.
    void Set(std::string key, Value v) { settings_[std::move(key)] = std::move(v); }
    const Value* Get(std::string_view key) const;

    DB& db() { return db_; }

private:
    friend class DB;
    Tx(DB& db, Conn& conn) : db_(db), conn_(conn) {}
    DB& db_;
    Conn& conn_;
    std::map<std::string, Value, std::less<>> settings_;
    int savepoints_ = 0;
};

struct Options {
    int busy_timeout_ms = 5000;
    std::size_t max_idle = 8;
};

// The shared handle: a pool of connections to one database file.
class DB : public std::enable_shared_from_this<DB> {
public:
    // Opens (creating when missing) and checks one connection.
    static Result<std::shared_ptr<DB>> Open(const std::string& path, Options opts = {});
    ~DB();
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    // A transaction that may write: BEGIN IMMEDIATE, committed when `fn` succeeds.
    Status WriteTx(const std::function<Status(Tx&)>& fn);
    // A transaction that only reads (BEGIN DEFERRED), always rolled back.
    Status ReadTx(const std::function<Status(Tx&)>& fn);

    template <class T>
    Result<T> Write(const std::function<Result<T>(Tx&)>& fn) {
        return Collect<T>(true, fn);
    }
    template <class T>
    Result<T> Read(const std::function<Result<T>(Tx&)>& fn) {
        return Collect<T>(false, fn);
    }

    // Insert hooks by name, run in registration order for inserts into `table`.
    void RegisterInsertHook(std::string name, std::string table, InsertHook hook);
    bool HasInsertHook(std::string_view name) const;

    // Closes every idle connection; later calls fail with "sql: database is closed".
    Status Close();
    const std::string& path() const { return path_; }
    // Virtual machine steps of every statement run through this handle so far; benchmarks read
    // it to show what a query costs whatever its plan.
    int64_t VmSteps() const { return vm_steps_.load(std::memory_order_relaxed); }

private:
    friend class BoundDB;
    friend class Tx;
    struct Hook {
        std::string name;
        std::string table;
        InsertHook fn;
    };
    DB(std::string path, Options opts);
    Result<std::unique_ptr<Conn>> Acquire();
    void Release(std::unique_ptr<Conn> c);
    // `ctx`, when given, bounds the transaction (see BoundDB).
    Status RunTx(bool write, const std::function<Status(Tx&)>& fn, const Context* ctx = nullptr);
    template <class T>
    Result<T> Collect(bool write, const std::function<Result<T>(Tx&)>& fn, const Context* ctx = nullptr) {
        std::optional<T> out;
        auto st = RunTx(write, [&](Tx& tx) -> Status {
            auto r = fn(tx);
            KYV_TRY(r);
            out.emplace(std::move(*r));
            return ok();
        }, ctx);
        KYV_TRY(st);
        return std::move(*out);
    }
    std::vector<Hook> HooksFor(std::string_view table) const;
    void CountSteps(sqlite3_stmt* s);

    std::string path_;
    Options opts_;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Conn>> idle_;
    bool closed_ = false;
    std::vector<Hook> hooks_;
    std::atomic<int64_t> vm_steps_{0};
};

// The shared handle bound to a context, for work that must stop when its owner goes (a sync
// session). Once the context ends, a running statement stops, a wait for another writer gives up,
// no transaction starts and none commits: each fails with the context's error, and the
// transaction's writes are rolled back.
class BoundDB {
public:
    BoundDB() = default;
    BoundDB(std::shared_ptr<DB> db, Context ctx) : db_(std::move(db)), ctx_(std::move(ctx)) {}

    explicit operator bool() const { return db_ != nullptr; }
    const std::shared_ptr<DB>& db() const { return db_; }
    const Context& context() const { return ctx_; }

    Status WriteTx(const std::function<Status(Tx&)>& fn) const { return db_->RunTx(true, fn, &ctx_); }
    Status ReadTx(const std::function<Status(Tx&)>& fn) const { return db_->RunTx(false, fn, &ctx_); }
    template <class T>
    Result<T> Write(const std::function<Result<T>(Tx&)>& fn) const {
        return db_->Collect<T>(true, fn, &ctx_);
    }
    template <class T>
    Result<T> Read(const std::function<Result<T>(Tx&)>& fn) const {
        return db_->Collect<T>(false, fn, &ctx_);
    }

private:
    std::shared_ptr<DB> db_;
    Context ctx_ = Context::Background();
};

// Lower-cases UTF-8 text by the Unicode simple lower-case mapping (invalid bytes kept).
std::string LowerSimple(std::string_view s);

}  // namespace kyv::todo::db
