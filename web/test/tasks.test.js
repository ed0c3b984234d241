import { describe, expect, it } from 'vitest'
import {
  activeRows,
  compareSiblings,
  isNested,
  pageRows,
  parseTargetId,
  progress,
  createTaskIndexer,
  createActiveRows,
  createOpenCounter,
  createRowKeys,
  inScope,
  scopeOpenCount,
  taskIndex,
} from '../src/tasks/list.js'
import { deadlineDay, formatCreatedAt, isOverdue, localInstant } from '../src/tasks/dates.js'
import {
  archiveErrorKey,
  composerErrorKey,
  drawerErrorKey,
  materialErrorKey,
  moveErrorKey,
  reminderErrorKey,
  writeErrorKey,
} from '../src/tasks/errors.js'
import { addTodoDraft, draftIsEmpty, imageProblem, isSubmitKey, MAX_IMAGE_BYTES } from '../src/tasks/composer.js'
import { deadlineReminder, reminderAfterDeadline, reminderInstant } from '../src/tasks/reminder.js'
import { completedChanged } from '../src/tasks/loader.js'

// The unit tests run with TZ=UTC (see the web_unit test); local midnight is UTC midnight.
const task = (id, extra = {}) => ({
  id,
  uuid: `u${id}`,
  content: `task ${id}`,
  isDone: false,
  projectUuid: '',
  parentUuid: '',
  parentId: null,
  subtaskOrder: 0,
  createdAt: `2025-01-01 00:00:${String(id).padStart(2, '0')}`,
  priority: 0,
  archivedAt: null,
  ...extra,
})

describe('target id of the route', () => {
  it.each([
    ['12', 12],
    ['1', 1],
    ['9007199254740991', 9007199254740991],
    ['012', 0],
    ['0', 0],
    ['9007199254740993', 0],
    ['-3', 0],
    ['1e3', 0],
    [' 12', 0],
    ['', 0],
    [undefined, 0],
    [['12'], 0],
  ])('%j targets %d', (q, want) => expect(parseTargetId(q)).toBe(want))
})

describe('nesting by parent', () => {
  const cases = [
    ['parent loaded and open', [task(1), task(2, { parentUuid: 'u1' })], 2, true],
    ['parent missing', [task(2, { parentUuid: 'gone' })], 2, false],
    ['parent named by legacy id', [task(1), task(2, { parentId: 1 })], 2, true],
    ['uuid wins over legacy id', [task(1), task(3), task(2, { parentUuid: 'gone', parentId: 1 })], 2, false],
    ['itself as parent', [task(2, { parentUuid: 'u2' })], 2, false],
    ['cycle of two', [task(1, { parentUuid: 'u2' }), task(2, { parentUuid: 'u1' })], 2, false],
    ['cycle above', [task(1, { parentUuid: 'u3' }), task(3, { parentUuid: 'u1' }), task(2, { parentUuid: 'u1' })], 2, false],
    [
      'finished parent with an unfinished child',
      [task(1, { isDone: true }), task(2, { parentUuid: 'u1' })],
      2,
      false,
    ],
    ['parent in another project', [task(1, { projectUuid: 'p' }), task(2, { parentUuid: 'u1' })], 2, false],
  ]
  it.each(cases)('%s', (_, tasks, id, nested) => {
    const index = taskIndex(tasks)
    expect(isNested(tasks.find((t) => t.id === id), index)).toBe(nested)
  })

  it('orders children by subtask order, creation text, then uuid or id', () => {
    const kids = [
      task(5, { subtaskOrder: 2 }),
      task(4, { subtaskOrder: 1, createdAt: '2025-01-02 00:00:00' }),
      task(3, { subtaskOrder: 1, createdAt: '2025-01-01 00:00:00', uuid: 'b' }),
      task(2, { subtaskOrder: 1, createdAt: '2025-01-01 00:00:00', uuid: '' }),
      task(1, { subtaskOrder: 1, createdAt: '2025-01-01 00:00:00', uuid: 'a' }),
    ]
    expect(kids.slice().sort(compareSiblings).map((t) => t.id)).toEqual([1, 3, 2, 4, 5])
  })
})

