import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { calendarTasks, droppedPlan, entriesByDay, monthGrid, overdue, shiftMonth, unscheduled } from '../src/tasks/calendar.js'
import { candidates, dayBefore, focusList, fromYesterday, recommended, swapped } from '../src/tasks/focus.js'
import { archiveScope, groupByMonth, mergeRows } from '../src/tasks/archive.js'
import { shortcutOf } from '../src/shell/shortcut.js'
import { isTimeUp } from '../src/stores/timer.js'
import { createReminderBanner } from '../src/tasks/reminderBanner.js'
import { createLiteSizer } from '../src/shell/window.js'
import { onShownAgain } from '../src/shell/shown.js'
import { createPinia, setActivePinia } from 'pinia'
import { reactive } from 'vue'
import { completedNow, focusDriver, startFocusTracker } from '../src/pro/stores/focus.js'
import { useTimerStore } from '../src/stores/timer.js'
import { dispatch } from '../src/bridge/transport.js'
import { identityOf, onIdentityChange } from '../src/shell/identity.js'

const flushPromises = () => new Promise((r) => setTimeout(r, 0))

// The unit tests run with TZ=UTC (see the web_unit test).
const task = (id, extra = {}) => ({
  id,
  uuid: `u${String(id).padStart(2, '0')}`,
  content: `task ${id}`,
  isDone: false,
  archivedAt: null,
  projectUuid: '',
  plannedDate: '',
  dueDate: '',
  due: null,
  priority: 0,
  focusDate: '',
  focusOrder: 0,
  ...extra,
})

describe('calendar month grid', () => {
  it.each([
    // month (0-11), first cell, the month's first day at index, last cell
    [2025, 1, '2025-01-27', 5, '2025-03-09'], // 1 February 2025 is a Saturday
    [2024, 3, '2024-04-01', 0, '2024-05-12'], // 1 April 2024 is a Monday
    [2023, 9, '2023-09-25', 6, '2023-11-05'], // 1 October 2023 is a Sunday
    [2024, 1, '2024-01-29', 3, '2024-03-10'], // leap February
  ])('%i-%i starts on the Monday on or before the first', (year, month, first, at, last) => {
    const cells = monthGrid(year, month)
    expect(cells).toHaveLength(42)
    expect(cells[0].day).toBe(first)
    expect(cells[at]).toMatchObject({ date: 1, inMonth: true })
    expect(cells[41].day).toBe(last)
    expect(cells.filter((c) => c.inMonth)).toHaveLength(new Date(year, month + 1, 0).getDate())
  })

  it('steps across years', () => {
    expect(shiftMonth({ year: 2024, month: 11 }, 1)).toEqual({ year: 2025, month: 0 })
    expect(shiftMonth({ year: 2024, month: 0 }, -1)).toEqual({ year: 2023, month: 11 })
  })
})

