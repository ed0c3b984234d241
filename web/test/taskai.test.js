import { beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeClock } from './clock.js'
import { previewFailure } from '../src/pro/tasks/errors.js'
import { draftOut, draftProblem, editableDraft, notesProblem } from '../src/pro/tasks/drafts.js'
import { readPreview } from '../src/pro/tasks/preview.js'
import { ImageProblem, MAX_PREPARED, breakdownImages, checkPrepared, fitSize } from '../src/pro/tasks/images.js'
import { createPreviewSession, forgetLockedRequests } from '../src/pro/tasks/session.js'

const ID = '0123456789abcdef0123456789abcdef'

describe('image preparation', () => {
  it.each([
    ['landscape at the cap', 4000, 3000, 2048, 1536],
    ['portrait', 3000, 4000, 1536, 2048],
    ['one pixel over', 2049, 2049, 2048, 2048],
    ['exactly the cap', 2048, 100, 2048, 100],
    ['small, not enlarged', 120, 80, 120, 80],
    ['a thin strip keeps one pixel', 6000, 1, 2048, 1],
  ])('%s: %ix%i is drawn %ix%i', (_, w, h, ew, eh) => {
    expect(fitSize(w, h)).toEqual({ width: ew, height: eh })
  })

  it('refuses more than 4 MiB of data-URL text', () => {
    const at = 'd'.repeat(MAX_PREPARED)
    expect(checkPrepared(at)).toBe(at)
    expect(() => checkPrepared(`${at}x`, 'a.png')).toThrow(ImageProblem)
    try {
      checkPrepared(`${at}x`, 'a.png')
    } catch (e) {
      expect([e.key, e.image]).toEqual(['taskAI.imageTooLarge', 'a.png'])
    }
  })

  it('a breakdown sends the first eight images in order', async () => {
    const names = Array.from({ length: 10 }, (_, i) => `img-${i}.png`)
    // Later images finish first: the order still follows the task's.
    const prepare = (name) => new Promise((r) => setTimeout(() => r(`data:${name}`), 10 - Number(name[4])))
    const out = await breakdownImages({ images: names }, prepare)
    expect(out).toEqual(names.slice(0, 8).map((name) => ({ name, prepared: `data:${name}` })))
  })
})

describe('drafts', () => {
  const smile = '\u{1F600}' // two UTF-16 units, one code point
  it.each([
    ['2000 astral characters', smile.repeat(2000), ''],
    ['2001 astral characters', smile.repeat(2001), 'taskAI.invalidDraft'],
    ['2000 letters inside blanks', `  ${'a'.repeat(2000)}\n`, ''],
    ['blanks only', ' \n\t', 'taskAI.invalidDraft'],
  ])('%s', (_, content, problem) => {
    expect(draftProblem({ content, day: '', time: '' })).toBe(problem)
    expect(notesProblem(content)).toBe(problem && 'captureAI.invalidNotes')
  })

  it('a bad day or time is refused', () => {
    expect(draftProblem({ content: 'x', day: '2026-02-30', time: '10:00' })).toBe('taskAI.invalidDraft')
    expect(draftProblem({ content: 'x', day: 'soon', time: '' })).toBe('taskAI.invalidDraft')
  })

  it('a day is a date-only deadline; a day and a time the instant of that local time', () => {
    expect(draftOut({ content: ' Pay ', day: '2026-03-01', time: '', priority: 2, sourceState: '' })).toEqual({
      content: 'Pay',
      dueDate: '2026-03-01',
      priority: 2,
    })
    const timed = draftOut({ content: 'Call', day: '2026-03-01', time: '09:30', priority: 0, sourceState: 'pending' })
    expect(timed.dueDate).toBe('')
    expect(new Date(timed.due).getTime()).toBe(new Date(2026, 2, 1, 9, 30).getTime())
    expect(timed.sourceState).toBe('pending')
    // and back: the editor shows the same day and time
    expect(editableDraft(timed)).toMatchObject({ day: '2026-03-01', time: '09:30' })
  })
})

