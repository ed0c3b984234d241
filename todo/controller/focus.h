#pragma once
// The daily focus list (the tasks whose focus date is a day, ranked by their focus order) and the
// daily brief's context of today's tasks with its two actions on one task. "Today" is the current
// date in the local time zone.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "todo/controller/core.h"
#include "todo/controller/materials.h"
#include "todo/controller/tasks.h"

namespace kyv::todo::controller {

inline constexpr char kBriefDayChanged[] = "BRIEF_DAY_CHANGED";
inline constexpr char kFocusDayRequired[] = "focus day required";
inline constexpr char kRefreshFocus[] = "task changed; refresh focus";

struct DailyBriefContext {
    std::string Day;
    std::string AsOf;      // RFC 3339 to the second, local offset
    std::string Snapshot;  // 64 lower-case hex digits over the tasks' uuids and revisions
    std::vector<model::TodoResponse> Tasks;
    Json ToJson() const;
};

class Focus {
public:
    Focus(Core& core, Tasks& tasks, Materials& materials) : core_(core), tasks_(tasks), materials_(materials) {}

    // Today's tasks of the material scope: every one not archived, and those archived after being
    // completed today; ordered by uuid.
    Result<DailyBriefContext> GetDailyBriefContext(std::string_view day);
    // The same context as the JSON text of its ToJson, written row by row as the tasks are read.
    Result<std::string> GetDailyBriefContextText(std::string_view day);
    // "focus" puts the task on today's focus list; "tomorrow" plans it (and moves its focus from
    // today) for the next day.
    Result<model::TodoResponse> UpdateDailyBriefTask(std::string_view uuid, std::string_view revision,
                                                     std::string_view day, std::string_view action);
    // Every local task not archived, and the archived ones focused on `day`.
    Result<std::vector<model::TodoResponse>> GetDailyFocusTasks(std::string_view day);
    // Gives the day's open focus tasks the positions 1, 2, ... in the order of `list_json`, a JSON
    // array of {"id", "updatedAt"} naming each of them once at its current revision.
    Result<std::vector<model::TodoResponse>> ReorderDailyFocus(std::string_view day, std::string_view list_json);

private:
    std::string Today() const;
    // Reads the context's tasks in one transaction, handing each to `take` in order, and sets the
    // snapshot. With `expect`, first stores an upper bound of their number there.
    Status readBrief(std::string_view day, const Time& now, std::size_t* expect,
                     const std::function<void(model::TodoResponse&&)>& take, std::string& snapshot);

    Core& core_;
    Tasks& tasks_;
    Materials& materials_;
};

}  // namespace kyv::todo::controller
