// Date rules the task views share. Everything is local time; a day is "YYYY-MM-DD".

const pad = (n, w = 2) => String(n).padStart(w, '0')

export function localDay(date) {
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`
}

// "YYYY-MM-DD" to the local midnight that starts it, or null for anything else.
export function dayStart(day) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day || '')
  if (!m) return null
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]))
  d.setFullYear(Number(m[1]))
  return localDay(d) === day ? d : null
}

function parseInstant(text) {
  if (!text) return null
  const d = new Date(text)
  return Number.isNaN(d.getTime()) ? null : d
}

// The deadline day: the date-only deadline, else the local day of the timed one.
export function deadlineDay(task) {
  if (task.dueDate) return task.dueDate
  const due = parseInstant(task.due)
  return due ? localDay(due) : ''
}

// Overdue: open and not archived, and at or past the midnight ending the date-only deadline, or
// strictly past the timed one.
export function isOverdue(task, now = new Date()) {
  if (task.isDone || task.archivedAt) return false
  if (task.dueDate) {
    const start = dayStart(task.dueDate)
    if (!start) return false
    const end = new Date(start)
    end.setDate(end.getDate() + 1)
    return now.getTime() >= end.getTime()
  }
  const due = parseInstant(task.due)
  return due ? now.getTime() > due.getTime() : false
}

// RFC 3339 text of an instant in the page's own offset.
export function localRfc3339(date) {
  const off = -date.getTimezoneOffset()
  const sign = off >= 0 ? '+' : '-'
  const abs = Math.abs(off)
  return (
    `${localDay(date)}T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}` +
    `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`
  )
}

// The instant of a local day and "HH:MM", or null when either is malformed.
export function localInstant(day, clock) {
  const start = dayStart(day)
  const m = /^([01]\d|2[0-3]):([0-5]\d)$/.exec(clock || '')
  if (!start || !m) return null
  start.setHours(Number(m[1]), Number(m[2]), 0, 0)
  return start
}

// "HH:MM" of an instant in local time.
export function localClock(date) {
  return `${pad(date.getHours())}:${pad(date.getMinutes())}`
}

// The value of a datetime-local input for an instant, and back.
export function toLocalInput(date) {
  return `${localDay(date)}T${localClock(date)}`
}
export function fromLocalInput(text) {
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2})$/.exec(text || '')
  return m ? localInstant(m[1], m[2]) : null
}

// Creation time as a row shows it: hours and minutes today, month and day this year, else the date.
// The stored form is "YYYY-MM-DD HH:MM:SS" in the task's own offset.
export function formatCreatedAt(createdAt, now = new Date()) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})/.exec(createdAt || '')
  if (!m) return ''
  const [, y, mo, d, hh, mm] = m
  if (`${y}-${mo}-${d}` === localDay(now)) return `${hh}:${mm}`
  if (Number(y) === now.getFullYear()) return `${mo}-${d} ${hh}:${mm}`
  return `${y}-${mo}-${d}`
}

// A deadline for display: the day, with the local time of a timed one.
export function formatDeadline(task) {
  if (task.dueDate) return task.dueDate
  const due = parseInstant(task.due)
  return due ? `${localDay(due)} ${localClock(due)}` : ''
}

export { parseInstant }

// Whether two deadlines are the same day or the same instant.
export function sameDeadline(a, b) {
  const da = parseInstant(a.due)
  const db = parseInstant(b.due)
  return (a.dueDate || '') === (b.dueDate || '') && (da ? da.getTime() : 0) === (db ? db.getTime() : 0)
}
