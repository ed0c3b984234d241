// One preview dialog's state: the preview request, the rows, adoption one at a time or as a batch,
// and the close one second after nothing is left to adopt. Answers that a newer request, closing or
// an identity change overtook are dropped. An outcome that may have happened (and been charged)
// locks the dialog, and its request key stays locked for the account, so that the same request is
// not sent twice.
import { reactive } from 'vue'
import { previewFailure } from './errors.js'
import { draftOut, draftProblem, editableDraft, suggestionOut } from './drafts.js'
import { ImageProblem } from './images.js'
import { PreviewShapeError, readIds, readPreview } from './preview.js'
import { newest } from '../../stores/latest.js'

const CLOSE_AFTER = 1000
const CONFIRMED = ['pending', 'completed']
const lockedRequests = new Set()

const realClock = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) }

// feature, what one kind of preview asks and adopts: {key, identity, modes, batch, editable,
// confirmState, load(), adoptOne(id, index, draft), adoptBatch(id, selections, reopen), adopted(ids),
// closed()}
export function createPreviewSession(feature, clock = realClock) {
  const lockKey = `${feature.identity || 'anonymous'}|${feature.key}`
  const s = reactive({
    phase: 'idle', // loading, ready, failed, closed
    preview: null,
    rows: [],
    adopting: -1,
    adoptingAll: false,
    spent: false, // a batch preview is adopted once
    failure: null, // {key, text, unknown, reopen}
    locked: false,
  })
  const generation = newest()
  let closeTimer = null
  let dropped = false

  const live = (gen) => gen() && s.phase !== 'closed'

  function fail(err, adoption) {
    const own = err instanceof ImageProblem || err instanceof PreviewShapeError
    s.failure = own ? { key: err.key, text: err.image || '', unknown: false, reopen: false } : previewFailure(err, { adoption })
    if (s.failure.unknown) {
      s.locked = true
      lockedRequests.add(lockKey)
    }
  }

  // What is sent for a row: the edited draft, else the suggestion as it came, with the state the
  // user confirmed.
  function rowDraft(row) {
    if (feature.editable) return draftOut(row.draft)
    const out = suggestionOut(row.suggestion)
    if (feature.confirmState) out.sourceState = row.draft.sourceState
    return out
  }

  // "" when the row can be sent, else its problem's key (shown on the row).
  function rowProblem(row) {
    if (feature.editable) {
      const p = draftProblem(row.draft)
      if (p) return p
    }
    if (feature.confirmState && !CONFIRMED.includes(row.draft.sourceState)) return 'taskAI.confirmState'
    return ''
  }

  function finishWhenDone() {
    if (!s.spent && !s.rows.every((r) => r.adopted)) return
    clock.clearTimeout(closeTimer)
    closeTimer = clock.setTimeout(() => session.close(), CLOSE_AFTER)
  }

  function adopted(ids) {
    if (!dropped) feature.adopted?.(ids)
  }

  const session = {
    state: s,
    batch: !!feature.batch,
    editable: !!feature.editable,
    confirmState: !!feature.confirmState,

    async start() {
      const gen = generation.next()
      s.failure = null
      if (lockedRequests.has(lockKey)) {
        s.phase = 'failed'
        s.locked = true
        s.failure = { key: 'taskAI.unknown', text: '', unknown: true, reopen: false }
        return
      }
      s.phase = 'loading'
      try {
        const raw = await feature.load()
        if (!live(gen)) return
        const preview = readPreview(raw, feature.modes)
        s.preview = preview
        s.rows = preview.suggestions.map((suggestion, index) => ({
          index,
          suggestion,
          draft: editableDraft(suggestion),
          selected: true,
          adopted: false,
          problem: '',
        }))
        s.phase = 'ready'
      } catch (err) {
        if (!live(gen)) return
        s.phase = 'failed'
        fail(err, false)
      }
    },

    busy: () => s.adopting >= 0 || s.adoptingAll,
    canAdopt: (row) => s.phase === 'ready' && !s.locked && !s.spent && !row.adopted && !session.busy(),

    // One suggestion, for the previews adopted one by one; answers whether it was adopted.
    async adopt(row, { all = false } = {}) {
      if (feature.batch || s.phase !== 'ready' || s.locked || row.adopted || s.adopting >= 0 || (s.adoptingAll && !all)) return false
      row.problem = rowProblem(row)
      if (row.problem) {
        s.failure = { key: row.problem, text: '', unknown: false, reopen: false }
        return false
      }
      const gen = generation.current()
      s.adopting = row.index
      s.failure = null
      try {
        const id = await feature.adoptOne(s.preview.id, row.index, rowDraft(row))
        adopted([id])
        if (!live(gen)) return false
        row.adopted = true
        finishWhenDone()
        return true
      } catch (err) {
        if (live(gen)) fail(err, true)
        return false
      } finally {
        if (gen()) s.adopting = -1
      }
    },

    // Every suggestion: one after the other, stopping at the first failure; a batch preview sends
    // its selected rows at once.
    async adoptAll(reopen = 'keep') {
      if (feature.batch) return session.adoptSelected(reopen)
      if (session.busy()) return
      s.adoptingAll = true
      try {
        for (const row of s.rows) if (!row.adopted && !(await session.adopt(row, { all: true }))) break
      } finally {
        s.adoptingAll = false
      }
    },

    selectedRows: () => s.rows.filter((r) => r.selected && !r.adopted),

    async adoptSelected(reopen = 'keep') {
      if (!feature.batch || s.phase !== 'ready' || s.locked || s.spent || session.busy()) return
      const rows = session.selectedRows()
      if (!rows.length) {
        s.failure = { key: 'taskAI.selectSome', text: '', unknown: false, reopen: false }
        return
      }
      for (const row of s.rows) row.problem = row.selected ? rowProblem(row) : ''
      const bad = rows.find((r) => r.problem)
      if (bad) {
        s.failure = { key: bad.problem, text: '', unknown: false, reopen: false }
        return
      }
      const gen = generation.current()
      s.adoptingAll = true
      s.failure = null
      try {
        const ids = readIds(
          await feature.adoptBatch(
            s.preview.id,
            rows.map((r) => ({ index: r.index, draft: rowDraft(r) })),
            reopen,
          ),
        )
        adopted(ids)
        if (!live(gen)) return
        for (const r of rows) r.adopted = true
        s.spent = true
        finishWhenDone()
      } catch (err) {
        if (live(gen)) fail(err, true)
      } finally {
        if (gen()) s.adoptingAll = false
      }
    },

    close() {
      if (s.phase === 'closed') return
      generation.drop()
      clock.clearTimeout(closeTimer)
      s.phase = 'closed'
      feature.closed?.()
    },

    // The signed-in identity changed: nothing of this dialog applies any more.
    drop() {
      dropped = true
      session.close()
    },
  }
  return session
}

// For tests: forget every locked request.
export function forgetLockedRequests() {
  lockedRequests.clear()
}
