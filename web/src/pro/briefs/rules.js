// Rules of the daily and weekly briefs and their history, apart from any view: which brief the
// hour asks for, the day's task groups and counts, when a saved brief is stale, which failures
// leave a generation's outcome open, and the week a statistics snapshot names.
import { errorText } from '../../bridge/transport.js'
import { assistantFailure, knownFailure } from '../assistant/failures.js'
import { localDay, localRfc3339 } from '../../tasks/dates.js'

export const HISTORY_PAGE_SIZE = 20
export const BRIEF_KINDS = ['morning', 'evening', 'weekly']
// The backend bounds its model call at 60 s; a generation still unanswered well after that is
// treated as timed out (its outcome unknown, so the same request is repeated later).
export const GENERATE_DEADLINE_MS = 90000

// "evening" from 17:00 local time, else "morning".
export function briefKind(date) {
  return date.getHours() >= 17 ? 'evening' : 'morning'
}

// The language briefs are written in: "zh" for a page language beginning with "zh", else "en".
export function briefLanguage(locale) {
  return String(locale || '').toLowerCase().startsWith('zh') ? 'zh' : 'en'
}

// Failures after which the brief may still be saved: the request id is kept so that trying again
// repeats the same request instead of generating (and paying for) another brief.
const OPEN_OUTCOME = /BRIEF_PENDING|BRIEF_SAVE_UNCONFIRMED|pending_unknown|unconfirmed|timeout|deadline/i
export function keepsRequest(err) {
  return OPEN_OUTCOME.test(errorText(err))
}

// Request ids of generations whose outcome is open, by what they asked for (account, kind, period,
// language), with the arguments they were sent with: a retry must send the same request, or the
// backend refuses it as a conflict. Kept for the page's life, so leaving the view loses nothing.
export function requestKeeper(newId = () => crypto.randomUUID()) {
  const open = new Map()
  return {
    // The request to send for `key`: the open one, else a new one with `args`.
    begin(key, args) {
      let request = open.get(key)
      if (!request) {
        request = { id: newId(), args }
        open.set(key, request)
      }
      return request
    },
    // Forgets the request unless its failure leaves the outcome open.
    settle(key, request, err) {
      if (open.get(key) !== request) return
      if (!err || !keepsRequest(err)) open.delete(key)
    },
    isOpen: (key) => open.has(key),
  }
}

// A promise that rejects with a time-out when `promise` has not settled within `ms`.
export function withDeadline(promise, ms, timers = globalThis) {
  let timer
  const expired = new Promise((_, reject) => {
    timer = timers.setTimeout(() => reject(new Error(`timeout: no answer within ${Math.round(ms / 1000)} s`)), ms)
  })
  return Promise.race([promise, expired]).finally(() => timers.clearTimeout(timer))
}

// Runs `load` one at a time: a call during a run makes it run once more afterwards.
export function serialRunner(load) {
  let running = null
  let again = false
  return function run() {
    if (running) {
      again = true
      return running
    }
    running = (async () => {
      try {
        do {
          again = false
          await load()
        } while (again)
      } finally {
        running = null
      }
    })()
    return running
  }
}

function instant(text) {
  if (!text) return null
  const d = new Date(text)
  return Number.isNaN(d.getTime()) ? null : d
}

// A task the day's brief counts as open: not done, not archived, not in an archived or pending project.
function live(task, inactiveProjects) {
  return !task.isDone && !task.archivedAt && !(task.projectUuid && inactiveProjects.has(task.projectUuid))
}
function completedOn(task, day) {
  const done = task.isDone && !task.completionTimeUnknown ? instant(task.doneAt) : null
  return !!done && localDay(done) === day
}
function dueOn(task, day) {
  if (task.dueDate) return task.dueDate === day
  const due = instant(task.due)
  return !!due && localDay(due) === day
}
function expired(task, now) {
  if (task.dueDate) return localDay(now) > task.dueDate
  const due = instant(task.due)
  return !!due && now.getTime() > due.getTime()
}

