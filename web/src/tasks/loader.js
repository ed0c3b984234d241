// The task list's loader: every unfinished task by keyset pages, then the completed list page by
// page, merged into the task store. A first load shows the first page as soon as it answers and
// the rest in a few growing steps while the pages are read; a reload keeps the list it has until
// the whole new one is in. A change made in the store while the pages are read is kept. A newer
// load voids the answer of an older one.
import { reactive } from 'vue'
import { frozenTask } from '../stores/todo.js'
import { stableList } from './list.js'
import { newest } from '../stores/latest.js'

// Whether a change of one task decides the completed page: done state, completion time, project
// and parent, plus content while searching and priority while filtering by priority.
function decidesCompleted(a, b, { searching, byPriority }) {
  if (a.isDone !== b.isDone || (a.doneAt || '') !== (b.doneAt || '')) return true
  if (a.projectUuid !== b.projectUuid || a.parentUuid !== b.parentUuid || (a.parentId ?? '') !== (b.parentId ?? '')) return true
  if (searching && b.isDone && a.content !== b.content) return true
  return byPriority && b.isDone && a.priority !== b.priority
}

// Whether the store's tasks moved, from `before` to `after`, in a way that decides the completed
// page: a task added or removed, or a change above. Records are replaced on change, so an
// unchanged one is the same object; the order of the list does not matter.
export function completedChanged(before, after, opts) {
  if (before === after) return false
  if (before.length !== after.length) return true
  let i = 0
  for (; i < after.length; i++) {
    const a = before[i]
    const b = after[i]
    if (a === b) continue
    if (a.id !== b.id) break
    if (decidesCompleted(a, b, opts)) return true
  }
  if (i === after.length) return false
  const at = new Map()
  for (let j = i; j < before.length; j++) at.set(before[j].id, before[j])
  for (let j = i; j < after.length; j++) {
    const a = at.get(after[j].id)
    if (!a) return true
    if (a !== after[j] && decidesCompleted(a, after[j], opts)) return true
  }
  return false
}

// The rows of a pass with the store's own changes made while it read: `touched` maps an id to the
// number of pages asked for when the store changed it, `starts[n]` is where the rows of the
// (n+1)-th page begin. A row from a page asked for after the change already holds it; an older
// one gives way to the store's record (or goes, when the store no longer has the task). Tasks the
// store changed that no page brought stay, at the top, as a new task is put.
export function keepChanges(rows, starts, touched, current) {
  if (!touched.size) return rows
  const now = new Map()
  for (const t of current) if (touched.has(t.id)) now.set(t.id, t)
  const out = []
  const seen = new Set()
  let page = 0
  for (let i = 0; i < rows.length; i++) {
    while (page < starts.length && starts[page] <= i) page++
    const t = rows[i]
    const asked = touched.get(t.id)
    if (asked === undefined) {
      out.push(t)
      continue
    }
    seen.add(t.id)
    if (page > asked) out.push(t)
    else if (now.has(t.id)) out.push(now.get(t.id))
  }
  const front = []
  for (const [id, t] of now) if (!seen.has(id)) front.push(t)
  return front.length ? [...front, ...out] : out
}

