// The task lists: inbox, active list with keyset pages, completed and archived pages, and the
// query building blocks behind them.
//
// Walks over parent links run in SQL as recursive queries joined with UNION, so a row reached
// twice (a synced A -> B -> A) is taken once and every walk ends.
#include "todo/controller/pages.h"

#include <set>

#include <fmt/format.h>

#include "common/unicode.h"
#include "todo/controller/rows.h"

namespace kyv::todo::controller {

namespace rows {

Status CollectTodos(db::Tx& tx, std::string_view sql, const db::Values& args, const Time& now,
                    std::vector<model::TodoResponse>& out) {
    return tx.Query(sql, args, [&](const db::Row& r) -> Status {
        auto t = ScanTodo(r);
        KYV_TRY(t);
        out.push_back(TodoResponseOf(*t, now));
        return ok();
    });
}

std::string InList(const std::vector<int64_t>& ids, db::Values& args) {
    std::string s = " IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        s += i ? ", ?" : "?";
        args.push_back(ids[i]);
    }
    return s + ")";
}

db::Condition And(std::vector<db::Condition> parts) {
    db::Condition out;
    for (auto& p : parts) {
        if (p.sql.empty()) continue;
        if (!out.sql.empty()) out.sql += " AND ";
        out.sql += "(" + p.sql + ")";
        for (auto& a : p.args) out.args.push_back(std::move(a));
    }
    if (out.sql.empty()) out.sql = "1";
    return out;
}

const char* const kListSource = "todos INDEXED BY idx_todos_user_created";

std::string DoneSql(std::string_view alias) {
    return fmt::format("({0}.done_at IS NOT NULL OR {0}.completion_time_unknown = 1)", alias);
}

db::Condition scopedTodos(const TodoListScope& scope, bool archived) {
    db::Condition c = LocalOwner();
    if (archived) {
        c.sql += " AND todos.archived_at IS NOT NULL";
    } else {
        c.sql += " AND todos.archived_at IS NULL";
        if (!scope.Project)
            // Not correlated: the archived projects are read once per query, not once per row.
            c.sql +=
                " AND COALESCE(todos.project_uuid, '') NOT IN (SELECT projects.uuid FROM projects WHERE "
                "projects.deleted_at IS NULL AND projects.archived_at IS NOT NULL AND "
                "COALESCE(projects.pending, false) = false)";
    }
    if (scope.Project) {
        if (scope.Project->empty()) {
            c.sql += " AND COALESCE(todos.project_uuid, '') = ''";
        } else {
            c.sql += " AND todos.project_uuid = ?";
            c.args.push_back(*scope.Project);
        }
    }
    return c;
}

db::Condition filterTodos(const TodoListScope& scope) {
    db::Condition c;
    std::string needle = db::LowerSimple(unicode::TrimSpace(scope.Search));
    if (!needle.empty()) {
        c.sql = "todo_contains(todos.content, ?)";
        c.args.push_back(needle);
    }
    if (scope.Priority) {
        if (!c.sql.empty()) c.sql += " AND ";
        c.sql += "COALESCE(todos.priority, 0) = ?";
        c.args.push_back(*scope.Priority);
    }
    return c;
}

namespace {

// A parent `par` covers the completed row `todos` when it is live, in the row's project, and
// open or without open children. Child lookups name their indexes.
std::string CoveringParent(std::string_view parent_match) {
    auto kid = [](std::string_view extra) {
        return fmt::format(
            "ch.username = par.username AND ch.deleted_at IS NULL AND ch.archived_at IS NULL AND "
            "COALESCE(ch.project_uuid, '') = COALESCE(par.project_uuid, '') AND NOT {} AND {}",
            DoneSql("ch"), extra);
    };
    return fmt::format(
        "EXISTS (SELECT 1 FROM todos par WHERE {} AND par.username = todos.username AND par.deleted_at IS NULL AND "
        "par.archived_at IS NULL AND par.id <> todos.id AND "
        "COALESCE(par.project_uuid, '') = COALESCE(todos.project_uuid, '') AND (NOT {} OR ("
        "NOT EXISTS (SELECT 1 FROM todos ch INDEXED BY idx_todos_parent_uuid WHERE ch.parent_uuid = par.uuid AND {}) "
        "AND NOT EXISTS (SELECT 1 FROM todos ch INDEXED BY idx_todos_parent_id WHERE ch.parent_id = par.id AND {}))))",
        parent_match, DoneSql("par"), kid("par.uuid <> ''"), kid("COALESCE(ch.parent_uuid, '') = ''"));
}

}  // namespace

db::Condition completedList(const TodoListScope& scope) {
    db::Condition done{DoneSql("todos"), {}};
    db::Condition nesting;
    if (!scope.Flat) {
        nesting.sql = fmt::format(
            "(COALESCE(todos.parent_uuid, '') = '' AND todos.parent_id IS NULL) OR (NOT {} AND NOT {})",
            CoveringParent("COALESCE(todos.parent_uuid, '') <> '' AND par.uuid = todos.parent_uuid"),
            CoveringParent("COALESCE(todos.parent_uuid, '') = '' AND par.id = todos.parent_id"));
    }
    return And({scopedTodos(scope, false), filterTodos(scope), done, nesting});
}

Status todoDescendants(db::Tx& tx, const db::Condition& roots, const Time& now,
                       std::vector<model::TodoResponse>& out) {
    constexpr std::string_view kChild =
        "c.username = ? AND c.deleted_at IS NULL AND c.archived_at IS NULL AND "
        "COALESCE(c.project_uuid, '') = f.project";
    std::string sql = fmt::format(
        "WITH RECURSIVE found(id, uuid, project) AS ("
        "SELECT todos.id, todos.uuid, COALESCE(todos.project_uuid, '') FROM todos WHERE {0} "
        "UNION SELECT c.id, c.uuid, COALESCE(c.project_uuid, '') FROM found f "
        "JOIN todos c INDEXED BY idx_todos_parent_uuid ON c.parent_uuid = f.uuid WHERE f.uuid <> '' AND {1} "
        "UNION SELECT c.id, c.uuid, COALESCE(c.project_uuid, '') FROM found f "
        "JOIN todos c INDEXED BY idx_todos_parent_id ON c.parent_id = f.id WHERE COALESCE(c.parent_uuid, '') = '' AND {1}) "
        "SELECT {2} FROM todos WHERE todos.id IN (SELECT id FROM found) "
        "ORDER BY julianday(todos.created_at), todos.created_at, todos.id",
        roots.sql, kChild, TodoColumns());
    db::Values args = roots.args;
    args.emplace_back(std::string(kLocalUser));
    args.emplace_back(std::string(kLocalUser));
    return CollectTodos(tx, sql, args, now, out);
}

namespace {

// True for a row with a parent link and an open ancestor, walking up through live, unarchived
// rows of user "local" in the project of the row below.
std::string OpenAncestorSql() {
    constexpr std::string_view kParent =
        "p.username = ? AND p.deleted_at IS NULL AND p.archived_at IS NULL AND "
        "COALESCE(p.project_uuid, '') = up.project";
    return fmt::format(
        "EXISTS (WITH RECURSIVE up(id, uuid, parent_uuid, parent_id, project, open) AS ("
        "SELECT todos.id, todos.uuid, COALESCE(todos.parent_uuid, ''), todos.parent_id, "
        "COALESCE(todos.project_uuid, ''), 0 "
        "UNION SELECT p.id, p.uuid, COALESCE(p.parent_uuid, ''), p.parent_id, COALESCE(p.project_uuid, ''), NOT {0} "
        "FROM up JOIN todos p ON p.uuid = up.parent_uuid WHERE up.parent_uuid <> '' AND {1} "
        "UNION SELECT p.id, p.uuid, COALESCE(p.parent_uuid, ''), p.parent_id, COALESCE(p.project_uuid, ''), NOT {0} "
        "FROM up JOIN todos p ON p.id = up.parent_id WHERE up.parent_uuid = '' AND {1}) "
        "SELECT 1 FROM up WHERE up.open)",
        DoneSql("p"), kParent);
}

}  // namespace

db::Condition ActivePageQuery(const std::optional<ActiveTodoCursor>& cursor) {
    // The cursor compares created_at as stored text, so a page continues exactly after the row it
    // was made from and the scan stays on idx_todos_user_created.
    std::string sql = fmt::format("SELECT {} FROM todos WHERE todos.username = ? AND todos.archived_at IS NULL AND "
                                  "todos.deleted_at IS NULL",
                                  TodoColumns());
    db::Values args{std::string(kLocalUser)};
    if (cursor) {
        if (cursor->CreatedAt) {
            sql += " AND (todos.created_at, todos.id) > (?, ?)";
            args.emplace_back(*cursor->CreatedAt);
        } else {
            sql += " AND (todos.created_at IS NOT NULL OR todos.id > ?)";
        }
        args.emplace_back(cursor->ID > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(cursor->ID));
    }
    sql += fmt::format(" AND (NOT {} OR ((COALESCE(todos.parent_uuid, '') <> '' OR todos.parent_id IS NOT NULL) AND {}))",
                       DoneSql("todos"), OpenAncestorSql());
    args.emplace_back(std::string(kLocalUser));
    args.emplace_back(std::string(kLocalUser));
    sql += " ORDER BY todos.created_at, todos.id LIMIT ?";
    args.emplace_back(kActivePageSize + 1);
    return {std::move(sql), std::move(args)};
}

db::Condition TodoPageList(const TodoListScope& scope, bool archived) {
    return archived ? And({scopedTodos(scope, true), filterTodos(scope)}) : completedList(scope);
}

db::Condition TodoPageSelect(const TodoListScope& scope, bool archived, int64_t offset) {
    db::Condition list = TodoPageList(scope, archived);
    std::string order = archived ? "julianday(todos.archived_at) DESC, todos.id DESC"
                                 : "julianday(COALESCE(todos.done_at, todos.created_at)) DESC, todos.id DESC";
    // The completed list's conditions are costly per row, so a window count gives its total in the
    // same pass as the page; the archive's count runs on the index alone and stays separate.
    list.sql = fmt::format("SELECT {}{} FROM {} WHERE {} ORDER BY {} LIMIT ? OFFSET ?", TodoColumns(),
                           archived ? "" : ", COUNT(*) OVER ()", kListSource, list.sql, order);
    list.args.emplace_back(static_cast<int64_t>(archived ? kArchivePageSize : kCompletedPageSize));
    list.args.emplace_back(offset);
    return list;
}

}  // namespace rows