describe('calendar entries and markers', () => {
  it('a task planned for the 3rd and due on the 5th stands on both days, flagged and marked on the 5th', () => {
    const days = entriesByDay([task(1, { plannedDate: '2025-03-03', dueDate: '2025-03-05' })])
    expect(days.get('2025-03-03').map((e) => [e.deadline, e.elsewhere])).toEqual([[false, false]])
    expect(days.get('2025-03-05').map((e) => [e.deadline, e.elsewhere])).toEqual([[true, true]])
  })

  it.each([
    ['planned and due the same day: one flagged entry', { plannedDate: '2025-03-05', dueDate: '2025-03-05' }, { '2025-03-05': [[true, false]] }],
    ['due only: flagged, no marker', { dueDate: '2025-03-05' }, { '2025-03-05': [[true, false]] }],
    ['timed deadline by its local day', { due: '2025-03-05T23:30:00Z' }, { '2025-03-05': [[true, false]] }],
    ['neither: nowhere', {}, {}],
  ])('%s', (_, extra, want) => {
    const days = entriesByDay([task(1, extra)])
    expect(Object.fromEntries([...days].map(([d, l]) => [d, l.map((e) => [e.deadline, e.elsewhere])]))).toEqual(want)
  })

  it('orders a day by priority, unfinished first, then id', () => {
    const day = '2025-03-03'
    const list = [
      task(5, { plannedDate: day }),
      task(4, { plannedDate: day, isDone: true, priority: 2 }),
      task(3, { plannedDate: day, priority: 2 }),
      task(2, { plannedDate: day }),
      task(1, { plannedDate: day, isDone: true }),
    ]
    expect(entriesByDay(list).get(day).map((e) => e.task.id)).toEqual([3, 4, 2, 5, 1])
  })

  it('shows what the filters let through', () => {
    const hidden = new Set(['archived-project'])
    const list = [
      task(1, { content: 'Buy MILK' }),
      task(2, { isDone: true }),
      task(3, { archivedAt: '2025-01-01T00:00:00Z' }),
      task(4, { projectUuid: 'archived-project' }),
      task(5, { projectUuid: 'p1', content: 'milk run' }),
    ]
    const ids = (opts) => calendarTasks(list, { search: '', showCompleted: false, hiddenProjects: hidden, scope: { kind: 'all', project: null }, ...opts }).map((x) => x.id)
    expect(ids({})).toEqual([1, 5])
    expect(ids({ showCompleted: true })).toEqual([1, 2, 5])
    expect(ids({ search: ' milk ' })).toEqual([1, 5])
    expect(ids({ scope: { kind: 'inbox', project: '' } })).toEqual([1])
    expect(ids({ scope: { kind: 'project', project: 'p1' } })).toEqual([5])
    expect(ids({ scope: { kind: 'project', project: 'archived-project' } })).toEqual([])
  })

  it('side lists: unscheduled and overdue', () => {
    const now = new Date('2025-03-10T12:00:00Z')
    const list = [task(1, { plannedDate: '2025-03-01' }), task(2, { dueDate: '2025-03-09' }), task(3, { dueDate: '2025-03-10' })]
    expect(unscheduled(list).map((x) => x.id)).toEqual([2, 3])
    expect(overdue(list, now).map((x) => x.id)).toEqual([2])
  })

  it.each([
    ['onto another day', { plannedDate: '2025-03-01' }, '2025-03-02', '2025-03-02'],
    ['onto the day it is planned for', { plannedDate: '2025-03-01' }, '2025-03-01', null],
    ['onto the unscheduled list', { plannedDate: '2025-03-01' }, '', ''],
    ['unscheduled onto the unscheduled list', {}, '', null],
    ['an archived task', { archivedAt: 'x' }, '2025-03-02', null],
  ])('a drop %s', (_, extra, day, want) => expect(droppedPlan(task(1, extra), day)).toBe(want))
})

describe('daily focus', () => {
  const day = '2025-03-10'
  const now = new Date('2025-03-10T12:00:00Z')

  it("orders today's list by focus order, then uuid", () => {
    const list = [task(1, { focusDate: day, focusOrder: 5 }), task(2, { focusDate: day, focusOrder: 1 }), task(3, { focusDate: day, focusOrder: 1, uuid: 'a' }), task(4, { focusDate: '2025-03-09' })]
    expect(focusList(list, day).map((x) => x.id)).toEqual([3, 2, 1])
  })

  it('moves swap neighbours and stop at the ends', () => {
    expect(swapped([1, 2, 3], 0, 1)).toEqual([2, 1, 3])
    expect(swapped([1, 2, 3], 2, -1)).toEqual([1, 3, 2])
    expect(swapped([1, 2, 3], 0, -1)).toBeNull()
    expect(swapped([1, 2, 3], 2, 1)).toBeNull()
  })

  it('recommends by the first reason that holds, in reason order, then uuid', () => {
    const list = [
      task(1, { plannedDate: day }),
      task(2, { priority: 1 }),
      task(3, { priority: 2, dueDate: day }),
      task(4, { due: '2025-03-10T11:00:00Z' }),
      task(5, { dueDate: '2025-03-08' }),
      task(6, { priority: 2 }),
      task(7),
    ]
    expect(recommended(list, day, now).map((r) => [r.task.id, r.reason])).toEqual([
      [3, 'todayDeadline'],
      [4, 'todayDeadline'],
      [5, 'overdue'],
      [6, 'urgent'],
      [2, 'high'],
    ])
  })

  it('six tasks due today give five, in uuid order', () => {
    const list = [6, 3, 5, 1, 4, 2].map((id) => task(id, { dueDate: day }))
    expect(recommended(list, day, now).map((r) => r.task.id)).toEqual([1, 2, 3, 4, 5])
  })

  it('candidates leave out done, archived, chosen and archived-project tasks and follow the picker', () => {
    const list = [
      task(1, { content: 'Write REPORT' }),
      task(2, { isDone: true }),
      task(3, { archivedAt: 'x' }),
      task(4, { focusDate: day }),
      task(5, { projectUuid: 'gone' }),
      task(6, { projectUuid: 'p1', focusDate: dayBefore(day), content: 'report draft' }),
    ]
    const ids = (opts) => candidates(list, { day, project: 'all', search: '', hiddenProjects: new Set(['gone']), ...opts }).map((x) => x.id)
    expect(ids({})).toEqual([1, 6])
    expect(ids({ project: 'inbox' })).toEqual([1])
    expect(ids({ project: 'p1' })).toEqual([6])
    expect(ids({ search: 'report' })).toEqual([1, 6])
    expect(fromYesterday(candidates(list, { day, project: 'all', search: '', hiddenProjects: new Set() }), day).map((x) => x.id)).toEqual([6])
  })

  it.each([
    ['2025-03-01', '2025-02-28'],
    ['2024-03-01', '2024-02-29'],
    ['2025-01-01', '2024-12-31'],
    ['bad', ''],
  ])('the day before %s is %j', (d, want) => expect(dayBefore(d)).toBe(want))
})