describe('error texts', () => {
  it.each([
    ['provider answered 402 Payment Required', 'taskAI.creditsLow', false],
    ['Insufficient balance', 'taskAI.creditsLow', false],
    ['积分不足', 'taskAI.creditsLow', false],
    ['hosted CREDIT reservation refused', 'taskAI.creditsLow', false],
    ['CAPTURE_VISION_UNAVAILABLE: model has no image input', 'taskAI.visionUnavailable', false],
    ['context deadline exceeded', 'taskAI.unknown', true],
    ['request timeout', 'taskAI.unknown', true],
    ['state pending_unknown', 'taskAI.unknown', true],
    ['save Unconfirmed', 'taskAI.unknown', true],
    ['BREAKDOWN_IMAGE_LIMIT', 'breakdownAI.imageLimit', false],
    ['BREAKDOWN_CONTEXT_LIMIT', 'breakdownAI.contextLimit', false],
    ['TODO_AI_PRIVACY_REQUIRED', 'aiPrivacy.required', false],
    ['not logged in', 'assistantErrors.signIn', false],
    ['AI returned an invalid task preview', 'assistantErrors.badFormat', false],
    ['something the page does not know', '', false],
  ])('preview: %s', (text, key, unknown) => {
    expect(previewFailure(new Error(text))).toMatchObject({ key, unknown, text })
  })

  it.each([
    ['SUBTASK_DUPLICATE', 'breakdownAI.duplicate', false],
    ['task changed; generate a new preview', 'materialAI.changed', false],
    ['MATERIAL_REOPEN_REQUIRED', 'materialAI.reopenRequired', true],
    ['preview expired; generate a new preview', 'taskAI.createFailed', false],
    ['not logged in', 'assistantErrors.signIn', false],
  ])('adoption: %s', (text, key, reopen) => {
    expect(previewFailure(text, { adoption: true })).toMatchObject({ key, reopen, unknown: false })
  })
})

describe('bad preview answers', () => {
  const good = { id: ID, mode: 'capture', suggestions: [{ content: 'Buy milk', priority: 0 }] }
  it.each([
    ['nothing', null],
    ['a list', []],
    ['a short id', { ...good, id: 'abc' }],
    ['another mode', { ...good, mode: 'material' }],
    ['suggestions not a list', { ...good, suggestions: { 0: {} } }],
    ['a suggestion that is text', { ...good, suggestions: ['Buy milk'] }],
    ['a suggestion without text', { ...good, suggestions: [{ content: 5 }] }],
    ['a priority out of range', { ...good, suggestions: [{ content: 'x', priority: 7 }] }],
    ['a deadline that is a number', { ...good, suggestions: [{ content: 'x', due: 1700000000 }] }],
  ])('%s is refused', (_, raw) => {
    expect(() => readPreview(raw, ['capture'])).toThrow(expect.objectContaining({ key: 'taskAI.badPreview' }))
  })

  it('a good one reads as a record with every field', () => {
    const p = readPreview(good, ['capture'])
    expect(p.suggestions[0]).toMatchObject({ content: 'Buy milk', dueDate: '', due: null, sourceState: '', priority: 0 })
  })
})

