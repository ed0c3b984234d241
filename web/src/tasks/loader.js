// The task list's loader: every unfinished task by keyset pages, then the completed list page by
// page, merged into the task store. A newer load voids the answer of an older one.
import { reactive } from 'vue'

// What of the store's tasks decides the completed page: membership, done state, completion time,
// project and parent, plus content while searching and priority while filtering by priority.
export function completedSignature(tasks, { searching, byPriority }) {
  const parts = new Array(tasks.length)
  for (let i = 0; i < tasks.length; i++) {
    const t = tasks[i]
    let s = `${t.id}|${t.isDone ? 1 : 0}|${t.doneAt || ''}|${t.projectUuid}|${t.parentUuid}|${t.parentId ?? ''}`
    if (searching && t.isDone) s += `|${t.content}`
    if (byPriority && t.isDone) s += `|${t.priority}`
    parts[i] = s
  }
  return parts.sort().join('\n')
}

export function createListLoader({ api, store, request }) {
  const state = reactive({
    loading: false,
    loaded: false,
    failed: false,
    completedLoading: false,
    completedFailed: false,
    completedIds: [],
    relatedIds: [],
    total: 0,
    allDone: 0,
    nextOffset: -1,
    lastOffset: 0,
  })
  let activeIds = new Set()
  let added = new Set()
  let generation = 0
  let completedGeneration = 0
  let baseline = ''

  const signatureNow = () => {
    const r = request()
    return completedSignature(store.tasks, { searching: !!r.search, byPriority: r.priority !== null })
  }

  async function readActive(gen) {
    for (;;) {
      const revision = store.revision
      const rows = []
      let cursor = null
      do {
        const page = await api.GetActiveTodoPage(cursor)
        if (gen !== generation) return null
        rows.push(...(page?.rows || []))
        cursor = page?.next || null
      } while (cursor)
      if (store.revision === revision) return rows
    }
  }

  function merge(page, offset) {
    const rows = page?.rows || []
    const related = page?.related || []
    if (offset === 0) {
      const drop = store.tasks.filter((t) => added.has(t.id) && !activeIds.has(t.id) && t.isDone)
      if (drop.length) store.remove(drop.map((t) => t.id))
      added = new Set()
      state.completedIds = []
      state.relatedIds = related.map((t) => t.id)
    }
    const known = new Set(store.tasks.map((t) => t.id))
    for (const t of [...rows, ...related]) if (!known.has(t.id)) added.add(t.id)
    store.upsertMany([...rows, ...related])
    const seen = new Set(state.completedIds)
    for (const t of rows) if (!seen.has(t.id)) state.completedIds.push(t.id)
    state.total = Number(page?.total) || 0
    state.allDone = Number(page?.allDone) || 0
    state.nextOffset = Number.isInteger(page?.nextOffset) ? page.nextOffset : -1
    baseline = signatureNow()
  }

  async function loadCompleted(offset = 0) {
    const gen = ++completedGeneration
    state.lastOffset = offset
    state.completedLoading = true
    try {
      const page = await api.GetCompletedTodoPage({ ...request(), offset })
      if (gen !== completedGeneration) return
      merge(page, offset)
      state.completedFailed = false
    } catch (err) {
      if (gen !== completedGeneration) return
      state.completedFailed = true
      throw err
    } finally {
      if (gen === completedGeneration) state.completedLoading = false
    }
  }

  // The whole list: active pages, then the first completed page.
  async function load() {
    const gen = ++generation
    state.loading = true
    try {
      const rows = await readActive(gen)
      if (rows === null) return
      activeIds = new Set(rows.map((t) => t.id))
      added = new Set()
      store.setTasks(rows)
      await loadCompleted(0)
      if (gen !== generation) return
      state.failed = false
      state.loaded = true
    } catch (err) {
      if (gen === generation) state.failed = true
      throw err
    } finally {
      if (gen === generation) state.loading = false
    }
  }

  // Called when the store's tasks changed: reload the completed page when something that decides
  // it moved.
  function storeChanged() {
    if (!state.loaded || state.loading) return false
    if (signatureNow() === baseline) return false
    loadCompleted(0).catch(() => {})
    return true
  }

  return {
    state,
    load,
    loadCompleted,
    more: () => (state.nextOffset >= 0 ? loadCompleted(state.nextOffset) : Promise.resolve()),
    retry: () => loadCompleted(state.lastOffset),
    storeChanged,
    void: () => {
      generation++
      completedGeneration++
    },
  }
}