describe('archive pages', () => {
  it('groups rows by the local month they were archived in, in their order', () => {
    const rows = [
      { id: 5, archivedAt: '2025-03-31T23:30:00-02:00' }, // 1 April in UTC
      { id: 4, archivedAt: '2025-03-02T08:00:00Z' },
      { id: 3, archivedAt: '2025-03-01T00:00:00.123456789Z' },
      { id: 2, archivedAt: '2024-12-31T23:59:59Z' },
      { id: 1, archivedAt: null },
    ]
    expect(groupByMonth(rows).map((g) => [g.key, g.rows.map((r) => r.id)])).toEqual([
      ['2025-04', [5]],
      ['2025-03', [4, 3]],
      ['2024-12', [2]],
      ['', [1]],
    ])
  })

  it('merges later pages by task id', () => {
    expect(mergeRows([{ id: 1, v: 'a' }, { id: 2, v: 'b' }], [{ id: 2, v: 'B' }, { id: 3, v: 'c' }])).toEqual([
      { id: 1, v: 'a' },
      { id: 2, v: 'B' },
      { id: 3, v: 'c' },
    ])
  })

  it.each([
    ['all', ' milk ', { project: null, search: 'milk' }],
    ['inbox', '', { project: '', search: '' }],
    ['p-1', 'x', { project: 'p-1', search: 'x' }],
  ])('the filter of %j', (project, search, want) => expect(archiveScope(project, search)).toEqual(want))
})

describe('shortcut recorder', () => {
  const key = (k, code, mods = {}) => ({ key: k, code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods })
  it.each([
    [key('T', 'KeyT', { ctrlKey: true, shiftKey: true }), 'Ctrl + Shift + T'],
    [key('t', 'KeyT', { metaKey: true, shiftKey: true }), 'Shift + Cmd + T'],
    [key('ф', 'KeyA', { ctrlKey: true }), 'Ctrl + A'], // the physical key, whatever the layout
    [key('!', 'Digit1', { shiftKey: true, altKey: true }), 'Alt + Shift + 1'],
    [key('<', 'Comma', { ctrlKey: true, shiftKey: true }), 'Ctrl + Shift + ,'],
    [key(' ', 'Space', { ctrlKey: true }), 'Ctrl + space'],
    [key('F5', 'F5'), 'F5'],
    [key('ArrowUp', 'ArrowUp', { altKey: true }), 'Alt + ARROWUP'],
    [key('Enter', 'Enter', { ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }), 'Ctrl + Alt + Shift + Cmd + ENTER'],
  ])('%j records %j', (e, want) => expect(shortcutOf(e)).toBe(want))

  it.each([
    ['a modifier alone', key('Control', 'ControlLeft', { ctrlKey: true })],
    ['Shift alone', key('Shift', 'ShiftLeft', { shiftKey: true })],
    ['Tab', key('Tab', 'Tab')],
    ['Tab with a modifier', key('Tab', 'Tab', { ctrlKey: true })],
    ['a dead key', key('Dead', 'Quote')],
    ['an unidentified key', key('Unidentified', '')],
    ['a composition', { ...key('a', 'KeyA'), isComposing: true }],
    ['the composition key code', { ...key('Process', 'KeyA'), keyCode: 229 }],
  ])('ignores %s', (_, e) => expect(shortcutOf(e)).toBeNull())
})