// A list replaced on every change, as the store does, followed step by step by one indexer and
// compared with an index built afresh: appended pages, tasks replaced, added on top, removed, moved
// to another parent or project, ids and uuids repeated, and a whole new list.
describe('incremental task index', () => {
  let seed = 7
  const rand = (n) => {
    seed = (seed + 0x6d2b79f5) | 0
    let x = Math.imul(seed ^ (seed >>> 15), seed | 1)
    x ^= x + Math.imul(x ^ (x >>> 7), x | 61)
    return ((x ^ (x >>> 14)) >>> 0) % n
  }
  let nextId = 1
  // Ids and uuids repeat only while `repeat` is on.
  let repeat = false
  const fresh = (pool) => {
    const id = repeat && rand(10) === 0 && pool.length ? pool[rand(pool.length)].id : nextId++
    const parent = pool.length && rand(3) === 0 ? pool[rand(pool.length)] : null
    return task(id, {
      uuid: rand(12) === 0 ? '' : repeat && rand(10) === 0 && pool.length ? pool[rand(pool.length)].uuid : `u${id}`,
      parentUuid: parent && rand(4) ? parent.uuid : '',
      parentId: parent && !rand(4) ? parent.id : null,
      projectUuid: rand(8) === 0 ? 'p' : '',
      subtaskOrder: rand(3),
      createdAt: `2025-01-0${1 + rand(3)} 00:00:00`,
      isDone: rand(3) === 0,
      archivedAt: rand(20) === 0 ? '2025-02-01T00:00:00Z' : null,
    })
  }
  const steps = {
    append: (l) => {
      const out = l.slice()
      for (let k = out.length > 200 ? 0 : rand(30); k >= 0; k--) out.push(fresh(out))
      return out
    },
    replace: (l) => {
      const out = l.slice()
      for (let k = rand(3); k >= 0 && out.length; k--) {
        const at = rand(out.length)
        out[at] = { ...fresh(out), id: out[at].id, uuid: rand(4) ? out[at].uuid : `v${nextId++}` }
      }
      return out
    },
    top: (l) => [fresh(l), ...l],
    complete: (l) => {
      const out = l.slice()
      const at = rand(out.length)
      if (out.length) out[at] = { ...out[at], isDone: !out[at].isDone }
      return out
    },
    remove: (l) => l.filter(() => rand(30) !== 0),
    swap: (l) => {
      const out = l.slice()
      if (out.length > 1) [out[0], out[out.length - 1]] = [out[out.length - 1], out[0]]
      return out
    },
    anew: (l) => l.map((t) => ({ ...t })),
    unique: (l) => {
      const ids = new Set()
      const uuids = new Set()
      return l.filter((t) => {
        const dup = ids.has(t.id) || (t.uuid && uuids.has(t.uuid))
        ids.add(t.id)
        if (t.uuid) uuids.add(t.uuid)
        return !dup
      })
    },
  }
  const view = (index, list) =>
    list.map((t) => [t.id, index.parentOf(t)?.id ?? null, index.childrenOf(t).map((c) => c.id), index.byId.get(t.id) === t, index.byUuid.get(t.uuid) === t])

  it('matches an index built afresh after every kind of change', () => {
    const indexer = createTaskIndexer()
    let list = []
    const names = ['append', 'replace', 'top', 'remove', 'swap', 'replace', 'append', 'remove']
    for (let i = 0; i < 300; i++) {
      repeat = i >= 150 && i < 200
      const name = i < 10 ? 'append' : i === 200 ? 'unique' : i % 50 === 0 ? 'anew' : names[rand(names.length)]
      list = steps[name](list)
      expect(view(indexer.update(list), list), `step ${i}: ${name}`).toEqual(view(taskIndex(list), list))
    }
    expect(list.length).toBeGreaterThan(100)
  })

  it('keeps the active rows and open counts equal to a count afresh after every kind of change', () => {
    const indexer = createTaskIndexer()
    const scopes = [{ kind: 'all', project: null }, { kind: 'inbox', project: '' }, { kind: 'project', project: 'p' }]
    const kept = scopes.map(() => createActiveRows())
    const counter = createOpenCounter()
    const archived = new Set(['p'])
    let list = []
    // Reparenting to any task makes cycles too.
    const reparent = (l) => {
      const out = l.slice()
      const at = rand(out.length)
      if (out.length) out[at] = { ...out[at], parentUuid: out[rand(out.length)].uuid, parentId: null }
      return out
    }
    const names = ['append', 'replace', 'complete', 'complete', 'reparent', 'top', 'remove', 'swap']
    for (let i = 0; i < 300; i++) {
      repeat = i >= 150 && i < 200
      const name = i < 10 ? 'append' : i === 200 ? 'unique' : i % 50 === 0 ? 'anew' : names[rand(names.length)]
      list = name === 'reparent' ? reparent(list) : steps[name](list)
      const index = indexer.update(list)
      scopes.forEach((scope, k) => {
        const opts = { scope, search: '', priority: 'all', sort: 'default', plain: true, archivedProjects: archived }
        const ids = (rows) => rows.map((t) => t.id)
        expect(ids(activeRows(list, { ...opts, index, rows: kept[k] })), `step ${i}: ${name}`).toEqual(ids(activeRows(list, opts)))
        const open = list.filter((t) => !t.isDone && !t.archivedAt && inScope(t, scope, archived)).length
        expect(scopeOpenCount(counter.update(list), scope, archived), `step ${i}: ${name}`).toBe(open)
      })
    }
    expect(list.filter((t) => !t.isDone).length).toBeGreaterThan(50)
  })

  it('keeps the searched rows equal to a count afresh while the search is typed, cut and changed', () => {
    const indexer = createTaskIndexer()
    const kept = createActiveRows()
    const archived = new Set(['p'])
    // The search grows, repeats, shrinks and changes; the list changes every third step only.
    const searches = ['', '1', '1', '12', ' 12 ', '2', 'TASK 2', 'task 2', 'task 21', 'k 2', '', 'x', '3']
    const more = { ...steps, shout: (l) => l.map((t, k) => (k === rand(l.length) ? { ...t, content: t.content.toUpperCase() } : t)) }
    const names = ['append', 'replace', 'complete', 'top', 'remove', 'shout', 'shout']
    let list = []
    for (let i = 0; i < 300; i++) {
      if (i % 3 === 0) {
        const name = i < 30 ? 'append' : i % 51 === 0 ? 'anew' : names[rand(names.length)]
        list = more[name](list)
      }
      const search = searches[i % searches.length]
      const priority = i % 7 === 0 ? '2' : 'all'
      const plain = !search.trim() && priority === 'all'
      const opts = { scope: { kind: 'all', project: null }, search, priority, sort: 'default', plain, archivedProjects: archived }
      const ids = (rows) => rows.map((t) => t.id)
      const index = indexer.update(list)
      expect(ids(activeRows(list, { ...opts, index, rows: kept })), `step ${i}: "${search}"`).toEqual(ids(activeRows(list, opts)))
    }
    expect(list.some((t) => t.content.startsWith('TASK'))).toBe(true)
  })
})

