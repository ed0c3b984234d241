/*
 * Hands out the next number of a principal's counter, kept as decimal text in pro_settings, with
 * the read, the checks and the update in one write transaction.
 */
#include "todo/pro/store/epochs.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

namespace kyv::todo::pro::store {

using db::Row;
using db::Tx;

Result<uint64_t> Epochs::AllocateExecutionEpoch(std::string_view principal) {
    KYV_TRY(Ready());
    std::string key = std::string(kEpochPrefix) + std::string(principal);
    return db_->Write<uint64_t>([&](Tx& tx) -> Result<uint64_t> {
        // Creates the row at '0' on first use and leaves an existing one alone, so the first call
        // reads 0 and returns 1.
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
        // Tested before the general check, which would otherwise report an overlong number as bad
        // syntax.
        if (ec == std::errc::result_out_of_range)
            return fail(fmt::format("parse execution epoch \"{}\": value out of range", value));
        if (ec != std::errc() || end != value.data() + value.size() || value.empty())
            return fail(fmt::format("parse execution epoch \"{}\": invalid syntax", value));
        // One more step would wrap to 0 and hand out old epochs again.
        if (v == UINT64_MAX) return fail("execution epoch exhausted");
        uint64_t next = v + 1;
        // Matches the text just read, so a changed value updates no row and fails below.
        auto n = tx.Exec("UPDATE pro_settings SET value = ? WHERE key = ? AND value = ?", {std::to_string(next), key, value});
        KYV_TRY(n);
        if (*n != 1) return fail("execution epoch ownership conflict");
        return next;
    });
}

}  // namespace kyv::todo::pro::store