namespace {

using model::TodoResponse;

Status archiveParentNames(db::Tx& tx, const std::vector<TodoResponse>& page_rows, TodoPage& page) {
    page.ParentNames.emplace();
    std::vector<int64_t> ids;
    for (const auto& r : page_rows) ids.push_back(static_cast<int64_t>(r.ID));
    db::Values args;
    constexpr std::string_view kParent =
        "p.username = ? AND p.deleted_at IS NULL AND p.archived_at IS NOT NULL";
    std::string in1 = rows::InList(ids, args);
    args.emplace_back(std::string(kLocalUser));
    std::string in2 = rows::InList(ids, args);
    args.emplace_back(std::string(kLocalUser));
    std::string sql = fmt::format(
        "SELECT t.id, p.content FROM todos t JOIN todos p ON p.uuid = t.parent_uuid "
        "WHERE t.id{0} AND COALESCE(t.parent_uuid, '') <> '' AND {2} "
        "UNION ALL SELECT t.id, p.content FROM todos t JOIN todos p ON p.id = t.parent_id "
        "WHERE t.id{1} AND COALESCE(t.parent_uuid, '') = '' AND {2}",
        in1, in2, kParent);
    std::set<uint64_t> seen;
    return tx.Query(sql, args, [&](const db::Row& r) -> Status {
        auto id = static_cast<uint64_t>(r.Int(0));
        if (seen.insert(id).second) page.ParentNames->emplace_back(id, r.Text(1));
        return ok();
    });
}

Result<int64_t> Count(db::Tx& tx, const db::Condition& where) {
    int64_t n = 0;
    auto st = tx.QueryRow(fmt::format("SELECT COUNT(*) FROM {} WHERE {}", rows::kListSource, where.sql), where.args, [&](const db::Row& r) -> Status {
        n = r.Int(0);
        return ok();
    });
    KYV_TRY(st);
    return n;
}

Result<TodoPage> readTodoPage(db::DB& database, const TodoPageRequest& req, bool archived, const Time& now) {
    if (req.Offset < 0) return fail("invalid todo page offset");
    return database.Read<TodoPage>([&](db::Tx& tx) -> Result<TodoPage> {
        TodoPage page;
        db::Condition list = rows::TodoPageList(req.Scope, archived);
        if (!archived) {
            auto all_done = Count(tx, rows::And({rows::scopedTodos(req.Scope, false), {rows::DoneSql("todos"), {}}}));
            KYV_TRY(all_done);
            page.AllDone = *all_done;
        }
        auto select = rows::TodoPageSelect(req.Scope, archived, req.Offset);
        auto st = tx.Query(select.sql, select.args, [&](const db::Row& r) -> Status {
            auto t = rows::ScanTodo(r);
            KYV_TRY(t);
            if (!archived) page.Total = r.Int(rows::TodoColumnCount());
            page.Rows.push_back(TodoResponseOf(*t, now));
            return ok();
        });
        KYV_TRY(st);
        if (archived || page.Rows.empty()) {
            auto total = Count(tx, list);
            KYV_TRY(total);
            page.Total = *total;
        }
        auto end = req.Offset + static_cast<int64_t>(page.Rows.size());
        if (end < page.Total) page.NextOffset = end;

        std::set<uint64_t> on_page;
        for (const auto& r : page.Rows) on_page.insert(r.ID);
        if (!archived && req.Offset == 0 && req.TargetID != 0 && !on_page.contains(req.TargetID) &&
            req.TargetID <= static_cast<uint64_t>(INT64_MAX)) {
            db::Values targs = list.args;
            targs.emplace_back(static_cast<int64_t>(req.TargetID));
            st = rows::CollectTodos(
                tx, fmt::format("SELECT {} FROM todos WHERE ({}) AND todos.id = ?", rows::TodoColumns(), list.sql),
                targs, now, page.Related);
            KYV_TRY(st);
        }
        if (!archived && !req.Scope.Flat && !page.Rows.empty()) {
            std::vector<int64_t> ids(on_page.begin(), on_page.end());
            db::Condition roots;
            roots.sql = "todos.id" + rows::InList(ids, roots.args);
            std::vector<TodoResponse> family;
            st = rows::todoDescendants(tx, roots, now, family);
            KYV_TRY(st);
            for (auto& r : family) {
                // The target row already leads "related".
                bool listed = !page.Related.empty() && page.Related.front().ID == r.ID;
                if (!on_page.contains(r.ID) && !listed) page.Related.push_back(std::move(r));
            }
        }
        if (archived && !page.Rows.empty()) {
            st = archiveParentNames(tx, page.Rows, page);
            KYV_TRY(st);
        }
        return page;
    });
}

}  // namespace

