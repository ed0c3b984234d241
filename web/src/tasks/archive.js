// Rules of the Archive view: pages merged by task id and rows grouped by the month they were
// archived in.
import { parseInstant } from './dates.js'

// A later page's rows replace the ones with the same id and add the rest at the end.
export function mergeRows(rows, page) {
  const at = new Map(rows.map((r, i) => [r.id, i]))
  const next = rows.slice()
  for (const r of page) {
    const i = at.get(r.id)
    if (i === undefined) {
      at.set(r.id, next.length)
      next.push(r)
    } else next[i] = r
  }
  return next
}

// Groups in the rows' order, one per local month of `archivedAt` ("YYYY-MM"); rows without a
// readable time go into the group "".
export function groupByMonth(rows) {
  const groups = []
  const byKey = new Map()
  for (const row of rows) {
    const at = parseInstant(row.archivedAt)
    const key = at ? `${String(at.getFullYear()).padStart(4, '0')}-${String(at.getMonth() + 1).padStart(2, '0')}` : ''
    let g = byKey.get(key)
    if (!g) {
      g = { key, year: at ? at.getFullYear() : 0, month: at ? at.getMonth() + 1 : 0, rows: [] }
      byKey.set(key, g)
      groups.push(g)
    }
    g.rows.push(row)
  }
  return groups
}

// The archive's filter from the view's project choice ("all", "inbox" or a project uuid).
export function archiveScope(project, search) {
  return {
    project: project === 'all' ? null : project === 'inbox' ? '' : project,
    search: String(search || '').trim(),
  }
}
