// Rules of the Daily focus view: today's list, its order, and the candidates the picker offers.
import { dayStart, deadlineDay, isOverdue, localDay } from './dates.js'

const key = (t) => (t.uuid ? t.uuid : String(t.id))
const textCompare = (a, b) => (a < b ? -1 : a > b ? 1 : 0)

// The day before a "YYYY-MM-DD" day.
export function dayBefore(day) {
  const d = dayStart(day)
  if (!d) return ''
  d.setDate(d.getDate() - 1)
  return localDay(d)
}

// The day's focus tasks by focus order, then uuid (or id) as text.
export function focusList(tasks, day) {
  return tasks
    .filter((t) => t.focusDate === day)
    .sort((a, b) => (a.focusOrder || 0) - (b.focusOrder || 0) || textCompare(key(a), key(b)))
}

// The unfinished list with the task at `index` swapped with its neighbour in `direction` (-1, 1);
// null when there is no such neighbour.
export function swapped(list, index, direction) {
  const other = index + direction
  if (index < 0 || index >= list.length || other < 0 || other >= list.length) return null
  const next = list.slice()
  ;[next[index], next[other]] = [next[other], next[index]]
  return next
}

// Open tasks not yet chosen for the day, outside archived projects, within the picker's project
// choice ("all", "inbox" or a project uuid) and search text.
export function candidates(tasks, { day, project, search, hiddenProjects }) {
  const needle = String(search || '').trim().toLowerCase()
  return tasks.filter(
    (t) =>
      !t.isDone &&
      !t.archivedAt &&
      t.focusDate !== day &&
      !(t.projectUuid && hiddenProjects.has(t.projectUuid)) &&
      (project === 'all' || (project === 'inbox' ? !t.projectUuid : t.projectUuid === project)) &&
      (!needle || String(t.content).toLowerCase().includes(needle)),
  )
}

export const REASONS = ['todayDeadline', 'overdue', 'urgent', 'high', 'planned']
export const MAX_RECOMMENDED = 5

// Why a task is recommended for `day`, by the first rule that holds; null when none does.
export function recommendationReason(task, day, now) {
  if (deadlineDay(task) === day) return 'todayDeadline'
  if (isOverdue(task, now)) return 'overdue'
  if (task.priority === 2) return 'urgent'
  if (task.priority === 1) return 'high'
  if (task.plannedDate === day) return 'planned'
  return null
}

// At most five candidates with a reason, by reason, then uuid (or id) as text.
export function recommended(list, day, now) {
  return list
    .map((task) => ({ task, reason: recommendationReason(task, day, now) }))
    .filter((r) => r.reason)
    .sort((a, b) => REASONS.indexOf(a.reason) - REASONS.indexOf(b.reason) || textCompare(key(a.task), key(b.task)))
    .slice(0, MAX_RECOMMENDED)
}

// Candidates that were in yesterday's focus.
export function fromYesterday(list, day) {
  const before = dayBefore(day)
  return list.filter((t) => t.focusDate === before)
}