Result<std::vector<TodoResponse>> Pages::GetLiteInboxTasks() {
    Time now = core_.clock().Now();
    std::vector<TodoResponse> out;
    auto st = core_.database()->ReadTx([&](db::Tx& tx) {
        return rows::CollectTodos(
            tx,
            fmt::format("SELECT {} FROM todos WHERE todos.username = ? AND todos.deleted_at IS NULL AND "
                        "todos.archived_at IS NULL AND NOT {} AND COALESCE(todos.project_uuid, '') = '' AND "
                        "COALESCE(todos.parent_uuid, '') = '' AND todos.parent_id IS NULL "
                        "ORDER BY julianday(todos.created_at) DESC, todos.created_at DESC, todos.id DESC LIMIT 5",
                        rows::TodoColumns(), rows::DoneSql("todos")),
            {std::string(kLocalUser)}, now, out);
    });
    KYV_TRY(st);
    return out;
}

Result<std::vector<TodoResponse>> Pages::GetActiveTodos() {
    Time now = core_.clock().Now();
    return core_.database()->Read<std::vector<TodoResponse>>([&](db::Tx& tx) -> Result<std::vector<TodoResponse>> {
        std::vector<TodoResponse> out;
        db::Condition roots = rows::LocalOwner();
        roots.sql += " AND todos.archived_at IS NULL AND NOT " + rows::DoneSql("todos");
        KYV_TRY(rows::todoDescendants(tx, roots, now, out));
        return out;
    });
}

