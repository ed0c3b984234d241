#pragma once
// Error codes of the record rules; the page and the callers match them by substring.
namespace kyv::todo::model {

inline constexpr char kReminderInvalid[] = "REMINDER_INVALID";
inline constexpr char kReminderDeadlineRequired[] = "REMINDER_DEADLINE_REQUIRED";
inline constexpr char kReminderZoneInvalid[] = "REMINDER_ZONE_INVALID";
inline constexpr char kMaterialLimit[] = "MATERIAL_LIMIT";
inline constexpr char kMaterialInvalid[] = "MATERIAL_INVALID";
inline constexpr char kMaterialImageMissing[] = "MATERIAL_IMAGE_MISSING";

}  // namespace kyv::todo::model
