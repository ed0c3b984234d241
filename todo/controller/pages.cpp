// The task lists: inbox, active list with keyset pages, completed and archived pages, and the
// query building blocks behind them.
//
// Walks over parent links run in SQL as recursive queries joined with UNION, or, where a page
// needs them for a few rows, as index lookups row by row whose cost no planner statistics can
// change. Either way a row reached twice (a synced A -> B -> A) is taken once and every walk ends.
#include "todo/controller/pages.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/unicode.h"
#include "todo/controller/rows.h"
#include "todo/db/search.h"

namespace kyv::todo::controller {

namespace rows {

// Appends to out without clearing it, so several queries can fill one list. A row that fails to
// scan ends the query with that error, and rows already appended stay in out.
Status CollectTodos(db::Tx& tx, std::string_view sql, const db::Values& args, const Time& now,
                    std::vector<model::TodoResponse>& out) {
    return tx.Query(sql, args, [&](const db::Row& r) -> Status {
        auto t = ScanTodo(r);
        KYV_TRY(t);
        out.push_back(TodoResponseOf(*t, now));
        return ok();
    });
}

// Returns the text and appends the ids to args in one step, so call it at the point where its
// placeholders come in the statement. Ids 4, 7, 9 give " IN (?, ?, ?)" and three bound values.
std::string InList(const std::vector<int64_t>& ids, db::Values& args) {
    std::string s = " IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        s += i ? ", ?" : "?";
        args.push_back(ids[i]);
    }
    return s + ")";
}

// Brackets each part, because parts such as completedNesting contain a bare OR that would
// otherwise swallow its neighbours. Empty parts are skipped, bound values keep the order of the
// text, and with nothing left the result is "1", which is valid after WHERE.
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

// INDEXED BY makes SQLite refuse to prepare a statement that cannot use the named index, so
// conditions combined with this source must keep that index usable.
const char* const kListSource = "todos INDEXED BY idx_todos_user_created";

// A task can be done without a known time, which is why the lists sort by COALESCE(done_at,
// created_at) and do not rely on done_at alone.
std::string DoneSql(std::string_view alias) {
    return fmt::format("({0}.done_at IS NOT NULL OR {0}.completion_time_unknown = 1)", alias);
}

// Scope.Project has three states: unset takes rows of any project, "" takes rows without one, and
// a uuid takes exactly that project. Leaving out archived projects applies just to the unset case,
// so naming an archived project still lists its unarchived rows.
db::Condition scopedTodos(const TodoListScope& scope, bool archived) {
    db::Condition c = LocalOwner();
    if (archived) {
        c.sql += " AND todos.archived_at IS NOT NULL";
    } else {
        // In the project test below, COALESCE keeps rows without a project: NULL NOT IN (...) is
        // NULL for a non-empty list and would drop them.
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

// Returns an empty condition when nothing is filtered, so callers must pass it through And or
// substitute "1" themselves. A search of spaces alone counts as no search.
db::Condition filterTodos(const TodoListScope& scope) {
    db::Condition c;
    std::string needle = db::LowerSimple(unicode::TrimSpace(scope.Search));
    if (!needle.empty()) {
        c.sql = "todo_contains(todos.content, ?)";
        c.args.push_back(needle);
    }
    if (scope.Priority) {
        if (!c.sql.empty()) c.sql += " AND ";
        // A missing priority is treated as 0, so filtering on 0 also finds rows that never had
        // one.
        c.sql += "COALESCE(todos.priority, 0) = ?";
        c.args.push_back(*scope.Priority);
    }
    return c;
}

namespace {

// A parent `par` covers the completed row `todos` when it is live, in the row's project, and
// open or without open children. Child lookups name their indexes.
std::string CoveringParent(std::string_view parent_match) {
    // Builds the test for an open child of par in the same project. The extra clause keeps the two
    // kinds of link apart, so that an empty uuid never matches children whose parent uuid is
    // empty.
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

// Decides whether a done row stands on its own in the list or is shown beneath a parent. Rows
// without a link pass at once; others pass when no parent covers them. The uuid link wins, and the
// id link counts only when the uuid is empty. A flat list gets an empty condition, so subtasks are
// listed as rows too.
db::Condition completedNesting(const TodoListScope& scope) {
    if (scope.Flat) return {};
    return {fmt::format("(COALESCE(todos.parent_uuid, '') = '' AND todos.parent_id IS NULL) OR (NOT {} AND NOT {})",
                        CoveringParent("COALESCE(todos.parent_uuid, '') <> '' AND par.uuid = todos.parent_uuid"),
                        CoveringParent("COALESCE(todos.parent_uuid, '') = '' AND par.id = todos.parent_id")),
            {}};
}

db::Condition completedList(const TodoListScope& scope) {
    return And({scopedTodos(scope, false), filterTodos(scope), {DoneSql("todos"), {}}, completedNesting(scope)});
}

std::optional<std::string> SearchMatch(const TodoListScope& scope) {
    std::string needle = db::LowerSimple(unicode::TrimSpace(scope.Search));
    if (needle.empty()) return std::nullopt;
    return db::ContentSearchMatch(needle);
}

db::Condition CompletedSearchPass(const TodoListScope& scope, const std::string& match) {
    db::Condition where = And({scopedTodos(scope, false), {DoneSql("todos"), {}}, filterTodos(scope)});
    db::Condition nesting = completedNesting(scope);
    db::Condition c;
    c.sql = fmt::format(
        "SELECT todos.id, julianday(COALESCE(todos.done_at, todos.created_at)), CASE WHEN {} THEN 1 ELSE 0 END "
        "FROM {} CROSS JOIN todos ON todos.id = {}.rowid WHERE {} MATCH ? AND {}",
        nesting.sql.empty() ? "1" : nesting.sql, db::kContentSearchTable, db::kContentSearchTable,
        db::kContentSearchTable, where.sql);
    // Values are bound in the order of the text: nesting in the SELECT list, then the MATCH text,
    // then the WHERE part.
    c.args = std::move(nesting.args);
    c.args.emplace_back(match);
    for (auto& v : where.args) c.args.push_back(std::move(v));
    return c;
}

// Returns every done row in scope, flagged 0 when the search or nesting leaves it out. The caller
// needs those rows for its "all done" count, so neither test may move into WHERE.
db::Condition CompletedPass(const TodoListScope& scope) {
    db::Condition filter = filterTodos(scope), nesting = completedNesting(scope);
    db::Condition where = And({scopedTodos(scope, false), {DoneSql("todos"), {}}});
    // CASE runs the search only on done rows and the costly nesting test only on rows it found.
    db::Condition c;
    c.sql = fmt::format(
        "SELECT todos.id, julianday(COALESCE(todos.done_at, todos.created_at)), "
        "CASE WHEN {} THEN CASE WHEN {} THEN 1 ELSE 0 END ELSE 0 END FROM {} WHERE {}",
        filter.sql.empty() ? "1" : filter.sql, nesting.sql.empty() ? "1" : nesting.sql, kListSource, where.sql);
    // Filter and nesting come before where because they sit in the SELECT list. With priority 2
    // and project "p", the 2 has to be bound before "p".
    for (auto* part : {&filter, &nesting, &where})
        for (auto& v : part->args) c.args.push_back(std::move(v));
    return c;
}

Status todoDescendants(db::Tx& tx, const db::Condition& roots, const Time& now,
                       std::vector<model::TodoResponse>& out) {
    // A child has to share its parent's project to be followed; one in another project is skipped,
    // and its own children are not reached through it.
    constexpr std::string_view kChild =
        "c.username = ? AND c.deleted_at IS NULL AND c.archived_at IS NULL AND "
        "COALESCE(c.project_uuid, '') = f.project";
    // One branch follows uuid links, the other id links for children without a parent uuid. The
    // f.uuid <> '' test keeps a row without a uuid from adopting children whose parent uuid is
    // empty.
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
    // Bound twice because the child test appears in both recursive branches, each with its own
    // placeholder.
    args.emplace_back(std::string(kLocalUser));
    args.emplace_back(std::string(kLocalUser));
    return CollectTodos(tx, sql, args, now, out);
}

namespace {

// The live, unarchived rows of user "local" in one project that hang below a row: by its uuid
// (when it has one) and by its id (children without a parent uuid). Each is a lookup through the
// child index, whatever the planner's statistics say.
std::string ChildrenSql(bool by_uuid) {
    return fmt::format(
        "SELECT {}, julianday(todos.created_at) FROM todos INDEXED BY {} WHERE {} AND todos.username = ? AND "
        "todos.deleted_at IS NULL AND todos.archived_at IS NULL AND COALESCE(todos.project_uuid, '') = ?",
        TodoColumns(), by_uuid ? "idx_todos_parent_uuid" : "idx_todos_parent_id",
        by_uuid ? "todos.parent_uuid = ?" : "todos.parent_id = ? AND COALESCE(todos.parent_uuid, '') = ''");
}

}  // namespace

Status pageDescendants(db::Tx& tx, const std::vector<int64_t>& roots, const Time& now,
                       std::vector<model::TodoResponse>& out) {
    static const int kIdColumn = TodoColumnIndex("id"), kCreatedColumn = TodoColumnIndex("created_at");
    static const std::string by_uuid = ChildrenSql(true), by_id = ChildrenSql(false);
    struct Found {
        std::optional<double> day;  // julianday(created_at); NULL sorts first
        std::optional<std::string> created;
        model::Zido todo;
    };
    std::vector<Found> found;
    std::unordered_set<int64_t> seen;
    std::size_t next = 0;  // the first found row whose children are not yet read
    auto take = [&](const db::Row& r) -> Status {
        // Recorded before the scan, so a repeated row is dropped without being parsed or queued
        // again.
        if (!seen.insert(r.Int(kIdColumn)).second) return ok();
        auto t = ScanTodo(r);
        KYV_TRY(t);
        int day = TodoColumnCount();
        found.push_back(Found{r.IsNull(day) ? std::nullopt : std::optional<double>(r.Real(day)),
                              r.OptText(kCreatedColumn), std::move(*t)});
        return ok();
    };
    // Without roots the query is skipped, and with it the empty IN list. The roots are loaded by
    // id with no further test, so choosing valid ones is up to the caller.
    if (!roots.empty()) {
        db::Values args;
        std::string sql = fmt::format("SELECT {}, julianday(todos.created_at) FROM todos WHERE todos.id{}",
                                      TodoColumns(), InList(roots, args));
        KYV_TRY(tx.Query(sql, args, take));
    }
    // Breadth first; a row reached twice (a synced A -> B -> A) is taken once, so every walk ends.
    for (; next < found.size(); ++next) {
        // These are copies on purpose: take appends to found while the queries run, which may move
        // its storage and would leave references into found[next] dangling.
        std::string uuid = found[next].todo.UUID, project = found[next].todo.ProjectUUID;
        auto id = static_cast<int64_t>(found[next].todo.ID);
        // An empty uuid would match children that merely lack a parent uuid. Those are read by the
        // id query below, which runs for each row.
        if (!uuid.empty()) KYV_TRY(tx.Query(by_uuid, {uuid, std::string(kLocalUser), project}, take));
        KYV_TRY(tx.Query(by_id, {id, std::string(kLocalUser), project}, take));
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.day != b.day) return a.day < b.day;
        if (a.created != b.created) return a.created < b.created;
        return a.todo.ID < b.todo.ID;
    });
    out.reserve(out.size() + found.size());
    for (const auto& f : found) out.push_back(TodoResponseOf(f.todo, now));
    return ok();
}

namespace {

// Whether a done row with a parent link has an open ancestor, walking up through live,
// unarchived rows of user "local" in the row's project. Point lookups through the uuid index and
// the primary key; a row met twice is not walked again, so a cycle ends the walk.
class AncestorWalk {
public:
    explicit AncestorWalk(db::Tx& tx) : tx_(tx) {}

    // Example: C is done under B, which is done under open A. The first lookup finds B and queues
    // its link, the second finds A open, and the result is true. The project stays fixed for the
    // whole walk, so an ancestor in another project ends that branch.
    Result<bool> OpenAbove(int64_t id, std::string parent_uuid, std::optional<int64_t> parent_id,
                           const std::string& project) {
        static const std::string by_uuid = ParentSql("todos.uuid = ?");
        static const std::string by_id = ParentSql("todos.id = ?");
        // One object serves many rows, so state from the previous walk has to go first. The
        // starting row is entered as seen, so a cycle leading back to it adds nothing.
        seen_.clear();
        seen_.insert(id);
        frontier_.clear();
        frontier_.push_back({std::move(parent_uuid), parent_id});
        bool open = false;
        while (!frontier_.empty() && !open) {
            Link l = std::move(frontier_.back());
            frontier_.pop_back();
            auto visit = [&](const db::Row& r) -> Status {
                if (!seen_.insert(r.Int(0)).second) return ok();
                // Column 3 is the done flag. Setting open ends the outer loop, though the current
                // query still delivers its remaining rows.
                if (!r.Bool(3)) open = true;
                frontier_.push_back({r.Text(1), r.IsNull(2) ? std::nullopt : std::optional<int64_t>(r.Int(2))});
                return ok();
            };
            // A uuid link that finds no row is final; the parent id is not tried in its place. A
            // link with neither value marks the top and simply drops out.
            if (!l.uuid.empty()) {
                KYV_TRY(tx_.Query(by_uuid, {l.uuid, std::string(kLocalUser), project}, visit));
            } else if (l.id) {
                KYV_TRY(tx_.Query(by_id, {*l.id, std::string(kLocalUser), project}, visit));
            }
        }
        return open;
    }

private:
    struct Link {
        std::string uuid;  // "" when the link is by id
        std::optional<int64_t> id;
    };
    // The visitor reads these columns by position: 0 id, 1 parent uuid, 2 parent id, 3 done. The
    // match value is bound first, then user and project.
    static std::string ParentSql(std::string_view match) {
        return fmt::format(
            "SELECT todos.id, COALESCE(todos.parent_uuid, ''), todos.parent_id, {} FROM todos WHERE {} AND "
            "todos.username = ? AND todos.deleted_at IS NULL AND todos.archived_at IS NULL AND "
            "COALESCE(todos.project_uuid, '') = ?",
            DoneSql("todos"), match);
    }
    // Held by reference, so a walk must not outlive the transaction it was made in.
    db::Tx& tx_;
    std::unordered_set<int64_t> seen_;
    std::vector<Link> frontier_;
};

}  // namespace

// Returns a complete statement without LIMIT: the caller still drops some done rows, so SQL cannot
// know when a page is full.
db::Condition ActivePageQuery(const std::optional<ActiveTodoCursor>& cursor) {
    // The cursor compares created_at as stored text, so a page continues exactly after the row it
    // was made from and the scan stays on idx_todos_user_created. Done rows come with a parent
    // link only; whether one has an open ancestor is decided per row by AncestorWalk.
    std::string sql = fmt::format("SELECT {}, {} FROM todos WHERE todos.username = ? AND todos.archived_at IS NULL AND "
                                  "todos.deleted_at IS NULL",
                                  TodoColumns(), DoneSql("todos"));
    db::Values args{std::string(kLocalUser)};
    if (cursor) {
        // Rows without created_at sort first. After such a row with id 5, undated id 7 and every
        // dated row still follow, while undated id 3 is past. With a dated cursor, the comparison
        // is NULL for undated rows, which leaves them out, as they belong to earlier pages.
        if (cursor->CreatedAt) {
            sql += " AND (todos.created_at, todos.id) > (?, ?)";
            args.emplace_back(*cursor->CreatedAt);
        } else {
            sql += " AND (todos.created_at IS NOT NULL OR todos.id > ?)";
        }
        // Clamped because ids above INT64_MAX would turn negative in the cast, and rows with the
        // same created_at would be let through again.
        args.emplace_back(cursor->ID > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(cursor->ID));
    }
    // A done row without a parent link cannot have an open ancestor, so it is removed here and
    // costs no walk.
    sql += fmt::format(" AND (NOT {} OR COALESCE(todos.parent_uuid, '') <> '' OR todos.parent_id IS NOT NULL)",
                       DoneSql("todos"));
    sql += " ORDER BY todos.created_at, todos.id";
    return {std::move(sql), std::move(args)};
}

db::Condition TodoPageList(const TodoListScope& scope, bool archived) {
    return archived ? And({scopedTodos(scope, true), filterTodos(scope)}) : completedList(scope);
}

// Tied archive times are ordered by id, which keeps a row from changing place between two offset
// pages. Limit and offset are bound after the list's own values.
db::Condition ArchivePageSelect(const TodoListScope& scope, int64_t offset) {
    db::Condition list = TodoPageList(scope, true);
    list.sql = fmt::format("SELECT {} FROM {} WHERE {} ORDER BY julianday(todos.archived_at) DESC, todos.id DESC "
                           "LIMIT ? OFFSET ?",
                           TodoColumns(), kListSource, list.sql);
    list.args.emplace_back(static_cast<int64_t>(kArchivePageSize));
    list.args.emplace_back(offset);
    return list;
}

}  // namespace rows

namespace {

using model::TodoResponse;

// Ends the active list's row scan once the page and the row after it are read.
constexpr std::string_view kPageFull = "active_page_full";

// Finds the names of archived parents for an archive page; a parent that is live or deleted gets
// no entry. ParentNames is created first, so it is present even when no name is found.
Status archiveParentNames(db::Tx& tx, const std::vector<TodoResponse>& page_rows, TodoPage& page) {
    page.ParentNames.emplace();
    std::vector<int64_t> ids;
    for (const auto& r : page_rows) ids.push_back(static_cast<int64_t>(r.ID));
    db::Values args;
    constexpr std::string_view kParent =
        "p.username = ? AND p.deleted_at IS NULL AND p.archived_at IS NOT NULL";
    // The ids and the user are bound once for each half of the UNION, in the order ids, user, ids,
    // user. Reordering the halves means reordering these calls.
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
    // If several parent rows share a uuid, a task appears more than once; the first name read is
    // kept.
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

// One pass over the scoped done rows gives "all done", the list's total and the page's ids; the
// kept ids stay within a few pages past the offset, whatever the list's length.
Status readCompletedRows(db::Tx& tx, const TodoPageRequest& req, const Time& now, TodoPage& page) {
    struct Key {
        std::optional<double> day;  // NULL comes last
        int64_t id;
    };
    // Newest first, with ids breaking ties so that no two rows rank equal and pages do not
    // overlap. An empty day is less than any value, so it goes last under ">".
    auto before = [](const Key& a, const Key& b) { return a.day != b.day ? a.day > b.day : a.id > b.id; };
    // Relies on readTodoPage having refused negative offsets, since the cast to an unsigned type
    // would make one huge.
    const std::size_t keep = static_cast<std::size_t>(req.Offset) + static_cast<std::size_t>(kCompletedPageSize);
    std::vector<Key> keys;
    auto trim = [&] {
        if (keys.size() <= keep) return;
        // Moves the best keep entries to the front without sorting them. A dropped row already has
        // keep better ones ahead of it, so it can never reach this page.
        std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(keep) - 1, keys.end(), before);
        keys.resize(keep);
    };
    // A search the content index serves reads only the rows it may match, and counts the others.
    std::optional<std::string> match = rows::SearchMatch(req.Scope);
    if (match) {
        // The search pass returns just the matching rows, so the number of done rows in scope
        // needs its own query here.
        db::Condition done = rows::And({rows::scopedTodos(req.Scope, false), {rows::DoneSql("todos"), {}}});
        KYV_TRY(tx.QueryRow("SELECT COUNT(*) FROM todos INDEXED BY idx_todos_user_done WHERE " + done.sql, done.args,
                            [&](const db::Row& r) -> Status {
                                page.AllDone = r.Int(0);
                                return ok();
                            }));
    }
    db::Condition pass = match ? rows::CompletedSearchPass(req.Scope, *match) : rows::CompletedPass(req.Scope);
    KYV_TRY(tx.Query(pass.sql, pass.args, [&](const db::Row& r) -> Status {
        // Without an index match the pass returns each done row in scope, so counting rows gives
        // the same figure as the separate query.
        if (!match) ++page.AllDone;
        // Column 2 is the listed flag. Rows with 0 have been counted as done but belong neither to
        // the total nor to the page.
        if (!r.Bool(2)) return ok();
        ++page.Total;
        keys.push_back(Key{r.IsNull(1) ? std::nullopt : std::optional<double>(r.Real(1)), r.Int(0)});
        // Trims only after a large surplus, so the cost spreads over many rows. With keep at 200,
        // the first trim comes at 1425 keys.
        if (keys.size() > keep && keys.size() - keep > keep + 1024) trim();
        return ok();
    }));
    trim();
    std::sort(keys.begin(), keys.end(), before);
    // An offset at or past the end gives an empty page with its totals set, and avoids a query
    // with an empty id list.
    if (static_cast<int64_t>(keys.size()) <= req.Offset) return ok();
    std::vector<int64_t> ids;
    for (auto k = keys.begin() + static_cast<std::ptrdiff_t>(req.Offset); k != keys.end(); ++k) ids.push_back(k->id);
    db::Values args;
    std::vector<model::TodoResponse> found;
    // CollectTodos takes args by reference, so it sees the ids that InList adds while the
    // arguments are being evaluated.
    KYV_TRY(rows::CollectTodos(tx, fmt::format("SELECT {} FROM todos WHERE todos.id{}", rows::TodoColumns(),
                                               rows::InList(ids, args)),
                               args, now, found));
    // The IN query promises no order, so rows are found again by id and placed in the sorted order
    // of the keys.
    std::unordered_map<uint64_t, std::size_t> at;
    for (std::size_t i = 0; i < found.size(); ++i) at.emplace(found[i].ID, i);
    for (int64_t id : ids)
        if (auto it = at.find(static_cast<uint64_t>(id)); it != at.end()) page.Rows.push_back(std::move(found[it->second]));
    return ok();
}

Result<TodoPage> readTodoPage(db::DB& database, const TodoPageRequest& req, bool archived, const Time& now) {
    if (req.Offset < 0) return fail("invalid todo page offset");
    // Everything runs in one read transaction, so rows, total and related tasks describe the same
    // state.
    return database.Read<TodoPage>([&](db::Tx& tx) -> Result<TodoPage> {
        TodoPage page;
        db::Condition list = rows::TodoPageList(req.Scope, archived);
        if (archived) {
            auto select = rows::ArchivePageSelect(req.Scope, req.Offset);
            KYV_TRY(rows::CollectTodos(tx, select.sql, select.args, now, page.Rows));
            auto total = Count(tx, list);
            KYV_TRY(total);
            page.Total = *total;
        } else {
            KYV_TRY(readCompletedRows(tx, req, now, page));
        }
        Status st;
        auto end = req.Offset + static_cast<int64_t>(page.Rows.size());
        // Left unset on the last page. Offset 50 with 50 rows and a total of 120 gives 100; offset
        // 100 with 20 rows gives none.
        if (end < page.Total) page.NextOffset = end;

        std::set<uint64_t> on_page;
        for (const auto& r : page.Rows) on_page.insert(r.ID);
        // A target row missing from the first completed page is fetched separately, so a caller
        // can show it at once. It must still meet the list's condition, so a search that excludes
        // it or a parent that covers it yields nothing. Ids above INT64_MAX are ruled out before
        // the cast.
        if (!archived && req.Offset == 0 && req.TargetID != 0 && !on_page.contains(req.TargetID) &&
            req.TargetID <= static_cast<uint64_t>(INT64_MAX)) {
            db::Values targs = list.args;
            targs.emplace_back(static_cast<int64_t>(req.TargetID));
            st = rows::CollectTodos(
                tx, fmt::format("SELECT {} FROM todos WHERE ({}) AND todos.id = ?", rows::TodoColumns(), list.sql),
                targs, now, page.Related);
            KYV_TRY(st);
        }
        // Adds the subtasks that nesting hides behind the page's rows. A flat list has them as
        // rows already. The result also contains the page's own rows, which the loop below filters
        // out.
        if (!archived && !req.Scope.Flat && !page.Rows.empty()) {
            std::vector<int64_t> ids(on_page.begin(), on_page.end());
            std::vector<TodoResponse> family;
            st = rows::pageDescendants(tx, ids, now, family);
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

// Picks the five newest open tasks that have neither a project nor a parent link of either kind.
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

// Starts from the open rows and walks down, so a done subtask appears when something above it is
// open. GetActiveTodoPage settles the same question from the other end, walking up from each done
// row.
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

// Reads rows in cursor order, decides on done rows one at a time and stops the scan itself once
// the page is full. The callback holds the paging state, so its order of steps matters.
Result<ActiveTodoPage> Pages::GetActiveTodoPage(const std::optional<ActiveTodoCursor>& cursor) {
    Time now = core_.clock().Now();
    db::Condition query = rows::ActivePageQuery(cursor);
    static const int kCreatedAtColumn = rows::TodoColumnIndex("created_at"), kIdColumn = rows::TodoColumnIndex("id"),
                     kParentUuidColumn = rows::TodoColumnIndex("parent_uuid"),
                     kParentIdColumn = rows::TodoColumnIndex("parent_id"),
                     kProjectColumn = rows::TodoColumnIndex("project_uuid"), kDoneColumn = rows::TodoColumnCount();
    return core_.database()->Read<ActiveTodoPage>([&](db::Tx& tx) -> Result<ActiveTodoPage> {
        ActiveTodoPage page;
        page.Rows.reserve(kActivePageSize);
        rows::AncestorWalk walk(tx);
        std::optional<std::string> last_created;
        uint64_t last_id = 0;
        bool more = false;
        auto st = tx.Query(query.sql, query.args, [&](const db::Row& r) -> Status {
            if (r.Bool(kDoneColumn)) {
                auto open = walk.OpenAbove(r.Int(kIdColumn), r.Text(kParentUuidColumn),
                                           r.IsNull(kParentIdColumn) ? std::nullopt
                                                                     : std::optional<int64_t>(r.Int(kParentIdColumn)),
                                           r.Text(kProjectColumn));
                KYV_TRY(open);
                // Skipped before the page-full check, so trailing done rows without an open
                // ancestor cannot announce a next page that would be empty.
                if (!*open) return ok();
            }
            // Reached only by a further row that belongs in the list, so a list of exactly
            // kActivePageSize rows gets no next cursor. The error returned here is just the way to
            // end the query.
            if (page.Rows.size() == kActivePageSize) {
                more = true;
                return fail(Error("active page full", std::string(kPageFull)));
            }
            auto t = rows::ScanTodo(r);
            KYV_TRY(t);
            // Kept as stored text, since ActivePageQuery compares it with the column as text; a
            // reformatted time could skip or repeat rows.
            last_created = r.OptText(kCreatedAtColumn);
            last_id = t->ID;
            page.Rows.push_back(TodoResponseOf(std::move(*t), now));
            return ok();
        });
        // The page-full error is the expected end of a scan and is dropped here; other errors go
        // to the caller.
        if (!st && !st.error().is(kPageFull)) return fail(st.error());
        // Points at the last row kept, not at the one that ended the scan, which therefore opens
        // the next page.
        if (more) page.Next = ActiveTodoCursor{last_created, last_id};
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
