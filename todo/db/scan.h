#pragma once
// Reading result rows into records, one way for every reader: the columns of a row in SELECT order
// into typed fields, and the queries that collect such records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "todo/db/db.h"

namespace kyv::todo::db {

namespace detail {
// One column into one field: NULL reads as the empty text, 0, false or the zero time, and as
// "none" into an optional.
Status ScanColumn(const Row& r, int i, std::string& out);
Status ScanColumn(const Row& r, int i, std::optional<std::string>& out);
Status ScanColumn(const Row& r, int i, int64_t& out);
Status ScanColumn(const Row& r, int i, std::optional<int64_t>& out);
Status ScanColumn(const Row& r, int i, uint64_t& out);
Status ScanColumn(const Row& r, int i, std::optional<uint64_t>& out);
Status ScanColumn(const Row& r, int i, bool& out);
Status ScanColumn(const Row& r, int i, Time& out);
Status ScanColumn(const Row& r, int i, std::optional<Time>& out);
}  // namespace detail

// Reads the columns `first`, `first` + 1, ... into `fields`; a stored time that does not parse
// fails, naming its column.
template <class... T>
Status ScanFrom(const Row& r, int first, T&... fields) {
    Status st;
    int i = first;
    (void)((st = detail::ScanColumn(r, i++, fields)) && ...);
    return st;
}

// The same from the first column.
template <class... T>
Status Scan(const Row& r, T&... fields) {
    return ScanFrom(r, 0, fields...);
}

// Every row of the query as a record `read` makes of it (a Result<T> from a Row).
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

// The first row of the query as such a record; NotFound when there is none.
template <class T, class F>
Result<T> First(Tx& tx, std::string_view sql, const Values& args, F read) {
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

}  // namespace kyv::todo::db
