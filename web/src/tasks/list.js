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

// Index of loaded tasks for the parent rule: a non-empty parentUuid names the parent by uuid, else
// parentId by row id. The parent must be in the same project, or it does not count as loaded here.
// Where ids or uuids repeat, the last task with an id and the first with a uuid count.
export function taskIndex(tasks) {
  return createTaskIndexer().update(tasks)
}

// What differs between two lists whose records are replaced on change: the records between their
// common head and tail, as they were (`gone`) and as they are (`came`).
export function listChange(before, after) {
  let head = 0
  const shorter = Math.min(before.length, after.length)
  while (head < shorter && before[head] === after[head]) head++
  let tail = 0
  while (tail < shorter - head && before[before.length - 1 - tail] === after[after.length - 1 - tail]) tail++
  return { head, tail, gone: before.slice(head, before.length - tail), came: after.slice(head, after.length - tail) }
}

// The first place in `sorted` whose item is not `before` it (binary search).
const firstNotBefore = (sorted, before) => {
  let lo = 0
  let hi = sorted.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (before(sorted[mid])) lo = mid + 1
    else hi = mid
  }
  return lo
}

// An index that follows a list replaced on every change (records replaced, not changed, so an
// unchanged task is the same object): `update` works on what differs from the last list it saw,
// so appending pages or replacing a few tasks costs those tasks, not the whole list. Children
// are kept under the reference that names their parent, in sibling order.
export function createTaskIndexer() {
  let seen = null
  let byId = new Map()
  let byUuid = new Map()
  // Children by the uuid or the id their parent reference names, each keyed as it is compared
  // (no key built per look-up: a number turned to text costs more than the look-up).
  let byParentUuid = new Map()
  let byParentId = new Map()
  const refsOf = (t) => (t.parentUuid ? byParentUuid : t.parentId != null ? byParentId : null)
  const refKey = (t) => (t.parentUuid ? t.parentUuid : t.parentId)
  let repeats = false

  const parentOf = (t) => {
    const p = t.parentUuid ? byUuid.get(t.parentUuid) : t.parentId != null ? byId.get(t.parentId) : undefined
    return p && (p.projectUuid || '') === (t.projectUuid || '') ? p : undefined
  }
  const childrenOf = (p) => {
    const a = p.uuid ? byParentUuid.get(p.uuid) : undefined
    const b = byParentId.get(p.id)
    const all = a && b ? [...a, ...b].sort(compareSiblings) : a || b
    return all ? all.filter((c) => c !== p && parentOf(c) === p) : []
  }

  function rebuild(tasks) {
    byId = new Map()
    byUuid = new Map()
    byParentUuid = new Map()
    byParentId = new Map()
    repeats = false
    for (const t of tasks) {
      if (byId.has(t.id)) repeats = true
      byId.set(t.id, t)
      if (t.uuid) {
        if (byUuid.has(t.uuid)) repeats = true
        else byUuid.set(t.uuid, t)
      }
      const refs = refsOf(t)
      if (refs === null) continue
      const key = refKey(t)
      const list = refs.get(key)
      if (list) list.push(t)
      else refs.set(key, [t])
    }
    for (const refs of [byParentUuid, byParentId])
      for (const list of refs.values()) if (list.length > 1) list.sort(compareSiblings)
  }

  function drop(t) {
    byId.delete(t.id)
    if (t.uuid) byUuid.delete(t.uuid)
    const refs = refsOf(t)
    const list = refs === null ? null : refs.get(refKey(t))
    if (!list) return
    const at = list.indexOf(t)
    if (at >= 0) list.splice(at, 1)
    if (!list.length) refs.delete(refKey(t))
  }

  // False when the task repeats an id or uuid in the index: the caller then rebuilds.
  function add(t) {
    if (byId.has(t.id) || (t.uuid && byUuid.has(t.uuid))) return false
    byId.set(t.id, t)
    if (t.uuid) byUuid.set(t.uuid, t)
    const refs = refsOf(t)
    if (refs === null) return true
    const list = refs.get(refKey(t))
    if (!list) {
      refs.set(refKey(t), [t])
      return true
    }
    list.splice(firstNotBefore(list, (c) => compareSiblings(c, t) <= 0), 0, t)
    return true
  }

  // Applies the difference between the last list and `tasks`: the records between their common
  // head and tail that left, then those that came. False when a rebuild is cheaper or needed.
  function patch(tasks) {
    const { gone, came } = listChange(seen, tasks)
    // Pages appended change nothing before them: no sets to build.
    const kept = gone.length ? new Set(came) : null
    const left = gone.length ? gone.filter((t) => !kept.has(t)) : gone
    const stayed = gone.length ? new Set(gone) : null
    const added = gone.length ? came.filter((t) => !stayed.has(t)) : came
    if (left.length + added.length > tasks.length / 2 + 64) return false
    for (const t of left) {
      if (byId.get(t.id) !== t || (t.uuid && byUuid.get(t.uuid) !== t)) return false
      drop(t)
    }
    for (const t of added) if (!add(t)) return false
    return true
  }

  // Calls `fn` on each task whose parent reference names `t`, by uuid or id, whether or not `t`
  // is loaded.
  const eachReferrer = (t, fn) => {
    const a = t.uuid ? byParentUuid.get(t.uuid) : undefined
    const b = byParentId.get(t.id)
    if (a) for (const c of a) fn(c)
    if (b) for (const c of b) fn(c)
  }

  return {
    update(tasks) {
      if (tasks !== seen) {
        if (seen === null || repeats || !patch(tasks)) rebuild(tasks)
        seen = tasks
      }
      return { byId, byUuid, parentOf, childrenOf, eachReferrer, unique: !repeats }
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
// nested subtasks left to their ancestors. A view that keeps `rows` (createActiveRows) pays for
// what changed since its last list, not for the whole list.
export function activeRows(tasks, { scope, search, priority, sort, plain, archivedProjects, index, rows }) {
  const idx = plain ? index || taskIndex(tasks) : index
  let out = (rows || createActiveRows()).update(tasks, { scope, search, priority, plain, archivedProjects, index: idx })
  if (sort === 'priority') out = out.map((t, i) => [t, i]).sort((a, b) => b[0].priority - a[0].priority || a[1] - b[1]).map((p) => p[0])
  return out
}

const lowerBound = (sorted, x) => firstNotBefore(sorted, (v) => v < x)

// `list` with its items from `lo` to `hi` replaced by `mid`, as a new list: whole copies, not an
// item pushed at a time.
const replaced = (list, lo, hi, mid) =>
  hi === list.length ? (lo === hi ? list : list.slice(0, lo)).concat(mid) : list.slice(0, lo).concat(mid, list.slice(hi))

// The active rows in list order, kept up by difference for the same filters: the changed stretch
// of the list is looked at again, and outside it only the descendants of what changed, whose
// chain of parents runs through it. Its parent and siblings need no look: an open child of a
// finished parent is always shown on its own, whatever its siblings are. The tasks' text in lower
// case is kept beside the list once a search wants it, so a later search lowers no text again; a
// search that only grows its text looks at the rows it showed, not the list.
export function createActiveRows() {
  let seen = null
  let key = []
  let rows = []
  let pos = [] // where each row stands in the list
  let lowers = null // the text of each task of `seen` in lower case, by place

  function whole(tasks, member) {
    rows = []
    pos = []
    for (let i = 0; i < tasks.length; i++) {
      if (!member(tasks[i], i)) continue
      rows.push(tasks[i])
      pos.push(i)
    }
  }

  function narrow(member) {
    const nextRows = []
    const nextPos = []
    for (let j = 0; j < rows.length; j++) {
      if (!member(rows[j], pos[j])) continue
      nextRows.push(rows[j])
      nextPos.push(pos[j])
    }
    rows = nextRows
    pos = nextPos
  }

  // False when the change is too wide to follow.
  function patch(tasks, { head, tail, gone, came }, member, index) {
    if (gone.length + came.length > tasks.length / 2 + 64) return false
    // Every changed task is a root; the walk goes on only through tasks outside the change.
    const inside = new Set(came)
    const kin = new Set()
    const outside = []
    const stack = []
    const visit = (c) => {
      if (inside.has(c) || kin.has(c)) return
      kin.add(c)
      if (index.byId.get(c.id) === c) outside.push(c)
      stack.push(c)
    }
    for (const roots of [gone, came]) {
      for (const x of roots) {
        index.eachReferrer(x, visit)
        while (stack.length) index.eachReferrer(stack.pop(), visit)
        if (outside.length > 32) return false
      }
    }
    const end = seen.length - tail
    const shift = tasks.length - seen.length
    const lo = lowerBound(pos, head)
    const hi = lowerBound(pos, end)
    const midRows = []
    const midPos = []
    for (let i = head; i < tasks.length - tail; i++) {
      if (!member(tasks[i], i)) continue
      midRows.push(tasks[i])
      midPos.push(i)
    }
    const after = pos.slice(hi)
    if (shift) for (let j = 0; j < after.length; j++) after[j] += shift
    const nextRows = replaced(rows, lo, hi, midRows)
    const nextPos = replaced(pos, lo, pos.length, midPos.concat(after))
    for (const t of outside) {
      const i = tasks.indexOf(t)
      if (i < 0) continue
      const at = lowerBound(nextPos, i)
      const shown = nextPos[at] === i
      const want = member(t, i)
      if (shown && !want) {
        nextRows.splice(at, 1)
        nextPos.splice(at, 1)
      } else if (!shown && want) {
        nextRows.splice(at, 0, t)
        nextPos.splice(at, 0, i)
      }
    }
    rows = nextRows
    pos = nextPos
    return true
  }

  return {
    // The rows of `tasks`; the same array while neither the list nor the filters changed.
    update(tasks, { scope, search, priority, plain, archivedProjects, index }) {
      const needle = String(search || '').trim().toLowerCase()
      const level = priority === 'all' ? null : Number(priority)
      const next = [scope.kind, scope.project, needle, level, plain, archivedProjects]
      const same = seen !== null && next.every((v, i) => v === key[i])
      if (same && tasks === seen) return rows
      const change = seen !== null && tasks !== seen ? listChange(seen, tasks) : null
      if (tasks !== seen) lowers = lowers && change ? follow(lowers, change, tasks) : null
      if (needle && lowers === null) lowers = tasks.map(lowerText)
      const text = lowers
      const member = (t, i) =>
        !t.isDone &&
        !t.archivedAt &&
        inScope(t, scope, archivedProjects) &&
        (!needle || text[i].includes(needle)) &&
        (level === null || t.priority === level) &&
        !(plain && (t.parentUuid || t.parentId != null) && isNested(t, index))
      // Only the search's text grew: every row it keeps is one it showed.
      const narrower =
        seen !== null && tasks === seen && key[2] && needle.includes(key[2]) && next.every((v, i) => i === 2 || v === key[i])
      if (narrower) narrow(member)
      else if (!same || !index?.unique || !patch(tasks, change, member, index)) whole(tasks, member)
      seen = tasks
      key = next
      return rows
    },
  }
}

const lowerText = (t) => String(t.content).toLowerCase()

// `lowers` (the lowered text of the list `change` came from) made to follow it to `tasks`: a few
// tasks changed are put in place, without a copy of the rest; null when most of the list is new.
function follow(lowers, { head, tail, came }, tasks) {
  if (came.length > tasks.length / 2) return null
  const mid = came.map(lowerText)
  const end = lowers.length - tail
  if (mid.length + end - head > 1024) return replaced(lowers, head, end, mid)
  lowers.splice(head, end - head, ...mid)
  return lowers
}

// Keys for the rows of a page that let a row's component serve the next task shown in its place:
// a task still shown keeps its key and, when at least half the rows are new (a page turned, a
// filter changed), a task newly shown takes, in order, a key that a task no longer shown left.
// Paging then updates the rows instead of building new ones; a few tasks coming in (one completed,
// one added) get rows of their own, which costs less than redrawing a row and moving it. Answers a
// function from the rows to their keys.
export function createRowKeys() {
  let keyOf = new Map()
  let fresh = 0
  return (rows) => {
    const next = new Map()
    const keys = new Array(rows.length)
    const unkeyed = []
    rows.forEach((t, i) => {
      const key = keyOf.get(t.id)
      if (key === undefined || next.has(t.id)) unkeyed.push(i)
      else next.set(t.id, (keys[i] = key))
    })
    const taken = new Set(next.values())
    const free = unkeyed.length * 2 >= rows.length ? [...keyOf.values()].filter((k) => !taken.has(k)) : []
    let f = 0
    for (const i of unkeyed) {
      keys[i] = f < free.length ? free[f++] : ++fresh
      if (!next.has(rows[i].id)) next.set(rows[i].id, keys[i])
    }
    keyOf = next
    return keys
  }
}

// `next`, or `last` when it holds the same items: what reads the list is not redone for an equal
// one (a computed's last value).
export function stableList(last, next) {
  return last && last.length === next.length && last.every((x, i) => x === next[i]) ? last : next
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

// Unfinished, unarchived tasks per project ('' for none), kept up by difference from the last
// list seen. Each change answers a new map.
export function createOpenCounter() {
  let seen = null
  let open = new Map()
  const count = (t, by) => {
    if (t.isDone || t.archivedAt) return
    const key = t.projectUuid || ''
    const n = (open.get(key) || 0) + by
    if (n) open.set(key, n)
    else open.delete(key)
  }
  return {
    update(tasks) {
      if (tasks === seen) return open
      const change = seen === null ? null : listChange(seen, tasks)
      if (!change || change.gone.length + change.came.length > tasks.length) {
        open = new Map()
        for (const t of tasks) count(t, 1)
      } else {
        open = new Map(open)
        for (const t of change.gone) count(t, -1)
        for (const t of change.came) count(t, 1)
      }
      seen = tasks
      return open
    },
  }
}

// The rail's counts from the open tasks per project: tasks of archived projects are not counted.
export function projectCounts(open, archivedProjects) {
  const inbox = open.get('') || 0
  const counts = { all: inbox, inbox, byProject: new Map() }
  for (const [project, n] of open) {
    if (!project || archivedProjects.has(project)) continue
    counts.all += n
    counts.byProject.set(project, n)
  }
  return counts
}

// Unfinished tasks in the scope, from the open tasks per project.
export function scopeOpenCount(open, scope, archivedProjects) {
  if (scope.kind === 'inbox') return open.get('') || 0
  if (scope.kind === 'project') return open.get(scope.project) || 0
  return projectCounts(open, archivedProjects).all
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