describe('active list', () => {
  const archived = new Set(['old'])
  const tasks = [
    task(1, { content: 'Buy MILK', priority: 1 }),
    task(2, { content: 'milk the cow', priority: 2, projectUuid: 'p' }),
    task(3, { content: 'done', isDone: true }),
    task(4, { content: 'in archived project', projectUuid: 'old' }),
    task(5, { content: 'sub', parentUuid: 'u1' }),
    task(6, { content: 'urgent', priority: 2 }),
  ]
  const base = { search: '', priority: 'all', sort: 'default', plain: true, archivedProjects: archived }
  const ids = (opts) => activeRows(tasks, { ...base, ...opts }).map((t) => t.id)

  it.each([
    ['all tasks hide archived projects and nested subtasks', { scope: { kind: 'all' } }, [1, 2, 6]],
    ['inbox', { scope: { kind: 'inbox' } }, [1, 6]],
    ['a project, archived or not', { scope: { kind: 'project', project: 'old' } }, [4]],
    ['search is case-insensitive and flattens', { scope: { kind: 'all' }, search: ' MiLk ', plain: false }, [1, 2]],
    ['priority filter', { scope: { kind: 'all' }, priority: '2', plain: false }, [2, 6]],
    ['priority order is stable', { scope: { kind: 'all' }, sort: 'priority', plain: false }, [2, 6, 1, 5]],
  ])('%s', (_, opts, want) => expect(ids(opts)).toEqual(want))

  it('row keys: a task still shown keeps its key, a newly shown one takes a key left free, in order', () => {
    const rowKeys = createRowKeys()
    const keys = (...ids) => rowKeys(ids.map((id) => task(id)))
    const [k1, k2, k3] = keys(1, 2, 3)
    expect(new Set([k1, k2, k3]).size).toBe(3)
    // The next page: every row serves a new task.
    expect(keys(4, 5, 6)).toEqual([k1, k2, k3])
    // One out at the top, two in at the bottom (half the rows new): the first takes the key left.
    const [, , k7, k8] = keys(5, 6, 7, 8)
    expect(k7).toBe(k1)
    expect([k1, k2, k3]).not.toContain(k8)
    // One out, one in: a row of its own, no key another row had; an id shown twice gets a second.
    const [k9, ...rest] = keys(9, 6, 7, 8, 8)
    expect(rest.slice(0, 3)).toEqual([k3, k1, k8])
    expect(new Set([k9, rest[3], k1, k2, k3, k8]).size).toBe(6)
  })

  it('pages hold 30 rows: 61 tasks give 30, 30 and 1', () => {
    const many = Array.from({ length: 61 }, (_, i) => task(i + 1))
    expect([1, 2, 3].map((p) => pageRows(many, p).length)).toEqual([30, 30, 1])
  })

  it.each([
    [3, 1, { done: 1, total: 4, percent: 25 }],
    [2, 1, { done: 1, total: 3, percent: 33 }],
    [0, 0, { done: 0, total: 0, percent: 0 }],
  ])('progress of %d open and %d done', (open, done, want) => expect(progress(open, done)).toEqual(want))
})

