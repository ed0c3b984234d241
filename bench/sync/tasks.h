#pragma once
// The tasks the sync benchmarks move: `n` of them written as the task manager stores them,
// unowned (the first account that syncs claims them); task i shows `pictures[i]` when given.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/uuid.h"
#include "todo/db/db.h"
#include "todo/db/todo_rows.h"

namespace kyv::bench {

inline Status WriteTasks(todo::db::DB& db, int n, const std::vector<std::string>& pictures = {}) {
    return db.WriteTx([&](todo::db::Tx& tx) -> Status {
        const Time now = SystemClock::instance().Now();
        for (int i = 0; i < n; ++i) {
            todo::model::Zido t;
            t.UUID = uuid::NewRandom();
            t.Content = fmt::format("task {} with a line of ordinary length to carry", i);
            t.Username = "local";
            t.Priority = i % 3;
            t.CreatedAt = t.UpdatedAt = now;
            if (static_cast<std::size_t>(i) < pictures.size()) t.Images = std::vector<std::string>{pictures[i]};
            KYV_TRY(tx.Insert("todos", todo::db::TodoInsertRow(t)));
        }
        return ok();
    });
}

}  // namespace kyv::bench
