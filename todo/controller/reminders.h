#pragma once
// The due-reminder endpoints: the device's reminder preferences, the reminders due now, the
// actions on a due reminder (complete, snooze, tomorrow morning, dismiss) and the task of a
// clicked reminder notification. Every task lookup passes the Controller's reminder scope.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "todo/controller/core.h"
#include "todo/controller/tasks.h"
#include "todo/reminders/reminders.h"

namespace kyv::todo::controller {

inline constexpr char kInvalidReminderAction[] = "invalid reminder action";

struct ReminderPreference {
    bool Enabled = false;
    std::string Language;
    Json ToJson() const;
    static Result<ReminderPreference> FromJson(const Json& j);
};

// The reminder engine's task filter over the Controller's reminder scope, read at each query.
reminders::Filter ReminderFilter(const Core& core);

class Reminders {
public:
    Reminders(Core& core, Tasks& tasks) : core_(core), tasks_(tasks) {}

    Result<ReminderPreference> GetReminderPreferences();
    Status SetReminderPreferences(const ReminderPreference& p);
    // Due now, ascending id, whether or not a notification went out or reminders are enabled.
    Result<std::vector<model::TodoResponse>> GetDueTaskReminders();
    // "complete", "10m", "1h", "tomorrow" (09:00 local next day) or "dismiss", at `revision`.
    Result<model::TodoResponse> UpdateDueTaskReminder(std::string_view id, std::string_view revision,
                                                      std::string_view action);
    // Archived and completed tasks too.
    Result<model::TodoResponse> GetReminderTask(std::string_view uuid);

private:
    Core& core_;
    Tasks& tasks_;
};

}  // namespace kyv::todo::controller