describe('date rules', () => {
  it.each([
    ['date-only deadline during its day', { dueDate: '2025-03-10' }, '2025-03-10T23:59:59.999Z', false],
    ['date-only deadline at the midnight after', { dueDate: '2025-03-10' }, '2025-03-11T00:00:00Z', true],
    ['timed deadline at its instant', { due: '2025-03-10T14:00:00Z' }, '2025-03-10T14:00:00Z', false],
    ['timed deadline a millisecond after', { due: '2025-03-10T14:00:00Z' }, '2025-03-10T14:00:00.001Z', true],
    ['done task', { dueDate: '2025-03-01', isDone: true }, '2025-03-11T00:00:00Z', false],
    ['archived task', { dueDate: '2025-03-01', archivedAt: '2025-03-02T00:00:00Z' }, '2025-03-11T00:00:00Z', false],
    ['no deadline', {}, '2025-03-11T00:00:00Z', false],
  ])('overdue: %s', (_, fields, now, want) => {
    expect(isOverdue(task(1, fields), new Date(now))).toBe(want)
  })

  it('deadline day is the date-only deadline, else the local day of the timed one', () => {
    expect(deadlineDay({ dueDate: '2025-03-10', due: null })).toBe('2025-03-10')
    expect(deadlineDay({ dueDate: '', due: '2025-03-10T23:30:00-05:00' })).toBe('2025-03-11')
    expect(deadlineDay({ dueDate: '', due: null })).toBe('')
  })

  it.each([
    ['2025-06-15 08:05:09', '08:05'],
    ['2025-01-02 23:59:00', '01-02 23:59'],
    ['2024-12-31 23:59:59', '2024-12-31'],
    ['garbage', ''],
  ])('created %s shows %s on 2025-06-15', (created, want) => {
    expect(formatCreatedAt(created, new Date('2025-06-15T12:00:00Z'))).toBe(want)
  })

  it('local instants refuse malformed days and clocks', () => {
    expect(localInstant('2025-02-28', '09:30').toISOString()).toBe('2025-02-28T09:30:00.000Z')
    expect(localInstant('2025-02-29', '09:30')).toBe(null)
    expect(localInstant('2025-02-28', '9:30')).toBe(null)
    expect(localInstant('2025-02-28', '24:00')).toBe(null)
  })
})

