// Rules of the task list that need no framework: scope, filters, nesting, order and pages.

export const PAGE_SIZE = 30

// The route's `todo` query: digits without a leading zero that form a safe integer, else 0.
export function parseTargetId(value) {
  if (typeof value !== 'string' || !/^[1-9][0-9]*$/.test(value)) return 0
  const n = Number(value)
  return Number.isSafeInteger(n) ? n : 0
}

// The scope of the view from the route's query.
export function scopeOf(query) {
  const project = typeof query?.project === 'string' ? query.project : ''
  if (project) return { kind: 'project', project }
  if (query?.view === 'inbox') return { kind: 'inbox', project: '' }
  return { kind: 'all', project: null }
}

// Plain state: no search, all priorities, default order and no target. Only then do subtasks nest
// and is the completed list not flat.
export function isPlain({ search, priority, sort, targetId }) {
  return !String(search || '').trim() && priority === 'all' && sort === 'default' && !targetId
}

export function inScope(task, scope, archivedProjects) {
  if (scope.kind === 'inbox') return !task.projectUuid
  if (scope.kind === 'project') return task.projectUuid === scope.project
  return !task.projectUuid || !archivedProjects.has(task.projectUuid)
}

export function matchesFilter(task, search, priority) {
  const needle = String(search || '').trim().toLowerCase()
  if (needle && !String(task.content).toLowerCase().includes(needle)) return false
  return priority === 'all' || task.priority === Number(priority)
}

// Index of loaded tasks for the parent rule: a non-empty parentUuid names the parent by uuid, else
// parentId by row id. The parent must be in the same project, or it does not count as loaded here.
// Where ids or uuids repeat, the last task with an id and the first with a uuid count.
export function taskIndex(tasks) {
  return createTaskIndexer().update(tasks)
}

// The parent reference of a task: the key its would-be parent is found under among the children.
const parentRef = (t) => (t.parentUuid ? `u${t.parentUuid}` : t.parentId != null ? `i${t.parentId}` : null)

// An index that follows a list replaced on every change (records replaced, not changed, so an
// unchanged task is the same object): `update` works on what differs from the last list it saw,
// so appending pages or replacing a few tasks costs those tasks, not the whole list. Children
// are kept under the reference that names their parent, in sibling order.
export function createTaskIndexer() {
  let seen = null
  let byId = new Map()
  let byUuid = new Map()
  let refs = new Map()
  let repeats = false

  const parentOf = (t) => {
    const p = t.parentUuid ? byUuid.get(t.parentUuid) : t.parentId != null ? byId.get(t.parentId) : undefined
    return p && (p.projectUuid || '') === (t.projectUuid || '') ? p : undefined
  }
  const childrenOf = (p) => {
    const a = p.uuid ? refs.get(`u${p.uuid}`) : undefined
    const b = refs.get(`i${p.id}`)
    const all = a && b ? [...a, ...b].sort(compareSiblings) : a || b
    return all ? all.filter((c) => c !== p && parentOf(c) === p) : []
  }

  function rebuild(tasks) {
    byId = new Map()
    byUuid = new Map()
    refs = new Map()
    repeats = false
    for (const t of tasks) {
      if (byId.has(t.id)) repeats = true
      byId.set(t.id, t)
      if (t.uuid) {
        if (byUuid.has(t.uuid)) repeats = true
        else byUuid.set(t.uuid, t)
      }
      const ref = parentRef(t)
      if (ref === null) continue
      const list = refs.get(ref)
      if (list) list.push(t)
      else refs.set(ref, [t])
    }
    for (const list of refs.values()) if (list.length > 1) list.sort(compareSiblings)
  }

  function drop(t) {
    byId.delete(t.id)
    if (t.uuid) byUuid.delete(t.uuid)
    const ref = parentRef(t)
    const list = ref === null ? null : refs.get(ref)
    if (!list) return
    const at = list.indexOf(t)
    if (at >= 0) list.splice(at, 1)
    if (!list.length) refs.delete(ref)
  }

  // False when the task repeats an id or uuid in the index: the caller then rebuilds.
  function add(t) {
    if (byId.has(t.id) || (t.uuid && byUuid.has(t.uuid))) return false
    byId.set(t.id, t)
    if (t.uuid) byUuid.set(t.uuid, t)
    const ref = parentRef(t)
    if (ref === null) return true
    const list = refs.get(ref)
    if (!list) {
      refs.set(ref, [t])
      return true
    }
    let lo = 0
    let hi = list.length
    while (lo < hi) {
      const mid = (lo + hi) >> 1
      if (compareSiblings(list[mid], t) <= 0) lo = mid + 1
      else hi = mid
    }
    list.splice(lo, 0, t)
    return true
  }

  // Applies the difference between the last list and `tasks`: the records between their common
  // head and tail that left, then those that came. False when a rebuild is cheaper or needed.
  function patch(tasks) {
    const before = seen
    let head = 0
    const shorter = Math.min(before.length, tasks.length)
    while (head < shorter && before[head] === tasks[head]) head++
    let tail = 0
    while (tail < shorter - head && before[before.length - 1 - tail] === tasks[tasks.length - 1 - tail]) tail++
    const gone = before.slice(head, before.length - tail)
    const came = tasks.slice(head, tasks.length - tail)
    const kept = new Set(came)
    const left = gone.filter((t) => !kept.has(t))
    const stayed = new Set(gone)
    const added = came.filter((t) => !stayed.has(t))
    if (left.length + added.length > tasks.length / 2 + 64) return false
    for (const t of left) {
      if (byId.get(t.id) !== t || (t.uuid && byUuid.get(t.uuid) !== t)) return false
      drop(t)
    }
    for (const t of added) if (!add(t)) return false
    return true
  }

  return {
    update(tasks) {
      if (tasks !== seen) {
        if (seen === null || repeats || !patch(tasks)) rebuild(tasks)
        seen = tasks
      }
      return { byId, byUuid, parentOf, childrenOf }
    },
  }
}