describe('timer', () => {
  it.each([
    [1, 0, {}, true],
    [5, 0, { stopRequested: true }, false],
    [0, 0, {}, false],
    [3, 2, {}, false],
    [1, 0, { driven: true, reason: 'completed' }, true],
    [1, 0, { driven: true, reason: '' }, false],
    [1, 0, { driven: true, reason: 'interrupted' }, false],
  ])('from %i to %i with %j: time up %s', (before, after, opts, want) => {
    expect(isTimeUp(before, after, { stopRequested: false, driven: false, reason: '', ...opts })).toBe(want)
  })

  it.each([
    ['the running session completes', { isRunning: true, sessionUuid: 's' }, { sessionUuid: 's', running: false, reason: 'completed' }, true],
    ['a tick while running', { isRunning: true, sessionUuid: 's' }, { sessionUuid: 's', running: true, reason: '' }, false],
    ['a completed state seen again', { isRunning: false, sessionUuid: 's' }, { sessionUuid: 's', running: false, reason: 'completed' }, false],
    ['another session', { isRunning: true, sessionUuid: 's' }, { sessionUuid: 't', running: false, reason: 'completed' }, false],
    ['a stop', { isRunning: true, sessionUuid: 's' }, { sessionUuid: '', running: false, reason: '' }, false],
  ])('the end of focus is told when %s: %s', (_, before, after, want) => expect(completedNow(before, after)).toBe(want))

  it("the backend's timer drives the store: choices, ticks and one notice at the end", async () => {
    setActivePinia(createPinia())
    const timer = useTimerStore()
    const todo = reactive({ revision: 0 })
    const notifyEnd = vi.fn()
    const state = (extra) => ({ sessionUuid: 's', taskUuid: 'u1', totalSeconds: 30, remainingSeconds: 30, running: true, paused: false, reason: '', ...extra })
    const api = {
      GetFocusTimerState: vi.fn(async () => state({ sessionUuid: '', running: false, remainingSeconds: 0, totalSeconds: 0 })),
      GetFocusTaskChoices: vi.fn(async () => [{ id: 1, uuid: 'u1', content: 'task 1' }]),
    }
    const tracker = startFocusTracker({ timer, todo, notifyEnd, api })
    await vi.waitFor(() => expect(timer.driver).toBe(focusDriver))
    // No view shows the choices yet: nothing reads them, a change leaves them stale.
    todo.revision++
    await flushPromises()
    expect(api.GetFocusTaskChoices).not.toHaveBeenCalled()
    timer.showChoices()
    await vi.waitFor(() => expect(timer.choicesLoaded).toBe(true))
    expect(timer.tasks.map((c) => c.uuid)).toEqual(['u1'])

    dispatch('pro:focus-state', state())
    dispatch('pro:focus-state', { data: state({ remainingSeconds: 29 }) })
    expect([timer.isRunning, timer.remainingTime, timer.totalDuration]).toEqual([true, 29, 30])
    dispatch('pro:focus-state', state({ remainingSeconds: 0, running: false, reason: 'completed' }))
    dispatch('pro:focus-state', state({ remainingSeconds: 0, running: false, reason: 'completed' }))
    expect(notifyEnd).toHaveBeenCalledTimes(1)

    todo.revision++
    await vi.waitFor(() => expect(api.GetFocusTaskChoices).toHaveBeenCalledTimes(2))

    // Read again on request: not loaded until the answer; a failed read keeps the last list.
    api.GetFocusTaskChoices.mockResolvedValueOnce([{ id: 2, uuid: 'u2', content: 'task 2' }])
    timer.refreshChoices()
    expect(timer.choicesLoaded).toBe(false)
    await vi.waitFor(() => expect(timer.choicesLoaded).toBe(true))
    expect(timer.tasks.map((c) => c.uuid)).toEqual(['u2'])
    api.GetFocusTaskChoices.mockRejectedValueOnce(new Error('down'))
    timer.refreshChoices()
    await vi.waitFor(() => expect(timer.choicesLoaded).toBe(true))
    expect(timer.tasks.map((c) => c.uuid)).toEqual(['u2'])

    // Changes while a read runs: never two reads at once, and one more read after it.
    let release
    let running = 0
    let most = 0
    api.GetFocusTaskChoices.mockImplementation(async () => {
      most = Math.max(most, ++running)
      await new Promise((r) => (release = r))
      running--
      return [{ id: 3, uuid: 'u3', content: 'task 3' }]
    })
    const before = api.GetFocusTaskChoices.mock.calls.length
    todo.revision++
    await vi.waitFor(() => expect(release).toBeTypeOf('function'))
    todo.revision++
    todo.revision++
    timer.refreshChoices()
    await flushPromises()
    release()
    await vi.waitFor(() => expect(api.GetFocusTaskChoices.mock.calls.length).toBe(before + 2))
    release()
    await vi.waitFor(() => expect(timer.choicesLoaded).toBe(true))
    expect([most, api.GetFocusTaskChoices.mock.calls.length, timer.tasks[0].uuid]).toEqual([1, before + 2, 'u3'])

    // Hidden again: a change only marks them stale; the next view reads them once.
    timer.hideChoices()
    todo.revision++
    await flushPromises()
    expect([timer.choicesLoaded, api.GetFocusTaskChoices.mock.calls.length]).toEqual([false, before + 2])
    api.GetFocusTaskChoices.mockResolvedValueOnce([{ id: 4, uuid: 'u4', content: 'task 4' }])
    timer.showChoices()
    await vi.waitFor(() => expect(timer.tasks[0]?.uuid).toBe('u4'))
    expect(api.GetFocusTaskChoices.mock.calls.length).toBe(before + 3)

    tracker.stop()
    expect(timer.choicesReader).toBe(null)
    dispatch('pro:focus-state', state())
    expect(timer.isRunning).toBe(false)
  })
})

