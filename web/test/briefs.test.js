import { afterEach, describe, expect, it } from 'vitest'
import {
  briefKind,
  briefLanguage,
  briefStatistics,
  dailyBriefOf,
  dayGroups,
  isStale,
  keepsRequest,
  mondayOf,
  pageAfterDelete,
  requestKeeper,
  serialRunner,
  withDeadline,
} from '../src/pro/briefs/rules.js'
import { computeFigures, weekStart } from '../src/pro/statistics/figures.js'
import { BriefHistory, Task } from '../src/bridge/models.js'
import { localDay } from '../src/tasks/dates.js'
import { fakeClock } from './clock.js'

describe('which brief the hour asks for', () => {
  it.each([
    ['00:00', 'morning'],
    ['16:59', 'morning'],
    ['17:00', 'evening'],
    ['23:59', 'evening'],
  ])('%s local is %s', (clock, kind) => {
    const [h, m] = clock.split(':').map(Number)
    expect(briefKind(new Date(2026, 11, 17, h, m, 59))).toBe(kind)
  })

  it.each([
    ['zh', 'zh'],
    ['zh-TW', 'zh'],
    ['ZH', 'zh'],
    ['en', 'en'],
    ['fr', 'en'],
    ['', 'en'],
  ])('page language %j writes briefs in %s', (locale, language) => {
    expect(briefLanguage(locale)).toBe(language)
  })
})

describe('request ids of generations', () => {
  it.each([
    ['BRIEF_PENDING', true],
    ['BRIEF_SAVE_UNCONFIRMED: BRIEF_INVALID_RESULT', true],
    ['request pending_unknown', true],
    ['outcome Unconfirmed', true],
    ['Timeout while reading', true],
    ['context deadline exceeded', true],
    ['BRIEF_DELETED', false],
    ['BRIEF_REQUEST_CONFLICT', false],
    ['BRIEF_INVALID_RESPONSE', false],
    ['402 insufficient credits', false],
    ['', false],
  ])('%j keeps the request id: %s', (text, kept) => {
    expect(keepsRequest(new Error(text))).toBe(kept)
    const ids = ['first', 'second']
    const keeper = requestKeeper(() => ids.shift())
    const sent = keeper.begin('k', ['2026-12-17', 'morning', 'en'])
    keeper.settle('k', sent, new Error(text))
    // A retry sends the request first made, arguments included; a definite failure starts over.
    const again = keeper.begin('k', ['2026-12-17', 'morning', 'zh'])
    expect(again.id).toBe(kept ? 'first' : 'second')
    expect(again.args[2]).toBe(kept ? 'en' : 'zh')
  })

  it('forgets a request once it is saved, and keys are separate', () => {
    const ids = ['a', 'b', 'c']
    const keeper = requestKeeper(() => ids.shift())
    const morning = keeper.begin('morning', [])
    keeper.settle('morning', morning, new Error('BRIEF_PENDING'))
    expect(keeper.begin('evening', []).id).toBe('b')
    keeper.settle('morning', keeper.begin('morning', []), null)
    expect(keeper.isOpen('morning')).toBe(false)
    expect(keeper.begin('morning', []).id).toBe('c')
  })

  it('a call unanswered past its deadline fails as a time-out, which keeps its id', async () => {
    const clock = fakeClock()
    let failure = null
    withDeadline(new Promise(() => {}), 90000, clock).catch((err) => (failure = err))
    await clock.advance(89999)
    expect(failure).toBe(null)
    await clock.advance(1)
    expect(failure.message).toMatch(/^timeout/)
    expect(keepsRequest(failure)).toBe(true)
    // An answer in time clears the timer.
    await expect(withDeadline(Promise.resolve('row'), 90000, clock)).resolves.toBe('row')
    expect(clock.pending()).toEqual([])
  })
})

describe('one load at a time', () => {
  it('calls during a load run it once more afterwards', async () => {
    const releases = []
    let runs = 0
    const run = serialRunner(() => {
      runs++
      return new Promise((resolve) => releases.push(resolve))
    })
    const first = run()
    run()
    run()
    expect(runs).toBe(1)
    releases.shift()()
    await Promise.resolve()
    await Promise.resolve()
    expect(runs).toBe(2)
    releases.shift()()
    await first
    expect(runs).toBe(2)
  })
})

