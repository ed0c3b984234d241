// Reminder values as the page builds them, and the instant they stand for.
import { dayStart, localInstant, parseInstant } from './dates.js'

export const OFFSETS = [0, 15, 60, 1440]
export const DEFAULT_CLOCK = '09:00'

export function pageZone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC'
  } catch {
    return 'UTC'
  }
}

export function hasDeadline(deadline) {
  return !!(deadline.dueDate || deadline.due)
}

// {kind: "deadline"}: an offset, plus clock and zone when the deadline is a day without a time.
export function deadlineReminder(offsetMinutes, deadline, clock = DEFAULT_CLOCK, zone = pageZone()) {
  const r = { kind: 'deadline', offsetMinutes }
  if (deadline.dueDate && !deadline.due) Object.assign(r, { clock: clock || DEFAULT_CLOCK, zone })
  return r
}

export function absoluteReminder(at) {
  return { kind: 'absolute', at }
}

export function defaultAbsoluteAt(now = new Date()) {
  return new Date(now.getTime() + 10 * 60 * 1000)
}

// The reminder after its task's deadline changed: a deadline reminder goes with the deadline, and
// a time on the deadline drops its clock and zone.
export function reminderAfterDeadline(reminder, deadline) {
  if (!reminder || reminder.kind !== 'deadline') return reminder || null
  if (!hasDeadline(deadline)) return null
  if (deadline.due) {
    const { clock: _c, zone: _z, ...rest } = reminder
    return rest
  }
  return { ...reminder, clock: reminder.clock || DEFAULT_CLOCK, zone: reminder.zone || pageZone() }
}

// The instant a reminder fires, or null when it does not resolve. A date-only deadline is read in
// the page's zone (the zone the page wrote).
export function reminderInstant(reminder, deadline) {
  if (!reminder) return null
  if (reminder.kind === 'absolute') return parseInstant(reminder.at)
  if (reminder.kind !== 'deadline') return null
  const offset = Number(reminder.offsetMinutes || 0)
  if (!Number.isInteger(offset) || offset < 0 || offset > 10080) return null
  let base = null
  if (deadline.due) base = parseInstant(deadline.due)
  else if (deadline.dueDate && dayStart(deadline.dueDate)) base = localInstant(deadline.dueDate, reminder.clock || '')
  return base ? new Date(base.getTime() - offset * 60000) : null
}

// Equal reminders may be written differently (an omitted zero offset, another offset for "at").
function reminderKey(r) {
  if (!r) return 'none'
  const at = parseInstant(r.at)
  return JSON.stringify([r.kind, at ? at.getTime() : r.at || '', Number(r.offsetMinutes || 0), r.clock || '', r.zone || ''])
}

export function sameReminder(a, b) {
  return reminderKey(a) === reminderKey(b)
}

// Checked in the page before a new reminder is sent: it must resolve and lie in the future.
export function reminderProblem(reminder, deadline, now = new Date()) {
  if (!reminder) return null
  const at = reminderInstant(reminder, deadline)
  if (!at) return 'REMINDER_INVALID'
  return at.getTime() > now.getTime() ? null : 'REMINDER_PAST'
}
