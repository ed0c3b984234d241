import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useTodoStore } from '../src/stores/todo.js'
import { createListLoader } from '../src/tasks/loader.js'

const task = (id, extra = {}) => ({ id, uuid: `u${id}`, content: `t${id}`, isDone: false, updatedAt: 'r1', ...extra })

function deferred() {
  let resolve
  const promise = new Promise((r) => (resolve = r))
  return { promise, resolve }
}

describe('list loader', () => {
  let store
  beforeEach(() => {
    setActivePinia(createPinia())
    store = useTodoStore()
  })

  const request = () => ({ project: null, search: '', priority: null, flat: false, targetId: 0 })

  it('follows the active cursor to the end, then merges the first completed page', async () => {
    const cursors = []
    const api = {
      async GetActiveTodoPage(cursor) {
        cursors.push(cursor)
        if (!cursor) return { rows: [task(1), task(2)], next: { createdAt: 'c2', id: 2 } }
        return { rows: [task(3)], next: null }
      },
      GetCompletedTodoPage: async () => ({
        rows: [task(9, { isDone: true })],
        related: [task(10, { isDone: true, parentUuid: 'u9' })],
        total: 21,
        allDone: 25,
        nextOffset: 20,
      }),
    }
    const loader = createListLoader({ api, store, request })
    await loader.load()
    expect(cursors).toEqual([null, { createdAt: 'c2', id: 2 }])
    expect(store.tasks.map((t) => t.id)).toEqual([1, 2, 3, 9, 10])
    expect(loader.state).toMatchObject({ completedIds: [9], relatedIds: [10], total: 21, allDone: 25, nextOffset: 20, loaded: true })
    expect(Object.isFrozen(store.tasks[0])).toBe(true)
  })

  it('shows the first page at once, keeps what the store changed while the rest was read', async () => {
    const gate = deferred()
    const api = {
      async GetActiveTodoPage(cursor) {
        if (!cursor) return { rows: [task(1), task(2), task(3)], next: { createdAt: 'c3', id: 3 } }
        if (cursor.id === 3) {
          await gate.promise
          return { rows: [task(4), task(5)], next: { createdAt: 'c5', id: 5 } }
        }
        return { rows: [task(6), task(7, { content: 'from the page' })], next: null }
      },
      GetCompletedTodoPage: async () => ({ rows: [], total: 0, allDone: 0, nextOffset: -1 }),
    }
    const loader = createListLoader({ api, store, request })
    const loading = loader.load()
    await vi.waitFor(() => expect(store.tasks.map((t) => t.id)).toEqual([1, 2, 3]))
    expect([store.loaded, loader.state.loaded]).toEqual([false, false])

    // While the second page is on its way: 2 completed, 3 deleted, 4 edited, 7 added. The second
    // page was asked for before these, so its 4 is older; the third was asked for after, so its 7
    // is current and takes its place in the list.
    store.upsert(task(2, { isDone: true, updatedAt: 'r2' }))
    store.remove(3)
    store.upsertMany([task(4, { content: 'mine', updatedAt: 'r2' })])
    store.upsert(task(7))
    gate.resolve()
    await loading
    expect(store.tasks.map((t) => [t.id, t.isDone, t.content])).toEqual([
      [1, false, 't1'],
      [2, true, 't2'],
      [4, false, 'mine'],
      [5, false, 't5'],
      [6, false, 't6'],
      [7, false, 'from the page'],
    ])
    expect([store.loaded, loader.state.loaded]).toEqual([true, true])

    // A reload keeps the whole list shown until the new one is in.
    const shown = store.tasks
    const again = deferred()
    api.GetActiveTodoPage = async (cursor) => {
      if (cursor) await again.promise
      return cursor ? { rows: [], next: null } : { rows: [task(1)], next: { createdAt: 'c1', id: 1 } }
    }
    const reloading = loader.load()
    await new Promise((r) => setTimeout(r, 0))
    expect(store.tasks).toBe(shown)
    again.resolve()
    await reloading
    expect(store.tasks.map((t) => t.id)).toEqual([1])
  })

  it('a page from offset 0 drops completed rows earlier pages added, keeping active ones', async () => {
    const pages = {
      0: { rows: [task(5, { isDone: true })], total: 2, allDone: 2, nextOffset: 1 },
      1: { rows: [task(6, { isDone: true })], total: 2, allDone: 2, nextOffset: -1 },
    }
    const api = {
      GetActiveTodoPage: async () => ({ rows: [task(1), task(2, { isDone: true, parentUuid: 'u1' })], next: null }),
      GetCompletedTodoPage: async (req) => pages[req.offset],
    }
    const loader = createListLoader({ api, store, request })
    await loader.load()
    await loader.more()
    expect(store.tasks.map((t) => t.id)).toEqual([1, 2, 5, 6])
    expect(loader.state.completedIds).toEqual([5, 6])

    pages[0] = { rows: [task(2, { isDone: true, parentUuid: 'u1' })], total: 1, allDone: 1, nextOffset: -1 }
    await loader.loadCompleted(0)
    expect(store.tasks.map((t) => t.id)).toEqual([1, 2])
    expect(loader.state.completedIds).toEqual([2])
  })

  it('a newer completed load voids the answer of an older one', async () => {
    const slow = deferred()
    let n = 0
    const api = {
      GetActiveTodoPage: async () => ({ rows: [], next: null }),
      GetCompletedTodoPage: async () => {
        n++
        if (n === 2) return slow.promise
        return { rows: [task(n + 10, { isDone: true })], total: 1, allDone: 1, nextOffset: -1 }
      },
    }
    const loader = createListLoader({ api, store, request })
    await loader.load()
    const older = loader.loadCompleted(0)
    await loader.loadCompleted(0)
    slow.resolve({ rows: [task(99, { isDone: true })], total: 1, allDone: 1, nextOffset: -1 })
    await older
    expect(loader.state.completedIds).toEqual([13])
    expect(store.byId(99)).toBeUndefined()
  })

  it('reloads the completed page only when a change matters', async () => {
    let completedCalls = 0
    const api = {
      GetActiveTodoPage: async () => ({ rows: [task(1)], next: null }),
      GetCompletedTodoPage: async () => {
        completedCalls++
        return { rows: [], total: 0, allDone: 0, nextOffset: -1 }
      },
    }
    const loader = createListLoader({ api, store, request })
    await loader.load()
    store.upsert(task(1, { content: 'renamed', updatedAt: 'r2' }))
    expect(loader.storeChanged()).toBe(false)
    store.upsert(task(1, { isDone: true, doneAt: '2025-01-01T00:00:00Z', updatedAt: 'r3' }))
    expect(loader.storeChanged()).toBe(true)
    await Promise.resolve()
    expect(completedCalls).toBe(2)
  })
})

