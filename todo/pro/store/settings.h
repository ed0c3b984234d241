#pragma once
// The extension's settings: a key/value table (pro_settings) with compare-and-set.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "todo/db/db.h"
#include "todo/pro/store/area.h"

namespace kyv::todo::pro::store {

class Settings : detail::Area {
public:
    explicit Settings(std::shared_ptr<db::DB> db, Clock* clock = &SystemClock::instance()) : Area(std::move(db), clock) {}
    // The area's table, inside the caller's transaction.
    static Status Migrate(db::Tx& tx);

    // "" for a key without a row.
    Result<std::string> GetSetting(std::string_view key);
    Status SetSetting(std::string_view key, std::string_view value);
    // Sets the value only while the row holds `expected`; whether it did.
    Result<bool> ReplaceSetting(std::string_view key, std::string_view expected, std::string_view value);
    Result<std::map<std::string, std::string>> All();
    // Writes the rows in order in one transaction; `then` (when given) runs last inside it, and its
    // failure, like any other, rolls every row back.
    Status SetSettings(const std::vector<std::pair<std::string, std::string>>& rows,
                       const std::function<Status()>& then = nullptr);
};

}  // namespace kyv::todo::pro::store
