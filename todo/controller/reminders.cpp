/*
 * Serves the device's reminder preferences, lists the tasks whose reminders are due, and turns an
 * action on a reminder into a task change. An action first finds the task within the reminder
 * scope, then passes its numeric id and the caller's revision to the task calls, which do the
 * writing. No task row is written here directly.
 */
#include "todo/controller/reminders.h"

#include <fmt/format.h>

#include "todo/controller/errors.h"
#include "todo/controller/rows.h"
#include "todo/model/model.h"

namespace kyv::todo::controller {
namespace {

using model::TodoResponse;

// 09:00 local time on the calendar day after `now`'s local date.
Time TomorrowMorning(const Time& now) {
    CivilTime today = now.Local().Civil();
    // Noon of today plus a day lies inside tomorrow whatever the zone's transitions.
    CivilTime tomorrow = Time::FromCivil({today.year, today.month, today.day, 12, 0, 0, 0}, now.Local().Offset())
                             .Add(std::chrono::hours(24))
                             .Local()
                             .Civil();
    // Only the date is taken from the sum. On a day with a clock change, noon plus 24 hours may
    // read 11:00 or 13:00, so the hour is set anew. Month and year ends need no extra care:
    // 2025-12-31 gives 2026-01-01.
    return LocalTime({tomorrow.year, tomorrow.month, tomorrow.day, 9, 0, 0, 0});
}

}  // namespace

Json ReminderPreference::ToJson() const {
    Json j = Json::object();
    j["enabled"] = Enabled;
    j["language"] = Language;
    return j;
}

// A missing or null member keeps its default, disabled or an empty language. Null in place of the
// whole object is an error. Which languages exist is not checked here.
Result<ReminderPreference> ReminderPreference::FromJson(const Json& j) {
    if (!j.is_object())
        return fail(Error(fmt::format("json: cannot unmarshal {} into reminder preferences", model::JsonKindName(j))));
    ReminderPreference p;
    if (j.contains("enabled") && !j["enabled"].is_null()) {
        if (!j["enabled"].is_boolean()) return fail(model::UnmarshalTypeError(j["enabled"], "enabled", "bool"));
        p.Enabled = j["enabled"].get<bool>();
    }
    if (j.contains("language") && !j["language"].is_null()) {
        if (!j["language"].is_string()) return fail(model::UnmarshalTypeError(j["language"], "language", "string"));
        p.Language = j["language"].get<std::string>();
    }
    return p;
}

// The lambda holds a reference, so core must outlive the filter.
reminders::Filter ReminderFilter(const Core& core) {
    return [&core] { return core.ReminderFilter(); };
}

Result<ReminderPreference> Reminders::GetReminderPreferences() {
    auto p = reminders::GetPreferences(core_.database());
    KYV_TRY(p);
    return ReminderPreference{p->Enabled, p->Language};
}

Status Reminders::SetReminderPreferences(const ReminderPreference& p) {
    return reminders::SetPreferences(core_.database(), {1, p.Enabled, p.Language});
}

Result<std::vector<TodoResponse>> Reminders::GetDueTaskReminders() {
    // One clock reading serves both the search and the responses, so a task is selected and its
    // expiry judged at the same instant.
    Time now = core_.clock().Now();
    reminders::Engine engine(core_.database(), nullptr, ReminderFilter(core_), &core_.clock());
    auto due = engine.Due(now);
    KYV_TRY(due);
    std::vector<TodoResponse> out;
    for (const auto& t : *due) out.push_back(TodoResponseOf(t, now));
    return out;
}

Result<TodoResponse> Reminders::UpdateDueTaskReminder(std::string_view id, std::string_view revision,
                                                      std::string_view action) {
    // Tested before any read, so an empty revision is reported even when the id or the action is
    // wrong as well.
    if (revision.empty()) return fail(kTaskRevisionRequired);
    db::Condition scope = rows::And({rows::AnyOwner(), core_.ReminderFilter()});
    // This read ends before the write begins. A change made in between is caught by the revision
    // handed on below, not by this lookup.
    auto task = core_.database()->Read<model::Zido>([&](db::Tx& tx) { return rows::LoadTodoText(tx, id, scope); });
    KYV_TRY(task);
    std::string task_id = std::to_string(task->ID);
    // Completing takes its own path and does not patch the reminder, which stays stored on the
    // task.
    if (action == "complete") return tasks_.setTodoStatusAtRevision(task_id, "completed", revision);

    Time now = core_.clock().Now();
    // Stays null for "dismiss"; the patch then carries an explicit null, which clears the stored
    // reminder.
    Json reminder;
    if (action == "10m" || action == "1h" || action == "tomorrow") {
        // Counted from now, not from the time the reminder was due: one due at 01:00 and snoozed
        // by "10m" at 01:05:07.5 moves to 01:15:07.5.
        Time at = action == "10m"  ? now.Add(std::chrono::minutes(10))
                  : action == "1h" ? now.Add(std::chrono::hours(1))
                                   : TomorrowMorning(now);
        reminder = Json::object();
        reminder["kind"] = "absolute";
        reminder["at"] = at.Local().RFC3339Nano();
    } else if (action != "dismiss") {
        return fail(kInvalidReminderAction);
    }
    Json patch = Json::object();
    patch["reminder"] = std::move(reminder);
    return tasks_.PatchTodoIfCurrent(task_id, json::Write(patch), revision);
}

Result<TodoResponse> Reminders::GetReminderTask(std::string_view uuid) {
    Time now = core_.clock().Now();
    db::Condition scope = core_.ReminderQuery();
    auto t = core_.database()->Read<model::Zido>([&](db::Tx& tx) { return rows::LoadTodoByUUID(tx, uuid, scope); });
    KYV_TRY(t);
    return TodoResponseOf(*t, now);
}

}  // namespace kyv::todo::controller
