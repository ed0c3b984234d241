#pragma once
// Execution epochs: one counter per principal, kept in the settings rows "pro.core.epoch.<principal>".
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "todo/db/db.h"
#include "todo/pro/store/area.h"

namespace kyv::todo::pro::store {

// Prefix of the execution epoch rows.
inline constexpr std::string_view kEpochPrefix = "pro.core.epoch.";

class Epochs : detail::Area {
public:
    explicit Epochs(std::shared_ptr<db::DB> db, Clock* clock = &SystemClock::instance()) : Area(std::move(db), clock) {}

    // The principal's next epoch (1 first); its row is the settings table's.
    Result<uint64_t> AllocateExecutionEpoch(std::string_view principal);
};

}  // namespace kyv::todo::pro::store