describe('preview dialog', () => {
  let clock
  beforeEach(() => {
    clock = fakeClock()
    forgetLockedRequests()
  })
  const preview = (mode, n, extra = {}) => ({ id: ID, mode, suggestions: Array.from({ length: n }, (_, i) => ({ content: `s${i}`, priority: 0, ...extra })) })
  const open = async (spec) => {
    const s = createPreviewSession({ key: 'k', identity: 'u1', modes: ['rewrite', 'image_capture', 'capture', 'material'], ...spec }, clock)
    await s.start()
    return s
  }

  it('adopt all goes one by one, stops at the first failure, never adopts twice, and closes 1 s after the last', async () => {
    let fail = true
    const adoptOne = vi.fn(async (id, index) => {
      if (index === 1 && fail) throw new Error('preview expired; generate a new preview')
      return 100 + index
    })
    const adopted = vi.fn()
    const closed = vi.fn()
    const s = await open({ load: async () => preview('rewrite', 3), adoptOne, adopted, closed })
    await s.adoptAll()
    expect(adoptOne.mock.calls.map((c) => c[1])).toEqual([0, 1])
    expect(s.state.rows.map((r) => r.adopted)).toEqual([true, false, false])
    expect(s.state.failure.key).toBe('taskAI.createFailed')
    await s.adopt(s.state.rows[0])
    expect(adoptOne).toHaveBeenCalledTimes(2)
    fail = false
    await s.adoptAll()
    expect(adoptOne.mock.calls.map((c) => c[1])).toEqual([0, 1, 1, 2])
    expect(adopted.mock.calls.map((c) => c[0])).toEqual([[100], [101], [102]])
    await clock.advance(999)
    expect(closed).not.toHaveBeenCalled()
    await clock.advance(1)
    expect(closed).toHaveBeenCalledTimes(1)
    expect(s.state.phase).toBe('closed')
  })

  it('an unknown outcome locks the dialog, and the same request stays locked for the account', async () => {
    const adoptOne = vi.fn(async () => {
      throw new Error('context deadline exceeded')
    })
    const s = await open({ load: async () => preview('rewrite', 2), adoptOne })
    await s.adoptAll()
    expect(s.state).toMatchObject({ locked: true, failure: { key: 'taskAI.unknown' } })
    await s.adopt(s.state.rows[1])
    await s.adoptAll()
    expect(adoptOne).toHaveBeenCalledTimes(1)
    const load = vi.fn(async () => preview('rewrite', 1))
    const again = await open({ load })
    expect(load).not.toHaveBeenCalled()
    expect(again.state).toMatchObject({ phase: 'failed', locked: true })
    const other = await open({ load, identity: 'u2' })
    expect(other.state.phase).toBe('ready')
  })

  it('a preview whose request timed out locks too', async () => {
    const s = await open({ load: async () => Promise.reject(new Error('one-shot timeout')) })
    expect(s.state).toMatchObject({ phase: 'failed', locked: true })
  })

  it('answers that arrive after closing or an identity change are dropped', async () => {
    let answer
    const s = createPreviewSession({ key: 'k', modes: ['rewrite'], load: () => new Promise((r) => (answer = r)) }, clock)
    const started = s.start()
    s.close()
    answer(preview('rewrite', 1))
    await started
    expect(s.state).toMatchObject({ phase: 'closed', rows: [] })

    let done
    const adopted = vi.fn()
    const t = await open({ load: async () => preview('rewrite', 1), adoptOne: () => new Promise((r) => (done = r)), adopted })
    const adopting = t.adopt(t.state.rows[0])
    t.drop()
    done(7)
    expect(await adopting).toBe(false)
    expect(adopted).not.toHaveBeenCalled()
    expect(t.state.rows[0].adopted).toBe(false)
  })

  it('a malformed answer or an unreadable image shows a message, not rows', async () => {
    const bad = await open({ load: async () => ({ id: ID, mode: 'rewrite', suggestions: 'none' }) })
    expect(bad.state).toMatchObject({ phase: 'failed', rows: [], failure: { key: 'taskAI.badPreview' } })
    const image = await open({
      key: 'img',
      load: async () => {
        throw new ImageProblem('taskAI.imageUnreadable', 'broken.png')
      },
    })
    expect(image.state.failure).toMatchObject({ key: 'taskAI.imageUnreadable', text: 'broken.png', unknown: false })
  })

  it('an editable batch sends the selected, edited drafts once; an invalid draft sends nothing', async () => {
    const adoptBatch = vi.fn(async (id, selections) => selections.map((s) => 10 + s.index))
    const closed = vi.fn()
    const s = await open({ load: async () => preview('capture', 3, { sourceState: 'pending' }), batch: true, editable: true, adoptBatch, closed })
    const [a, b, c] = s.state.rows
    b.selected = false
    a.draft.content = '\u{1F600}'.repeat(2001)
    await s.adoptAll()
    expect(adoptBatch).not.toHaveBeenCalled()
    expect([a.problem, s.state.failure.key]).toEqual(['taskAI.invalidDraft', 'taskAI.invalidDraft'])
    a.draft.content = ' Edited '
    c.draft.day = '2026-05-04'
    await s.adoptAll()
    expect(adoptBatch.mock.calls[0][1]).toEqual([
      { index: 0, draft: { content: 'Edited', dueDate: '', priority: 0, sourceState: 'pending' } },
      { index: 2, draft: { content: 's2', dueDate: '2026-05-04', priority: 0, sourceState: 'pending' } },
    ])
    expect(s.state.rows.map((r) => r.adopted)).toEqual([true, false, true])
    // The preview is spent: nothing more can be adopted, and the dialog goes.
    await s.adoptAll()
    expect(adoptBatch).toHaveBeenCalledTimes(1)
    await clock.advance(1000)
    expect(closed).toHaveBeenCalled()
  })

  it('entries read from an image or a material need a confirmed state; a completed parent can be reopened', async () => {
    const adoptBatch = vi.fn(async (id, selections, reopen) => {
      if (reopen !== 'reopen') throw new Error('MATERIAL_REOPEN_REQUIRED')
      return selections.map((s) => s.index + 1)
    })
    const s = await open({ load: async () => preview('material', 2, { sourceState: 'unknown' }), batch: true, confirmState: true, adoptBatch })
    await s.adoptAll()
    expect(adoptBatch).not.toHaveBeenCalled()
    expect(s.state.failure.key).toBe('taskAI.confirmState')
    s.state.rows[0].draft.sourceState = 'completed'
    s.state.rows[1].draft.sourceState = 'pending'
    await s.adoptAll()
    expect(s.state.failure).toMatchObject({ key: 'materialAI.reopenRequired', reopen: true })
    await s.adoptAll('reopen')
    expect(adoptBatch.mock.calls[1][1].map((x) => x.draft.sourceState)).toEqual(['completed', 'pending'])
    expect(s.state.spent).toBe(true)
  })
})
