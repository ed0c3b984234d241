#pragma once
// Error texts of the task API that callers and the page match (codes by substring, "task changed"
// within longer texts); the record rules' own codes are in todo/model/errors.h.
namespace kyv::todo::controller {

inline constexpr char kTaskChanged[] = "task changed";
inline constexpr char kTaskRevisionRequired[] = "task revision required";
inline constexpr char kDatabaseNotInitialized[] = "database is not initialized";

inline constexpr char kArchiveReadOnly[] = "ARCHIVE_READ_ONLY";
inline constexpr char kArchiveTaskChanged[] = "ARCHIVE_TASK_CHANGED";
inline constexpr char kArchiveEmptySelection[] = "ARCHIVE_EMPTY_SELECTION";
inline constexpr char kArchiveUnfinishedChild[] = "ARCHIVE_UNFINISHED_CHILD";
inline constexpr char kArchiveActiveDescendant[] = "ARCHIVE_ACTIVE_DESCENDANT";
inline constexpr char kArchiveDeleteChanged[] = "ARCHIVE_DELETE_CHANGED";
inline constexpr char kArchiveRestoreProject[] = "ARCHIVE_RESTORE_PROJECT";

inline constexpr char kReminderPast[] = "REMINDER_PAST";
inline constexpr char kReminderCompletedTask[] = "REMINDER_COMPLETED_TASK";

inline constexpr char kSubtasksNotComplete[] = "SUBTASKS_NOT_COMPLETE";
inline constexpr char kSubtaskDuplicate[] = "SUBTASK_DUPLICATE";
inline constexpr char kMaterialNotFound[] = "MATERIAL_NOT_FOUND";
inline constexpr char kMaterialOperationConflict[] = "MATERIAL_OPERATION_CONFLICT";
inline constexpr char kMaterialReopenRequired[] = "MATERIAL_REOPEN_REQUIRED";

}  // namespace kyv::todo::controller
