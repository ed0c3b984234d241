import { beforeEach, describe, expect, it } from 'vitest'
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

  it('starts the active pass over when the store changed while it read', async () => {
    let calls = 0
    const api = {
      async GetActiveTodoPage() {
        calls++
        if (calls === 1) store.upsert(task(7))
        return { rows: [task(calls)], next: null }
      },
      GetCompletedTodoPage: async () => ({ rows: [], total: 0, allDone: 0, nextOffset: -1 }),
    }
    await createListLoader({ api, store, request }).load()
    expect(calls).toBe(2)
    expect(store.tasks.map((t) => t.id)).toEqual([2])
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