describe('reminders', () => {
  it('a deadline reminder on a day carries clock and zone, on an instant none', () => {
    expect(deadlineReminder(15, { dueDate: '2025-03-10', due: '' }, '', 'Europe/Berlin')).toEqual({
      kind: 'deadline',
      offsetMinutes: 15,
      clock: '09:00',
      zone: 'Europe/Berlin',
    })
    expect(deadlineReminder(60, { dueDate: '', due: '2025-03-10T10:00:00Z' })).toEqual({
      kind: 'deadline',
      offsetMinutes: 60,
    })
  })

  it('follows the deadline: dropped without one, clock and zone dropped with a time', () => {
    const r = { kind: 'deadline', offsetMinutes: 0, clock: '09:00', zone: 'UTC' }
    expect(reminderAfterDeadline(r, { dueDate: '', due: '' })).toBe(null)
    expect(reminderAfterDeadline(r, { dueDate: '', due: '2025-03-10T10:00:00Z' })).toEqual({
      kind: 'deadline',
      offsetMinutes: 0,
    })
    const abs = { kind: 'absolute', at: '2025-03-10T10:00:00Z' }
    expect(reminderAfterDeadline(abs, { dueDate: '', due: '' })).toBe(abs)
  })

  it.each([
    [{ kind: 'deadline', offsetMinutes: 15, clock: '09:00', zone: 'UTC' }, { dueDate: '2025-03-10' }, '2025-03-10T08:45:00.000Z'],
    [{ kind: 'deadline', offsetMinutes: 1440 }, { due: '2025-03-10T10:00:00Z' }, '2025-03-09T10:00:00.000Z'],
    [{ kind: 'absolute', at: '2025-03-10T10:00:00+02:00' }, {}, '2025-03-10T08:00:00.000Z'],
    [{ kind: 'deadline', offsetMinutes: 0, clock: '9:00', zone: 'UTC' }, { dueDate: '2025-03-10' }, null],
    [{ kind: 'deadline', offsetMinutes: 0 }, {}, null],
    [{ kind: 'absolute', at: 'soon' }, {}, null],
  ])('%j fires at %s', (r, deadline, want) => {
    const at = reminderInstant(r, deadline)
    expect(at ? at.toISOString() : null).toBe(want)
  })
})

describe('error codes, first match wins', () => {
  it.each([
    [reminderErrorKey, 'REMINDER_PAST', 'taskReminder.error.PAST'],
    [reminderErrorKey, 'Error: REMINDER_ZONE_INVALID: bad', 'taskReminder.error.ZONE_INVALID'],
    [reminderErrorKey, 'REMINDER_INVALID', 'taskReminder.error.INVALID'],
    [reminderErrorKey, 'REMINDER_SOMETHING_NEW', 'taskReminder.saveFailed'],
    [archiveErrorKey, 'ARCHIVE_UNFINISHED_CHILD', 'archive.unfinishedChild'],
    [archiveErrorKey, 'ARCHIVE_DELETE_CHANGED', 'archive.changed'],
    [archiveErrorKey, 'ARCHIVE_ACTIVE_DESCENDANT after ARCHIVE_UNFINISHED_CHILD', 'archive.unfinishedChild'],
    [archiveErrorKey, 'ARCHIVE_EMPTY_SELECTION', 'archive.operationFailed'],
    [materialErrorKey, 'task changed', 'materials.changed'],
    [materialErrorKey, 'ARCHIVE_READ_ONLY', 'materials.archived'],
    [materialErrorKey, 'MATERIAL_LIMIT', 'materials.limit'],
    [materialErrorKey, 'ARCHIVE_READ_ONLY and MATERIAL_LIMIT', 'materials.archived'],
    [materialErrorKey, 'MATERIAL_INVALID', 'materials.failed'],
    [writeErrorKey, 'task changed; generate a new preview', 'calendar.taskChanged'],
    [writeErrorKey, 'priority must be 0, 1, or 2', 'calendar.saveFailed'],
    [writeErrorKey, 'record not found', 'toast.taskDeleted'],
    [writeErrorKey, 'parent task: record not found', 'calendar.saveFailed'],
    [drawerErrorKey, 'record not found', 'toast.taskDeleted'],
    [drawerErrorKey, 'REMINDER_PAST: task changed', 'taskReminder.error.PAST'],
    [drawerErrorKey, 'REMINDER_INVALID', 'taskReminder.error.INVALID'],
    [composerErrorKey, 'REMINDER_PAST: reminder time has passed', 'taskReminder.error.PAST'],
    [composerErrorKey, 'REMINDER_DEADLINE_REQUIRED', 'taskReminder.error.DEADLINE_REQUIRED'],
    [composerErrorKey, 'parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse', 'toast.addTaskFailed'],
    [drawerErrorKey, 'undo move: task changed', 'calendar.taskChanged'],
    [moveErrorKey, 'detach_required: move the parent or explicitly detach this task', 'projects.detachRequired'],
    [moveErrorKey, 'task changed; refresh before moving', 'projects.operationFailed'],
  ])('%o maps %j to %s', (fn, text, key) => {
    expect(fn(new Error(text))).toBe(key)
    expect(fn(text)).toBe(key)
  })
})