// The day's tasks as the brief groups them (morning: focus, due, overdue; evening: completed and
// the focus still open), with the counts a saved brief was written from. A task can be both due and
// overdue.
export function dayGroups(tasks, day, now, inactiveProjects = new Set()) {
  const focus = []
  const due = []
  const overdue = []
  const completed = []
  for (const task of tasks || []) {
    if (completedOn(task, day)) completed.push(task)
    if (!live(task, inactiveProjects)) continue
    if (task.focusDate === day) focus.push(task)
    if (dueOn(task, day)) due.push(task)
    if (expired(task, now)) overdue.push(task)
  }
  return {
    morning: { focus, due, overdue },
    evening: { completed, remaining: focus },
    counts: { completedToday: completed.length, dueToday: due.length, overdue: overdue.length, remainingFocus: focus.length },
  }
}

function parsed(text) {
  try {
    const v = JSON.parse(text || '')
    return v !== null && typeof v === 'object' ? v : {}
  } catch {
    return {}
  }
}

// The saved daily brief as the panel shows it: its text, recommendations and what it was written from.
export function dailyBriefOf(row) {
  const payload = parsed(row.payloadJson)
  const source = parsed(row.sourceJson)
  const recommendations = Array.isArray(payload.recommendations)
    ? payload.recommendations.filter((r) => r && typeof r.uuid === 'string').map((r) => ({ uuid: r.uuid, reason: String(r.reason ?? '') }))
    : []
  const counts = {}
  for (const name of ['completedToday', 'dueToday', 'overdue', 'remainingFocus']) counts[name] = source[name]
  return { id: row.id, text: row.text, asOf: row.asOf, generatedAt: row.generatedAt, snapshot: payload.snapshot ?? '', counts, recommendations }
}

// Stale: the day's tasks were written since (another snapshot), or their counts moved (a deadline
// passed without a write).
export function isStale(brief, snapshot, counts) {
  if (brief.snapshot !== snapshot) return true
  return Object.keys(counts).some((name) => brief.counts[name] !== counts[name])
}

// The Monday ("YYYY-MM-DD") of the week of an RFC 3339 time, read in the offset it carries, as the
// backend names the week a weekly brief is saved under; "" when the text is no such time.
export function mondayOf(asOf) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T/.exec(asOf || '')
  if (!m) return ''
  const date = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])))
  date.setUTCDate(date.getUTCDate() - ((date.getUTCDay() + 6) % 7))
  return date.toISOString().slice(0, 10)
}

// The statistics a weekly brief is written from, taken from the statistics page's figures. The
// as-of time carries the page's offset so that the backend reads the same local day (and week).
export function briefStatistics(figures, now) {
  const period = (p) => ({ completed: p.completed, pendingDue: p.pending, completionRate: p.rate })
  return {
    today: period(figures.today),
    week: period(figures.week),
    overdue: figures.overdue.length,
    trend: figures.trend.map((d) => ({ date: d.day, completed: d.count })),
    asOf: localRfc3339(now),
  }
}

// The page to show after a deletion: one back when the page came back empty.
export function pageAfterDelete(page, itemCount) {
  return itemCount === 0 && page > 1 ? page - 1 : page
}

// The message key (and its values) of a failed generation.
export function briefError(err) {
  const text = errorText(err)
  if (keepsRequest(text)) return ['briefHistory.saveUnknown']
  if (text.includes('BRIEF_DELETED')) return ['briefHistory.deleted']
  if (text.includes('TODO_AI_PRIVACY_REQUIRED')) return ['aiPrivacy.required']
  if (text.includes('BRIEF_SIGN_IN_REQUIRED')) return ['dailyBrief.signIn']
  const f = assistantFailure(text)
  if (knownFailure(f)) return [f.key, f.params]
  return ['briefHistory.failed', { error: text }]
}
