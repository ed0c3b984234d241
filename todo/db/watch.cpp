/*
 * Answers with SQLite's data_version, read over one connection that the first call opens and later
 * calls reuse under the mutex.
 */
#include "todo/db/watch.h"

#include <sqlite3.h>

namespace kyv::todo::db {

ChangeWatch::~ChangeWatch() { sqlite3_close_v2(h_); }

Result<int64_t> ChangeWatch::Version() {
    std::lock_guard lk(mu_);
    if (!h_) {
        sqlite3* h = nullptr;
        // The pool's own flags: the path may be a URI that names them.
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                          SQLITE_OPEN_PRIVATECACHE;
        int rc = sqlite3_open_v2(path_.c_str(), &h, flags, nullptr);
        if (rc != SQLITE_OK) {
            Error e(h ? sqlite3_errmsg(h) : sqlite3_errstr(rc));
            // SQLite can hand back a handle even when opening fails. Its message is copied first,
            // since closing frees it.
            sqlite3_close_v2(h);
            return fail(std::move(e));
        }
        sqlite3_busy_timeout(h, 5000);
        h_ = h;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h_, "PRAGMA data_version", -1, &s, nullptr) != SQLITE_OK)
        return fail(Error(sqlite3_errmsg(h_)));
    const int rc = sqlite3_step(s);
    // The column has to be read before the statement is finalized.
    const int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW) return fail(Error(sqlite3_errmsg(h_)));
    return version;
}

}  // namespace kyv::todo::db