Result<ActiveTodoPage> Pages::GetActiveTodoPage(const std::optional<ActiveTodoCursor>& cursor) {
    Time now = core_.clock().Now();
    db::Condition query = rows::ActivePageQuery(cursor);
    static const int kCreatedAtColumn = rows::TodoColumnIndex("created_at");
    return core_.database()->Read<ActiveTodoPage>([&](db::Tx& tx) -> Result<ActiveTodoPage> {
        ActiveTodoPage page;
        std::optional<std::string> last_created;
        uint64_t last_id = 0;
        int n = 0;
        auto st = tx.Query(query.sql, query.args, [&](const db::Row& r) -> Status {
            if (++n > kActivePageSize) return ok();
            auto t = rows::ScanTodo(r);
            KYV_TRY(t);
            last_created = r.OptText(kCreatedAtColumn);
            last_id = t->ID;
            page.Rows.push_back(TodoResponseOf(*t, now));
            return ok();
        });
        KYV_TRY(st);
        if (n > kActivePageSize) page.Next = ActiveTodoCursor{last_created, last_id};
        return page;
    });
}

Result<TodoPage> Pages::GetCompletedTodoPage(const TodoPageRequest& req) {
    return readTodoPage(*core_.database(), req, false, core_.clock().Now());
}

Result<TodoPage> Pages::GetArchivedTodoPage(const TodoPageRequest& req) {
    return readTodoPage(*core_.database(), req, true, core_.clock().Now());
}

}  // namespace kyv::todo::controller
