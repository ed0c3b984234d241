// The task graph: the link columns of every live task of user "local", read once by moves and
// the archive operations, which then resolve parents and descendants in memory.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "todo/controller/rows.h"
#include "todo/db/scan.h"

namespace kyv::todo::controller::rows {

// Builds the graph in two passes: the query fills the rows, then both maps record each row's
// position. NULL sorts first in SQLite, so unarchived tasks come before archived ones.
Result<TaskGraph> ReadTaskGraph(db::Tx& tx) {
    TaskGraph g;
    auto st = tx.Query(
        "SELECT id, uuid, COALESCE(parent_uuid, ''), parent_id, updated_at, archived_at IS NOT NULL, "
        "done_at IS NOT NULL OR completion_time_unknown = 1, COALESCE(project_uuid, '') FROM "
        "todos INDEXED BY idx_todos_user_created WHERE username = ? AND deleted_at IS NULL "
        "ORDER BY username, archived_at, created_at, id",
        {std::string(kLocalUser)}, [&](const db::Row& r) -> Status {
            GraphRow row;
            KYV_TRY(db::Scan(r, row.id, row.uuid, row.parent_uuid, row.parent_id, row.updated_at, row.archived, row.done,
                             row.project));
            row.token = row.updated_at.RFC3339Nano();
            g.rows.push_back(std::move(row));
            return ok();
        });
    KYV_TRY(st);
    // The maps hold positions in the vector, not ids, so rows must not be reordered or erased
    // afterwards.
    for (std::size_t i = 0; i < g.rows.size(); ++i) {
        g.by_id.emplace(g.rows[i].id, i);
        g.by_uuid.emplace(g.rows[i].uuid, i);
    }
    return g;
}

std::optional<std::size_t> TaskGraph::Find(uint64_t id) const {
    // A larger id would turn negative in the cast: 2^64-1 would look up -1.
    if (id > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    if (auto it = by_id.find(static_cast<int64_t>(id)); it != by_id.end()) return it->second;
    return std::nullopt;
}

// A non-empty parent_uuid decides alone: if no row in the graph has it, the task counts as having
// no parent, even when parent_id would match.
std::optional<std::size_t> TaskGraph::Parent(std::size_t i) const {
    const GraphRow& r = rows[i];
    if (!r.parent_uuid.empty()) {
        if (auto it = by_uuid.find(r.parent_uuid); it != by_uuid.end()) return it->second;
        return std::nullopt;
    }
    if (r.parent_id)
        if (auto it = by_id.find(*r.parent_id); it != by_id.end()) return it->second;
    return std::nullopt;
}

// Unlike Parent, falls back to parent_id when the uuid finds no row. With an unmatched parent_uuid
// and parent_id 4 present, Parent gives nullopt and this gives the row of task 4.
std::optional<std::size_t> TaskGraph::UpParent(std::size_t i) const {
    const GraphRow& r = rows[i];
    if (!r.parent_uuid.empty())
        if (auto it = by_uuid.find(r.parent_uuid); it != by_uuid.end()) return it->second;
    if (r.parent_id)
        if (auto it = by_id.find(*r.parent_id); it != by_id.end()) return it->second;
    return std::nullopt;
}

// Needs one entry in `marked` per row; the non-zero ones are the starting tasks, and their
// descendants are added in place. A row is queued at most once, so a cycle of parent links still
// ends.
void TaskGraph::AddDescendants(std::vector<char>& marked) const {
    // Inverts Parent, so a link that only UpParent resolves is not followed here.
    std::vector<std::vector<std::size_t>> children(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (auto p = Parent(i)) children[*p].push_back(i);
    std::deque<std::size_t> work;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (marked[i]) work.push_back(i);
    while (!work.empty()) {
        std::size_t i = work.front();
        work.pop_front();
        for (std::size_t c : children[i])
            if (!marked[c]) {
                marked[c] = 1;
                work.push_back(c);
            }
    }
}

}  // namespace kyv::todo::controller::rows
