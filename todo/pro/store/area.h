#pragma once
// Internal to the store: what every area shares (its database, clock and readiness) and the
// column declarations of its tables.
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "todo/db/db.h"
#include "todo/db/schema.h"

namespace kyv::todo::pro::store::detail {

class Area {
protected:
    Area(std::shared_ptr<db::DB> db, Clock* clock) : db_(std::move(db)), clock_(clock) {}
    // Fails with "pro store is not initialized" without a database.
    Status Ready() const;
    // Stored times are UTC so that their text order is time order.
    Time Now() const { return clock_->Now().UTC(); }

    std::shared_ptr<db::DB> db_;
    Clock* clock_;
};

// Sets the member only for a non-empty text.
inline void PutIf(Json& j, const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
}

db::Column Text(std::string name, db::IndexKind idx = db::IndexKind::None);
db::Column Sized(std::string name, int size, db::IndexKind idx = db::IndexKind::None);
db::Column Int(std::string name, db::IndexKind idx = db::IndexKind::None);
db::Column When(std::string name, db::IndexKind idx = db::IndexKind::None);
db::Column AutoID();
db::Column TextKey(std::string name, std::string type = "text");

}  // namespace kyv::todo::pro::store::detail
