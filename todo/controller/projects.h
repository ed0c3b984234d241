#pragma once
// Projects: list, create, edit, archive and reactivate, snapshot, and the gates that keep tasks
// out of projects that cannot take them.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "todo/controller/core.h"

namespace kyv::todo::controller {

// The project as the web UI sees it.
struct ProjectView {
    uint64_t ID = 0;
    std::string UUID, Name, Goal;
    int64_t SortOrder = 0;
    bool Archived = false, Pending = false;
    std::string UpdatedAt;
    Json ToJson() const;
};
struct ProjectSnapshot {
    ProjectView Project;
    std::vector<model::TodoResponse> Tasks;
    Json ToJson() const;
};
ProjectView ProjectResponse(const model::Project& p);

// ---- rules shared with other areas and subsystems ----
using model::ValidateProjectText;
// The gate of every operation that puts a task into a project; "" passes.
Status ActiveProject(db::Tx& tx, std::string_view project_uuid);
// Parent and project links of a new task; may change them.
Status PrepareTodoProject(db::Tx& tx, model::Zido& todo);

class Projects {
public:
    explicit Projects(Core& core) : core_(core) {}

    Result<std::vector<ProjectView>> GetProjects();
    Result<ProjectView> CreateProject(std::string_view name, std::string_view goal);
    Result<ProjectView> UpdateProject(std::string_view uuid, std::string_view patch_json);
    Result<ProjectView> SetProjectState(std::string_view uuid, std::string_view state);
    Result<ProjectSnapshot> GetProjectSnapshot(std::string_view uuid);

private:
    Core& core_;
};

}  // namespace kyv::todo::controller
