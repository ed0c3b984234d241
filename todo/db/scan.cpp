/*
 * Turns one result column into one typed field, the overload being chosen by the field's type. The
 * variadic Scan templates call these in column order and stop at the first failure, which only the
 * two time overloads can report.
 */
#include "todo/db/scan.h"

namespace kyv::todo::db::detail {

Status ScanColumn(const Row& r, int i, std::string& out) {
    out = r.Text(i);
    return ok();
}

Status ScanColumn(const Row& r, int i, std::optional<std::string>& out) {
    out = r.OptText(i);
    return ok();
}

Status ScanColumn(const Row& r, int i, int64_t& out) {
    out = r.Int(i);
    return ok();
}

Status ScanColumn(const Row& r, int i, std::optional<int64_t>& out) {
    // Int gives 0 for NULL, so this test keeps an absent value apart from a stored 0.
    if (r.IsNull(i)) out.reset();
    else out = r.Int(i);
    return ok();
}

Status ScanColumn(const Row& r, int i, uint64_t& out) {
    out = static_cast<uint64_t>(r.Int(i));
    return ok();
}

Status ScanColumn(const Row& r, int i, std::optional<uint64_t>& out) {
    if (r.IsNull(i)) out.reset();
    else out = static_cast<uint64_t>(r.Int(i));
    return ok();
}

Status ScanColumn(const Row& r, int i, bool& out) {
    out = r.Bool(i);
    return ok();
}

Status ScanColumn(const Row& r, int i, Time& out) {
    auto t = r.TimeAt(i);
    KYV_TRY(t);
    out = *t;
    return ok();
}

Status ScanColumn(const Row& r, int i, std::optional<Time>& out) {
    auto t = r.OptTime(i);
    KYV_TRY(t);
    out = *t;
    return ok();
}

}  // namespace kyv::todo::db::detail
