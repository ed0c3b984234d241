/*
 * Keeps string settings as key/value rows of pro_settings. Apart from Migrate, which works inside
 * the caller's transaction, each operation checks Ready and then does its work in one read or
 * write transaction, so nothing is cached between calls. Plain writes all go through SetSettings;
 * ReplaceSetting is the conditional one.
 */
#include "todo/pro/store/settings.h"

namespace kyv::todo::pro::store {

using db::Row;
using db::Tx;

Status Settings::Migrate(Tx& tx) { return db::Migrate(tx, {"pro_settings", {detail::TextKey("key"), detail::Text("value")}}); }

Result<std::string> Settings::GetSetting(std::string_view key) {
    KYV_TRY(Ready());
    return db_->Read<std::string>([&](Tx& tx) -> Result<std::string> {
        std::string v;
        auto st = tx.QueryRow("SELECT value FROM pro_settings WHERE key = ?", {key}, [&](const Row& r) -> Status {
            v = r.Text(0);
            return ok();
        });
        // A missing row is no error: v stays empty and is returned. Other query failures pass
        // through.
        if (!st && !db::IsNotFound(st.error())) return fail(st.error());
        return v;
    });
}

Status Settings::SetSetting(std::string_view key, std::string_view value) {
    return SetSettings({{std::string(key), std::string(value)}});
}

Status Settings::SetSettings(const std::vector<std::pair<std::string, std::string>>& rows,
                             const std::function<Status()>& then) {
    if (auto st = Ready(); !st) return st;
    return db_->WriteTx([&](Tx& tx) -> Status {
        // Rows are applied in order, so when a key appears twice the later value stays.
        for (const auto& [key, value] : rows) {
            auto r = tx.Exec(
                "INSERT INTO pro_settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                {key, value});
            KYV_TRY(r);
        }
        return then ? then() : ok();
    });
}

Result<bool> Settings::ReplaceSetting(std::string_view key, std::string_view expected, std::string_view value) {
    KYV_TRY(Ready());
    return db_->Write<bool>([&](Tx& tx) -> Result<bool> {
        auto n = tx.Exec("UPDATE pro_settings SET value = ? WHERE key = ? AND value = ?", {value, key, expected});
        KYV_TRY(n);
        // The key is unique, so the update reaches one row at most. Zero rows means the key is
        // missing or holds another value, which is an answer of false and not a failure.
        return *n == 1;
    });
}

Result<std::map<std::string, std::string>> Settings::All() {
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

}  // namespace kyv::todo::pro::store