// At most this many rows are added to the store at once while a first load shows the list, so
// that following them (index, rows, counts) stays one short task.
const STEP_LIMIT = 4096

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
  // The last active pass, and the ids completed pages added to the store since.
  let activeRows = []
  let added = new Set()
  const generation = newest()
  const completedGeneration = newest()
  let baseline = []

  const options = () => {
    const r = request()
    return { searching: !!r.search, byPriority: r.priority !== null }
  }

  // Reads every active page into one list (no copy per page). With `progressive`, the rows read
  // so far go to the store after the first page and whenever they have doubled since (or grown
  // by STEP_LIMIT).
  async function readActive(gen, progressive) {
    const rows = []
    const starts = []
    const touched = new Map()
    let own = false
    const unsubscribe = store.$onAction(({ name, args }) => {
      if (own) return
      let ids = []
      if (name === 'upsert') ids = [args[0]?.id]
      else if (name === 'upsertMany') ids = (args[0] || []).map((t) => t?.id)
      else if (name === 'remove') ids = Array.isArray(args[0]) ? args[0] : [args[0]]
      for (const id of ids) touched.set(id, starts.length)
    })
    const publish = (complete) => {
      own = true
      try {
        store.setTasks(keepChanges(rows, starts, touched, store.tasks), { complete, frozen: true })
      } finally {
        own = false
      }
    }
    try {
      let cursor = null
      let shown = 0
      do {
        starts.push(rows.length)
        const page = await api.GetActiveTodoPage(cursor)
        if (!gen()) return null
        for (const r of page?.rows || []) rows.push(frozenTask(r))
        cursor = page?.next || null
        if (progressive && cursor && rows.length && rows.length >= Math.min(shown * 2, shown + STEP_LIMIT)) {
          publish(false)
          shown = rows.length
        }
      } while (cursor)
      publish(true)
      return rows
    } finally {
      unsubscribe()
    }
  }

  function merge(page, offset) {
    const rows = page?.rows || []
    const related = page?.related || []
    if (offset === 0) {
      if (added.size) {
        // Which of the few added ids the pass brought, without a set of the whole pass.
        const active = new Set()
        for (const t of activeRows) if (added.has(t.id)) active.add(t.id)
        const drop = store.tasks.filter((t) => added.has(t.id) && !active.has(t.id) && t.isDone)
        if (drop.length) store.remove(drop.map((t) => t.id))
      }
      added = new Set()
      setIds('relatedIds', related.map((t) => t.id))
    }
    // One pass over the store for the page's few tasks; the ids list is replaced once, not pushed
    // to id by id (each push would rerun what reads it).
    const incoming = new Set([...rows, ...related].map((t) => t.id))
    if (incoming.size) {
      const known = new Set()
      for (const t of store.tasks) if (incoming.has(t.id)) known.add(t.id)
      for (const id of incoming) if (!known.has(id)) added.add(id)
      store.upsertMany([...rows, ...related])
    }
    const ids = offset === 0 ? [] : state.completedIds.slice()
    const seen = new Set(ids)
    for (const t of rows) {
      if (seen.has(t.id)) continue
      seen.add(t.id)
      ids.push(t.id)
    }
    setIds('completedIds', ids)
    state.total = Number(page?.total) || 0
    state.allDone = Number(page?.allDone) || 0
    state.nextOffset = Number.isInteger(page?.nextOffset) ? page.nextOffset : -1
    baseline = store.tasks
  }

  // Replaces an ids list only when it differs: an equal page (a search that finds no completed
  // task, again) repaints nothing.
  function setIds(key, ids) {
    const now = state[key]
    if (stableList(now, ids) !== now) state[key] = ids
  }

  async function loadCompleted(offset = 0) {
    const gen = completedGeneration.next()
    state.lastOffset = offset
    state.completedLoading = true
    try {
      const page = await api.GetCompletedTodoPage({ ...request(), offset })
      if (!gen()) return
      merge(page, offset)
      state.completedFailed = false
    } catch (err) {
      if (!gen()) return
      state.completedFailed = true
      throw err
    } finally {
      if (gen()) state.completedLoading = false
    }
  }

  // The whole list: active pages, then the first completed page.
  async function load() {
    const gen = generation.next()
    state.loading = true
    try {
      const rows = await readActive(gen, !store.loaded)
      if (rows === null) return
      activeRows = rows
      added = new Set()
      await loadCompleted(0)
      if (!gen()) return
      state.failed = false
      state.loaded = true
    } catch (err) {
      if (gen()) state.failed = true
      throw err
    } finally {
      if (gen()) state.loading = false
    }
  }

  // Called when the store's tasks changed: reload the completed page when something that decides
  // it moved.
  function storeChanged() {
    if (!state.loaded || state.loading) return false
    if (!completedChanged(baseline, store.tasks, options())) return false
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
      generation.drop()
      completedGeneration.drop()
    },
  }
}