const siblingKey = (t) => (t.uuid ? t.uuid : `id:${t.id}`)
const textCompare = (a, b) => (a < b ? -1 : a > b ? 1 : 0)

// Children: subtask order, then creation text, then uuid (or "id:" and the id) as text.
export function compareSiblings(a, b) {
  return (
    (a.subtaskOrder || 0) - (b.subtaskOrder || 0) ||
    textCompare(a.createdAt || '', b.createdAt || '') ||
    textCompare(siblingKey(a), siblingKey(b))
  )
}

// A finished task that still has unfinished children shows no subtree, and its open children stay
// at the top level.
export function hidesSubtree(task, index) {
  return task.isDone && index.childrenOf(task).some((c) => !c.isDone)
}

// Whether a task is shown nested under an ancestor instead of at the top level.
export function isNested(task, index) {
  const parent = index.parentOf(task)
  if (!parent || parent === task || hidesSubtree(parent, index)) return false
  const seen = new Set([task.id])
  for (let p = parent; p; p = index.parentOf(p)) {
    if (seen.has(p.id)) return false
    seen.add(p.id)
  }
  return true
}

// The active list: the scope's unfinished tasks, filtered, ordered and, in the plain state, with
// nested subtasks left to their ancestors.
export function activeRows(tasks, { scope, search, priority, sort, plain, archivedProjects, index }) {
  let rows = tasks.filter(
    (t) => !t.isDone && !t.archivedAt && inScope(t, scope, archivedProjects) && matchesFilter(t, search, priority),
  )
  if (sort === 'priority') rows = rows.map((t, i) => [t, i]).sort((a, b) => b[0].priority - a[0].priority || a[1] - b[1]).map((p) => p[0])
  if (plain) {
    const idx = index || taskIndex(tasks)
    rows = rows.filter((t) => !isNested(t, idx))
  }
  return rows
}

export function pageCount(count) {
  return Math.max(1, Math.ceil(count / PAGE_SIZE))
}

export function pageRows(rows, page) {
  return rows.slice((page - 1) * PAGE_SIZE, page * PAGE_SIZE)
}

// Done is the scope's completed count; the total adds the unfinished ones.
export function progress(unfinished, allDone) {
  const total = unfinished + allDone
  return { done: allDone, total, percent: total ? Math.round((allDone * 100) / total) : 0 }
}

// Unfinished tasks per project among the loaded ones (tasks of archived projects are not counted).
export function projectCounts(tasks, archivedProjects) {
  const counts = { all: 0, inbox: 0, byProject: new Map() }
  for (const t of tasks) {
    if (t.isDone || t.archivedAt) continue
    if (!t.projectUuid) {
      counts.inbox++
      counts.all++
    } else if (!archivedProjects.has(t.projectUuid)) {
      counts.all++
      counts.byProject.set(t.projectUuid, (counts.byProject.get(t.projectUuid) || 0) + 1)
    }
  }
  return counts
}

// The task's images that no material names.
export function looseImages(task) {
  const used = new Set()
  for (const m of task.materials || []) for (const name of m?.images || []) used.add(name)
  return (task.images || []).filter((name) => !used.has(name))
}

export function attachmentUrl(name) {
  return `/attachments/${encodeURIComponent(name)}`
}
