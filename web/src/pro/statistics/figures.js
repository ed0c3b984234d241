// The statistics page's figures, computed from the account's tasks and focus records at a given
// "now". Everything is local time; each task and each focus record counts once (by uuid, else id).
import { dayStart, localDay } from '../../tasks/dates.js'


function instant(text) {
  if (!text) return NaN
  return new Date(text).getTime()
}

function midnight(date) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate())
}

function addDays(date, n) {
  const d = new Date(date)
  d.setDate(d.getDate() + n)
  return d
}

// Monday 00:00 of the week holding `date`.
export function weekStart(date) {
  const d = midnight(date)
  return addDays(d, -((d.getDay() + 6) % 7))
}

// Each item once: by uuid, else (tasks) by id.
function once(list, byId) {
  const uuids = new Set()
  const ids = new Set()
  const out = []
  for (const item of list || []) {
    const set = item.uuid ? uuids : ids
    const key = item.uuid || (byId ? item.id : item)
    if (set.has(key)) continue
    set.add(key)
    out.push(item)
  }
  return out
}
export const uniqueTasks = (tasks) => once(tasks, true)

// The instant a completion counts at: a finished task with a known completion time, not later than
// now; else NaN.
export function completionAt(task, now) {
  if (!task.isDone || task.completionTimeUnknown) return NaN
  const at = instant(task.doneAt)
  return at <= now ? at : NaN
}

// The start and end (the next local midnight) of date-only deadlines, read once per day text.
function dayBounds() {
  const known = new Map()
  return (day) => {
    let b = known.get(day)
    if (!b) {
      const start = dayStart(day)
      b = start ? [start.getTime(), addDays(start, 1).getTime()] : [NaN, NaN]
      known.set(day, b)
    }
    return b
  }
}

// The deadline instant of an unfinished task (a date-only deadline at the start of its day), else NaN.
export function deadlineAt(task, bounds = dayBounds()) {
  if (task.isDone) return NaN
  if (task.dueDate) return bounds(task.dueDate)[0]
  return instant(task.due)
}

// Overdue (the shared rule: open and not archived, at or past the midnight that ends a date-only
// deadline, or strictly past a timed one), ordered by deadline instant, then the higher priority.
function overdueOf(tasks, now, bounds) {
  const out = []
  for (const t of tasks) {
    if (t.isDone || t.archivedAt) continue
    if (t.dueDate) {
      const [start, end] = bounds(t.dueDate)
      if (now >= end) out.push([start, t])
    } else {
      const due = instant(t.due)
      if (now > due) out.push([due, t])
    }
  }
  return out.sort((a, b) => a[0] - b[0] || b[1].priority - a[1].priority).map(([, t]) => t)
}

// Whole percent, halves up; 100 × completed first, so that 23 of 40 is 57.5 (58), not 57.49999….
// The weekly brief's statistics are refused unless their rates are computed this way.
export function rate(completed, pending) {
  return completed + pending === 0 ? 0 : Math.round((100 * completed) / (completed + pending))
}

// The time of one focus record counted today: its overlap with [midnight, now], scaled down when
// the record's own milliseconds are fewer than its span; 0 for a record whose end is not after its
// start.
export function focusToday(record, from, to) {
  const start = instant(record.startedAt)
  const end = instant(record.endedAt)
  if (!(end > start)) return 0
  const overlap = Math.min(end, to) - Math.max(start, from)
  if (!(overlap > 0)) return 0
  const ms = Math.max(0, Number(record.milliseconds) || 0)
  return Math.min(overlap, (ms * overlap) / (end - start))
}

// Focus time as the page shows it: whole minutes, or "less than a minute" for more than 0.
export function focusLabel(ms, t) {
  if (ms > 0 && ms < 60000) return t('statistics.lessMinute')
  return t('statistics.minutes', { n: Math.floor(ms / 60000) })
}

export function computeFigures(tasks, records, nowDate) {
  const now = nowDate.getTime()
  const list = uniqueTasks(tasks)
  const today = midnight(nowDate)
  const tomorrow = addDays(today, 1)
  const monday = weekStart(nowDate)
  const nextMonday = addDays(monday, 7)
  const trendFrom = addDays(today, -6)

  // One pass over the tasks for every period.
  const period = (from, to) => ({ from: from.getTime(), to: to.getTime(), completed: 0, pending: 0 })
  const day = period(today, tomorrow)
  const week = period(monday, nextMonday)
  const trendDays = Array.from({ length: 8 }, (_, i) => addDays(trendFrom, i).getTime())
  const trendCounts = new Array(7).fill(0)
  const bounds = dayBounds()
  const completedToday = []
  for (const t of list) {
    const done = completionAt(t, now)
    if (!Number.isNaN(done)) {
      for (const p of [day, week]) if (done >= p.from && done < p.to) p.completed++
      if (done >= day.from) completedToday.push([done, t])
      if (done >= trendDays[0] && done < trendDays[7]) {
        let i = 6
        while (done < trendDays[i]) i--
        trendCounts[i]++
      }
      continue
    }
    const due = deadlineAt(t, bounds)
    if (!Number.isNaN(due)) for (const p of [day, week]) if (due >= p.from && due < p.to) p.pending++
  }
  const trend = trendCounts.map((count, i) => ({ day: localDay(new Date(trendDays[i])), count }))
  const trendMax = Math.max(1, ...trendCounts)

  let focusTotal = 0
  let focusLongest = 0
  for (const r of once(records, false)) {
    const ms = focusToday(r, day.from, now)
    focusTotal += ms
    focusLongest = Math.max(focusLongest, ms)
  }

  return {
    today: { completed: day.completed, pending: day.pending, rate: rate(day.completed, day.pending) },
    week: { completed: week.completed, pending: week.pending, rate: rate(week.completed, week.pending) },
    trend,
    trendMax,
    overdue: overdueOf(list, now, bounds),
    completedToday: completedToday.sort((a, b) => b[0] - a[0]).map(([, t]) => t),
    focus: { total: focusTotal, longest: focusLongest },
  }
}

