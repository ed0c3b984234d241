/*
 * Holds the data passed to and from the archive calls and the class that runs them. The class
 * keeps only a reference to Core, so that Core must outlive it. Deletion takes two steps:
 * PrepareArchivedTodoDeletion returns items, and DeleteArchivedTodos takes such items as request
 * text.
 */
#pragma once
// Archive, restore and deletion of finished tasks together with their families.
#include <cstddef>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "todo/controller/core.h"
#include "todo/controller/moves.h"
#include "todo/controller/pages.h"

namespace kyv::todo::controller {

struct ArchiveTodosResult {
    std::vector<uint64_t> IDs;
    Json ToJson() const;  // {"ids", "count"}
};
struct ArchiveDeleteScope {
    TodoListScope Scope;
    std::vector<MoveTodoItem> Items;
    // Off by default: a scope with no items and All unset is refused with ARCHIVE_EMPTY_SELECTION,
    // not read as everything.
    bool All = false;
    static Result<ArchiveDeleteScope> FromJson(const Json& j);
};
inline constexpr std::size_t kArchiveWriteChunk = 500;

class Archive {
public:
    explicit Archive(Core& core) : core_(core) {}

    Result<ArchiveTodosResult> ArchiveTodos(std::string_view request_json);
    Result<ArchiveTodosResult> ArchiveCompletedTodoScope(const TodoListScope& scope);
    Result<std::vector<model::TodoResponse>> GetArchivedTodos();
    Result<ArchiveTodosResult> RestoreArchivedTodos(const std::vector<uint64_t>& ids);
    Result<ArchiveTodosResult> DeleteArchivedTodos(std::string_view request_json);
    Result<std::vector<MoveTodoItem>> PrepareArchivedTodoDeletion(const ArchiveDeleteScope& scope);

private:
    Core& core_;
};

}  // namespace kyv::todo::controller
