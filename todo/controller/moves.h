#pragma once
// Moving tasks with their descendants between projects, and the one undo of a move.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "todo/controller/core.h"

namespace kyv::todo::controller {

// The task reference of move, archive and deletion requests.
struct MoveTodoItem {
    uint64_t ID = 0;
    std::string UpdatedAt;
    Json ToJson() const;
};
struct MoveTodosResult {
    std::string ExpiresAt, Token;
    std::vector<model::TodoResponse> Tasks;
    Json ToJson() const;
};
inline constexpr int kMaxMoveItems = 1000;
inline constexpr auto kMoveUndoWindow = std::chrono::seconds(60);

class Moves {
public:
    explicit Moves(Core& core) : core_(core) {}

    Result<MoveTodosResult> MoveTodos(std::string_view request_json);
    Result<std::vector<model::TodoResponse>> UndoTodoMove(std::string_view token);

private:
    Core& core_;
};

}  // namespace kyv::todo::controller
