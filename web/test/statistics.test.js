import { describe, expect, it } from 'vitest'
import { computeFigures, focusLabel, focusToday, rate } from '../src/pro/statistics/figures.js'
import { chargesOf, creditAmount } from '../src/pro/statistics/credits.js'
import { FocusRecord, HostedCredits, StatisticsTask } from '../src/bridge/models.js'

// Local times, so that the figures hold in any time zone. "Now" is Wednesday 2026-03-11 10:00.
const at = (d, h = 0, m = 0) => new Date(2026, 2, d, h, m).toISOString()
const NOW = new Date(2026, 2, 11, 10, 0)
const task = (uuid, fields) => new StatisticsTask({ uuid, content: uuid, ...fields })

describe('statistics figures', () => {
  it.each([
    [0, 0, 0],
    [1, 2, 33],
    [2, 1, 67],
    [3, 0, 100],
    [0, 4, 0],
    [23, 17, 58], // 57.5 exactly, which completed / total × 100 misses
    [29, 171, 15],
  ])('rate of %i completed and %i pending is %i', (completed, pending, expected) => {
    expect(rate(completed, pending)).toBe(expected)
  })

  it('counts completions, deadlines, the trend, overdue order and today’s completions by hand', () => {
    const tasks = [
      task('a', { isDone: true, doneAt: at(11, 9) }),
      task('b', { isDone: true, doneAt: at(11, 8) }),
      task('b', { isDone: true, doneAt: at(11, 8) }), // the same task twice counts once
      task('c', { isDone: true, doneAt: at(9, 15) }), // Monday
      task('d', { isDone: true, doneAt: at(10, 9), completionTimeUnknown: true }),
      task('e', { isDone: true, doneAt: at(11, 11) }), // later than now
      task('f', { dueDate: '2026-03-11' }),
      task('g', { due: at(13, 18) }),
      task('h', { dueDate: '2026-03-09', priority: 0 }),
      task('i', { due: at(9, 0), priority: 2 }),
      task('j', { due: at(10, 12), priority: 1 }),
      task('k', { dueDate: '2026-03-01', archivedAt: at(2) }),
      task('l', { dueDate: '2026-03-16' }), // next week
    ]
    const f = computeFigures(tasks, [], NOW)
    expect(f.today).toEqual({ completed: 2, pending: 1, rate: 67 })
    // The week from Monday 03-09: a, b, c done; f, g, h, i, j due.
    expect(f.week).toEqual({ completed: 3, pending: 5, rate: 38 })
    expect(f.trend.map((d) => `${d.day}:${d.count}`)).toEqual([
      '2026-03-05:0', '2026-03-06:0', '2026-03-07:0', '2026-03-08:0', '2026-03-09:1', '2026-03-10:0', '2026-03-11:2',
    ])
    expect(f.trendMax).toBe(2)
    // i and h fall due at the same instant: the higher priority first.
    expect(f.overdue.map((t) => t.uuid)).toEqual(['i', 'h', 'j'])
    expect(f.completedToday.map((t) => t.uuid)).toEqual(['a', 'b'])
  })

  it('draws an empty week against 1, and takes tasks with missing members as zero values', () => {
    const f = computeFigures([new StatisticsTask({ uuid: 'x', isDone: 'yes', due: 'not a date' })], [], NOW)
    expect(f.trendMax).toBe(1)
    expect(f.today).toEqual({ completed: 0, pending: 0, rate: 0 })
    expect(f.overdue).toEqual([])
  })

  const midnight = new Date(2026, 2, 11).getTime()
  const record = (start, end, minutes) => new FocusRecord({ uuid: `${start}-${end}`, startedAt: start, endedAt: end, milliseconds: minutes * 60000 })
  it.each([
    ['across midnight: only today’s half', record(at(10, 23, 30), at(11, 0, 30), 60), 30],
    ['paused: the span scaled to its own time', record(at(11, 9), at(11, 9, 40), 20), 20],
    ['still running: up to now', record(at(11, 9, 50), at(11, 10, 30), 40), 10],
    ['end equal to start', record(at(11, 9), at(11, 9), 5), 0],
    ['end before start', record(at(11, 9), at(11, 8), 5), 0],
    ['yesterday', record(at(10, 9), at(10, 10), 60), 0],
    ['unreadable times', record('x', 'y', 5), 0],
  ])('focus today, %s', (_, r, minutes) => {
    const ms = focusToday(r, midnight, NOW.getTime())
    expect(Number.isNaN(ms)).toBe(false)
    expect(ms).toBeCloseTo(minutes * 60000, 3)
  })

  it('sums focus once per record and shows whole minutes or less than a minute', () => {
    const r = record(at(11, 9), at(11, 9, 40), 20)
    const f = computeFigures([], [r, r, record(at(11, 8), at(11, 8, 5), 5)], NOW)
    expect(f.focus).toEqual({ total: 25 * 60000, longest: 20 * 60000 })
    const t = (key, p) => (key === 'statistics.lessMinute' ? 'less' : `${p.n} min`)
    expect([0, 1, 59999, 60000, 119999].map((ms) => focusLabel(ms, t))).toEqual(['0 min', 'less', 'less', '1 min', '1 min'])
  })
})

describe('credits', () => {
  it('lists the charges among the last 100 requests and shows small amounts', () => {
    const requests = Array.from({ length: 102 }, (_, i) => ({ id: `r${i}`, product_key: 'todo', actual_micro: i % 2 ? 1500 : null }))
    requests[101].actual_micro = 9e6 // the 102nd request is outside the window
    const credits = new HostedCredits({ enabled: true, summary: { available_micro: 5e6 }, requests })
    expect(chargesOf(credits)).toHaveLength(50)
    expect(credits.summary.total_micro).toBeNull()
    expect([0, 5e6, 1500, 123456789].map(creditAmount)).toEqual(['0.00', '5.00', '0.0015', '123.46'])
    expect(chargesOf(new HostedCredits(null))).toEqual([])
  })
})