describe('reminder banner', () => {
  afterEach(() => vi.useRealTimers())

  it('shows for 12 seconds after the latest event', () => {
    vi.useFakeTimers()
    const banner = createReminderBanner()
    banner.show({ count: 2, missed: false })
    expect(banner.state).toMatchObject({ visible: true, count: 2 })
    vi.advanceTimersByTime(5000)
    banner.show({ count: 3, missed: true })
    vi.advanceTimersByTime(11999)
    expect(banner.state).toMatchObject({ visible: true, count: 3, missed: true })
    vi.advanceTimersByTime(1)
    expect(banner.state.visible).toBe(false)
  })

  it('reads a count that is not a number as 0', () => {
    vi.useFakeTimers()
    const banner = createReminderBanner()
    banner.show({ count: '<b>x</b>' })
    expect(banner.state.count).toBe(0)
    banner.hide()
    expect(banner.state.visible).toBe(false)
  })
})

// Another tab or window of the page may have changed what it shows while it was away.
describe('page shown again', () => {
  // A window and a document of their own, their visibility set by the test.
  function place() {
    const win = new EventTarget()
    const doc = new EventTarget()
    doc.visibilityState = 'visible'
    const hide = () => ((doc.visibilityState = 'hidden'), doc.dispatchEvent(new Event('visibilitychange')))
    const show = () => ((doc.visibilityState = 'visible'), doc.dispatchEvent(new Event('visibilitychange')))
    const blur = () => win.dispatchEvent(new Event('blur'))
    const focus = () => win.dispatchEvent(new Event('focus'))
    return { win, doc, hide, show, blur, focus }
  }

  it.each([
    ['a tab switch: hidden, shown, focused', (p) => (p.blur(), p.hide(), p.show(), p.focus()), 1],
    ['another window held the focus', (p) => (p.blur(), p.focus()), 1],
    ['focus without having left', (p) => p.focus(), 0],
    ['hidden and not shown yet', (p) => (p.blur(), p.hide(), p.focus()), 0],
    ['two returns', (p) => (p.hide(), p.show(), p.blur(), p.focus()), 2],
  ])('%s: %i reads', (_, events, reads) => {
    const p = place()
    const read = vi.fn()
    const stop = onShownAgain(read, p.win, p.doc)
    events(p)
    expect(read).toHaveBeenCalledTimes(reads)
    stop()
    p.hide()
    p.show()
    expect(read).toHaveBeenCalledTimes(reads)
  })
})

