// Rules of the Calendar view: the month grid, which tasks it shows, their places on days, and what
// a drop onto a day or the unscheduled list changes.
import { deadlineDay, isOverdue, localDay } from './dates.js'
import { inScope } from './list.js'

export const GRID_CELLS = 42

// 42 days beginning on the Monday on or before the month's first day (month 0-11).
export function monthGrid(year, month) {
  const first = new Date(year, month, 1)
  first.setFullYear(year)
  const back = (first.getDay() + 6) % 7
  const cells = []
  for (let i = 0; i < GRID_CELLS; i++) {
    const d = new Date(first)
    d.setDate(1 - back + i)
    cells.push({ day: localDay(d), date: d.getDate(), inMonth: d.getMonth() === first.getMonth() })
  }
  return cells
}

// The month after adding `delta` months to {year, month}.
export function shiftMonth({ year, month }, delta) {
  const m = year * 12 + month + delta
  return { year: Math.floor(m / 12), month: ((m % 12) + 12) % 12 }
}

// Tasks the calendar shows: not archived; finished only when asked for; of no project or of an
// active project; in the project filter's scope; containing the search text.
export function calendarTasks(tasks, { scope, search, showCompleted, hiddenProjects }) {
  const needle = String(search || '').trim().toLowerCase()
  return tasks.filter(
    (t) =>
      !t.archivedAt &&
      (showCompleted || !t.isDone) &&
      !(t.projectUuid && hiddenProjects.has(t.projectUuid)) &&
      inScope(t, scope, hiddenProjects) &&
      (!needle || String(t.content).toLowerCase().includes(needle)),
  )
}

// Priority first, unfinished before finished, then by id.
function compareEntries(a, b) {
  return (b.priority || 0) - (a.priority || 0) || (a.isDone ? 1 : 0) - (b.isDone ? 1 : 0) || a.id - b.id
}

// Entries per day: a task stands on its planned day and on its deadline day. On its deadline day
// it is flagged as the deadline and, when planned for another day, marked as such.
export function entriesByDay(tasks) {
  const days = new Map()
  const put = (day, entry) => {
    let list = days.get(day)
    if (!list) days.set(day, (list = []))
    list.push(entry)
  }
  for (const task of tasks) {
    const deadline = deadlineDay(task)
    if (task.plannedDate) put(task.plannedDate, { task, deadline: deadline === task.plannedDate, elsewhere: false })
    if (deadline && deadline !== task.plannedDate) put(deadline, { task, deadline: true, elsewhere: !!task.plannedDate })
  }
  for (const list of days.values()) list.sort((a, b) => compareEntries(a.task, b.task))
  return days
}

export function unscheduled(tasks) {
  return tasks.filter((t) => !t.plannedDate).sort(compareEntries)
}

export function overdue(tasks, now) {
  return tasks.filter((t) => isOverdue(t, now)).sort(compareEntries)
}

// The planned date a drop writes, or null when the drop changes nothing. `day` "" is the
// unscheduled list.
export function droppedPlan(task, day) {
  if (!task || task.archivedAt) return null
  return (task.plannedDate || '') === day ? null : day
}

// The drag data of a task: its id as text under the page's own type.
export const DRAG_TYPE = 'application/x-kyv-todo'

export function dragTaskId(dataTransfer) {
  const text = dataTransfer?.getData?.(DRAG_TYPE) || ''
  return /^[1-9][0-9]*$/.test(text) && Number.isSafeInteger(Number(text)) ? Number(text) : 0
}
