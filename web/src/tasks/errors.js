// Error texts of the backend mapped to message keys: the first code found in the text wins.
import { errorText } from '../bridge/transport.js'

export function mapError(err, table, fallback) {
  const text = errorText(err)
  for (const [code, key] of table) if (text.includes(code)) return key
  return fallback
}

// REMINDER_INVALID is the page's own: a reminder whose time does not resolve.
const REMINDER_CODES = [
  'REMINDER_PAST',
  'REMINDER_INVALID',
  'REMINDER_DEADLINE_REQUIRED',
  'REMINDER_ZONE_INVALID',
  'REMINDER_COMPLETED_TASK',
  'REMINDER_PERMISSION_DENIED',
  'REMINDER_PERMISSION_UNAVAILABLE',
  'REMINDER_NATIVE_UNAVAILABLE',
]
const REMINDER_TABLE = REMINDER_CODES.map((c) => [c, `taskReminder.error.${c.slice('REMINDER_'.length)}`])

const ARCHIVE_TABLE = [
  ['ARCHIVE_UNFINISHED_CHILD', 'archive.unfinishedChild'],
  ['ARCHIVE_ACTIVE_DESCENDANT', 'archive.activeDescendant'],
  ['ARCHIVE_TASK_CHANGED', 'archive.changed'],
  ['ARCHIVE_DELETE_CHANGED', 'archive.changed'],
  ['ARCHIVE_RESTORE_PROJECT', 'archive.restoreProject'],
  ['ARCHIVE_READ_ONLY', 'archive.readOnly'],
]

const MATERIAL_TABLE = [
  ['task changed', 'materials.changed'],
  ['ARCHIVE', 'materials.archived'],
  ['LIMIT', 'materials.limit'],
]

export const reminderErrorKey = (err) => mapError(err, REMINDER_TABLE, 'taskReminder.saveFailed')
export const archiveErrorKey = (err) => mapError(err, ARCHIVE_TABLE, 'archive.operationFailed')
export const materialErrorKey = (err) => mapError(err, MATERIAL_TABLE, 'materials.failed')
// The backend's answer for a task that no longer exists (deleted in another tab or window, or by
// sync). Only the bare text: "parent task: record not found" and the like name another record.
export const taskGone = (err) => errorText(err) === 'record not found'

// Writes of list controls, chips and the focus toggle.
export const writeErrorKey = (err) =>
  taskGone(err) ? 'toast.taskDeleted' : mapError(err, [['task changed', 'calendar.taskChanged']], 'calendar.saveFailed')
export const moveErrorKey = (err) =>
  mapError(err, [['detach_required', 'projects.detachRequired']], 'projects.operationFailed')

// The composer: the reminder texts the details use, else its own failure text.
export function composerErrorKey(err) {
  return errorText(err).includes('REMINDER_') ? reminderErrorKey(err) : 'toast.addTaskFailed'
}

// The details drawer: reminder codes first, then revision failures.
export function drawerErrorKey(err) {
  if (errorText(err).includes('REMINDER_')) return reminderErrorKey(err)
  return writeErrorKey(err)
}