describe('composer', () => {
  it.each([
    [{ type: 'image/png', size: MAX_IMAGE_BYTES }, null],
    [{ type: 'image/png', size: MAX_IMAGE_BYTES + 1 }, 'todo.imageTooLarge'],
    [{ type: 'image/jpeg', size: 10 }, null],
    [{ type: 'image/webp', size: 10 }, null],
    [{ type: 'image/gif', size: 10 }, null],
    [{ type: 'image/bmp', size: 10 }, 'todo.imageUnsupported'],
    [{ type: 'image/svg+xml', size: 10 }, 'todo.imageUnsupported'],
    [{ type: '', size: 10 }, 'todo.imageUnsupported'],
  ])('image %j: %s', (file, want) => expect(imageProblem(file)).toBe(want))

  it.each([
    [{ key: 'Enter' }, true],
    [{ key: 'Enter', shiftKey: true }, false],
    [{ key: 'Enter', ctrlKey: true }, false],
    [{ key: 'Enter', altKey: true }, false],
    [{ key: 'Enter', metaKey: true }, false],
    [{ key: 'Enter', isComposing: true }, false],
    [{ key: 'Enter', keyCode: 229 }, false],
    [{ key: 'a' }, false],
  ])('key %j submits: %s', (ev, want) => expect(isSubmitKey(ev)).toBe(want))

  it('sends trimmed content and only the planning that is set', () => {
    const d = { content: '  milk  ', plannedDate: '', due: '', dueDate: '2025-03-10', priority: 0, reminder: null, projectUuid: '' }
    expect(addTodoDraft(d)).toEqual({ content: 'milk', dueDate: '2025-03-10' })
    expect(addTodoDraft({ ...d, priority: 2, projectUuid: 'p' }, ['a.png'])).toEqual({
      content: 'milk',
      dueDate: '2025-03-10',
      priority: 2,
      projectUuid: 'p',
      images: ['a.png'],
    })
  })

  it.each([
    [{ content: ' ' }, true],
    [{ content: 'x' }, false],
    [{ pendingImages: [{}] }, false],
    [{ dueDate: '2025-01-01' }, false],
    [{ priority: 1 }, false],
    [{ reminder: { kind: 'absolute' } }, false],
    [{ projectUuid: 'p' }, true],
  ])('draft %j is empty: %s', (d, want) => expect(draftIsEmpty(d)).toBe(want))
})

describe('completed list reload', () => {
  const opts = { searching: false, byPriority: false }
  it.each([
    ['a task added', (ts) => [...ts, task(9)], true],
    ['done state', (ts) => [{ ...ts[0], isDone: true }, ts[1]], true],
    ['project', (ts) => [{ ...ts[0], projectUuid: 'p' }, ts[1]], true],
    ['content of an open task', (ts) => [{ ...ts[0], content: 'x' }, ts[1]], false],
    ['order of the list', (ts) => [ts[1], ts[0]], false],
    ['one task for another', (ts) => [ts[0], task(9, { isDone: true })], true],
    ['order and done state', (ts) => [ts[1], { ...ts[0], isDone: true }], true],
    ['a copy of the same record', (ts) => ts.map((t) => ({ ...t })), false],
  ])('%s matters: %s', (_, change, want) => {
    const ts = [task(1), task(2, { isDone: true })]
    expect(completedChanged(ts, change(ts), opts)).toBe(want)
  })

  it('content of a completed task matters only while searching, priority only while filtering', () => {
    const ts = [task(2, { isDone: true })]
    const edited = [{ ...ts[0], content: 'new', priority: 2 }]
    expect(completedChanged(ts, edited, opts)).toBe(false)
    expect(completedChanged(ts, edited, { searching: true, byPriority: false })).toBe(true)
    expect(completedChanged(ts, edited, { searching: false, byPriority: true })).toBe(true)
  })
})