describe('the week of a weekly brief', () => {
  it.each([
    ['2026-12-14T09:00:00+08:00', '2026-12-14'], // a Monday is its own week
    ['2026-12-20T23:59:59+08:00', '2026-12-14'], // Sunday night still belongs to it
    ['2026-12-21T00:30:00+08:00', '2026-12-21'], // in UTC still Sunday: the written offset counts
    ['2026-12-20T16:30:00Z', '2026-12-14'],
    ['2027-01-01T12:00:00-05:00', '2026-12-28'], // across a year
    ['2024-03-03T10:00:00+01:00', '2024-02-26'], // across a leap February
    ['not a time', ''],
  ])('%s is in the week of %s', (asOf, monday) => {
    expect(mondayOf(asOf)).toBe(monday)
  })

  const tz = process.env.TZ
  afterEach(() => {
    process.env.TZ = tz
  })
  it.each(['Asia/Shanghai', 'America/New_York', 'UTC'])(
    'the statistics sent at Monday 00:30 in %s name the Monday the page asks for',
    (zone) => {
      process.env.TZ = zone
      const now = new Date(2026, 11, 21, 0, 30)
      const stats = briefStatistics(computeFigures([], [], now), now)
      expect(stats.asOf).not.toMatch(/Z$/)
      expect(mondayOf(stats.asOf)).toBe(localDay(weekStart(now)))
      expect(mondayOf(stats.asOf)).toBe('2026-12-21')
      expect(stats.trend).toHaveLength(7)
      expect(stats.today).toEqual({ completed: 0, pendingDue: 0, completionRate: 0 })
    },
  )
})

describe('the day’s groups and a stale brief', () => {
  const day = '2026-12-17'
  const now = new Date(2026, 11, 17, 10, 0)
  const at = (h, m = 0, d = 17) => new Date(2026, 11, d, h, m).toISOString()
  const task = (uuid, fields) => new Task({ uuid, content: uuid, updatedAt: 'r1', ...fields })
  const tasks = [
    task('focus', { focusDate: day }),
    task('due-later', { due: at(15) }),
    task('due-earlier', { due: at(9) }), // due today and overdue
    task('overdue', { dueDate: '2026-12-16' }),
    task('done', { isDone: true, doneAt: at(8), focusDate: day }),
    task('done-unknown', { isDone: true, doneAt: at(8), completionTimeUnknown: true }),
    task('archived-project', { focusDate: day, projectUuid: 'p-old' }),
  ]
  const groups = dayGroups(tasks, day, now, new Set(['p-old']))

  it('morning: focus, due and overdue; evening: completed and the focus still open', () => {
    const ids = (list) => list.map((x) => x.uuid)
    expect(ids(groups.morning.focus)).toEqual(['focus'])
    expect(ids(groups.morning.due)).toEqual(['due-later', 'due-earlier'])
    expect(ids(groups.morning.overdue)).toEqual(['due-earlier', 'overdue'])
    expect(ids(groups.evening.completed)).toEqual(['done'])
    expect(ids(groups.evening.remaining)).toEqual(['focus'])
  })

  it.each([
    ['the same snapshot and counts', 's1', {}, false],
    ['another snapshot', 's2', {}, true],
    ['a deadline passed since', 's1', { overdue: 1 }, true],
  ])('%s: stale %s', (_, snapshot, changed, stale) => {
    const counts = { completedToday: 1, dueToday: 2, overdue: 2, remainingFocus: 1 }
    expect(groups.counts).toEqual(counts)
    const source = JSON.stringify({ ...counts, ...changed })
    const brief = dailyBriefOf(new BriefHistory({ id: 'b', text: 'x', payloadJson: JSON.stringify({ snapshot: 's1', recommendations: [] }), sourceJson: source }))
    expect(isStale(brief, snapshot, groups.counts)).toBe(stale)
  })
})

describe('the history after a deletion', () => {
  it.each([
    [3, 0, 2], // the last page emptied: one back
    [3, 1, 3],
    [1, 0, 1], // the first page stays, empty
  ])('page %i with %i items left shows page %i', (page, items, shown) => {
    expect(pageAfterDelete(page, items)).toBe(shown)
  })
})