describe("Lite's window size", () => {
  beforeEach(() => sessionStorage.clear())

  function fakeWindow(state) {
    const calls = []
    let pending = null
    return {
      calls,
      state,
      hold() {
        let release
        pending = new Promise((r) => (release = r))
        return () => release()
      },
      async State() {
        calls.push('state')
        return { ...state }
      },
      async SetSize(w, h) {
        calls.push(`size ${w}x${h}`)
        if (pending) await pending
        Object.assign(state, { width: w, height: h })
      },
    }
  }

  it('remembers the size, sets 500x430, restores it on leaving; one resize after another', async () => {
    const win = fakeWindow({ width: 1024, height: 768 })
    const sizer = createLiteSizer(win)
    const release = win.hold()
    const entered = sizer.enter()
    const left = sizer.leave()
    await Promise.resolve()
    expect(win.calls).toEqual(['state'])
    await new Promise((r) => setTimeout(r, 0))
    expect(win.calls).toEqual(['state', 'size 500x430'])
    release()
    await entered
    await left
    expect(win.calls).toEqual(['state', 'size 500x430', 'state', 'size 1024x768'])
    expect(win.state).toMatchObject({ width: 1024, height: 768 })
  })

  it('a reload in Lite keeps the size to give back, for every later round trip too', async () => {
    const win = fakeWindow({ width: 1024, height: 768 })
    await createLiteSizer(win).enter()
    // The reloaded page starts in Lite with the window at Lite's size.
    const reloaded = createLiteSizer(win)
    await reloaded.enter()
    await reloaded.leave()
    expect(win.state).toMatchObject({ width: 1024, height: 768 })
    await createLiteSizer(win).enter()
    const again = createLiteSizer(win)
    await again.enter()
    await again.enter()
    await again.leave()
    expect(win.state).toMatchObject({ width: 1024, height: 768 })
    expect(win.calls.filter((c) => c.startsWith('size'))).toEqual([
      'size 500x430', 'size 500x430', 'size 1024x768', 'size 500x430', 'size 500x430', 'size 500x430', 'size 1024x768',
    ])
  })

  it.each([
    ['no session storage', null],
    ['session storage denied', { getItem: () => { throw new Error('denied') }, setItem: () => { throw new Error('denied') }, removeItem: () => {} }],
  ])('with %s the page still gives the size back while it lives', async (_, storage) => {
    const win = fakeWindow({ width: 900, height: 700 })
    const sizer = createLiteSizer(win, undefined, storage)
    await sizer.enter()
    await sizer.enter()
    await sizer.leave()
    expect(win.state).toMatchObject({ width: 900, height: 700 })
  })

  it.each([
    ['fullscreen', { fullscreen: true }],
    ['maximised', { maximised: true }],
  ])('does nothing while the window is %s', async (_, extra) => {
    const win = fakeWindow({ width: 1024, height: 768, ...extra })
    const sizer = createLiteSizer(win)
    await sizer.enter()
    await sizer.leave()
    expect(win.calls).toEqual(['state'])
  })

  it('a window that cannot be asked is left alone', async () => {
    const win = { State: vi.fn(() => Promise.reject(new Error('not bound'))), SetSize: vi.fn() }
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    const sizer = createLiteSizer(win)
    await sizer.enter()
    await sizer.leave()
    // Asked once on entering; nothing remembered, so leaving asks nothing and nothing is resized.
    expect(win.State).toHaveBeenCalledTimes(1)
    expect(win.SetSize).not.toHaveBeenCalled()
    expect(logged).not.toHaveBeenCalled()
    logged.mockRestore()
  })
})

describe('identity', () => {
  it.each([
    [{ userId: 'u1', email: 'a@b' }, 'user:u1'],
    [{ email: 'a@b' }, 'email:a@b'],
    [{ loggedIn: false }, 'anonymous'],
    [null, 'anonymous'],
  ])('%j is %s', (s, want) => expect(identityOf(s)).toBe(want))

  it('reports only changes, with the payload as it is or in data', () => {
    let handler
    const changed = vi.fn()
    onIdentityChange(changed, (_, h) => ((handler = h), () => {}))
    handler({ loggedIn: false })
    handler({ data: { loggedIn: true, userId: 'u1', deviceId: 'd1' } })
    handler({ loggedIn: true, userId: 'u1', deviceId: 'd2' })
    handler({ loggedIn: false })
    expect(changed.mock.calls).toEqual([['user:u1'], ['anonymous']])
  })
})