describe('tasks changed', () => {
  let store
  beforeEach(() => {
    setActivePinia(createPinia())
    store = useTodoStore()
  })

  it('puts known records in place and reads an unknown change once more after a running read', async () => {
    const reads = []
    store.setLoader(() => {
      const d = deferred()
      reads.push(d)
      return d.promise
    })
    store.setTasks([task(1), task(2)])
    await store.tasksChanged([task(2, { content: 'new', updatedAt: 'r2' }), task(3)])
    expect(reads).toHaveLength(0)
    expect(store.tasks.map((t) => [t.id, t.content])).toEqual([
      [1, 't1'],
      [2, 'new'],
      [3, 't3'],
    ])

    const first = store.tasksChanged()
    expect(reads).toHaveLength(1)
    // Changes while the read runs may postdate its answer: one more read follows, shared by all.
    const later = [store.tasksChanged(), store.tasksChanged()]
    reads[0].resolve('a')
    expect(await first).toBe('a')
    await Promise.resolve()
    expect(reads).toHaveLength(2)
    reads[1].resolve('b')
    expect(await Promise.all(later)).toEqual(['b', 'b'])
    store.tasksChanged()
    expect(reads).toHaveLength(3)
  })
})

describe('removing tasks from the store', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it.each([
    ['the first', [1]],
    ['one in the middle', [3]],
    ['the last', [5]],
    ['several apart, given in any order', [5, 2, 4]],
    ['a single id', 3],
    ['none of those held', [9]],
    ['none', []],
    ['all', [1, 2, 3, 4, 5]],
  ])('removes %s and keeps the order of the rest in a new list', (_, ids) => {
    const store = useTodoStore()
    store.setTasks([1, 2, 3, 4, 5].map((id) => task(id)))
    const before = store.tasks
    const revision = store.revision
    const gone = new Set([ids].flat())
    store.remove(ids)
    expect(store.tasks).not.toBe(before)
    expect(store.tasks).toEqual(before.filter((t) => !gone.has(t.id)))
    expect(store.revision).toBe(revision + 1)
  })
})
