import { describe, expect, it, vi } from 'vitest'
import { fakeClock } from './clock.js'
import {
  POLL_MS,
  QUESTION_MAX,
  analysisError,
  analysisQuestion,
  analysisStatus,
  createAnalysis,
  questionRoom,
} from '../src/pro/analysis/analysis.js'
import { ProjectAnalysis } from '../src/bridge/models.js'

const job = (over = {}) => ({ id: 'job-1', projectUuid: 'p-1', state: 'running', total: 3, covered: 0, completedBatches: 0, batches: 2, ...over })

// A backend that answers the reads from a script, one per read.
function rig(reads) {
  const clock = fakeClock()
  const script = [...reads]
  const api = {
    start: vi.fn(async () => job()),
    get: vi.fn(async () => {
      const next = script.shift()
      if (next instanceof Error) throw next
      return next
    }),
    cancel: vi.fn(async () => {}),
  }
  const views = []
  const errors = []
  const analysis = createAnalysis({
    api,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    onView: (v) => views.push(v),
    onError: (e) => errors.push(e),
  })
  return { clock, api, views, errors, analysis }
}

describe('project analysis', () => {
  it('reads every 1.2 s while the job runs and stops at the report', async () => {
    const r = rig([job({ covered: 2, completedBatches: 1 }), job({ state: 'complete', covered: 3, completedBatches: 2, report: 'Done: #4' })])
    await r.analysis.start('p-1', 'Reply in English.\nhow far?')
    expect(r.api.start).toHaveBeenCalledWith('p-1', 'Reply in English.\nhow far?')
    expect(r.clock.pending()).toEqual([POLL_MS])
    await r.clock.advance(POLL_MS - 1)
    expect(r.api.get).not.toHaveBeenCalled()
    await r.clock.advance(1)
    expect(r.api.get).toHaveBeenCalledWith('job-1')
    await r.clock.advance(POLL_MS)
    expect(r.views.map((v) => [v.state, v.covered])).toEqual([['running', 0], ['running', 2], ['complete', 3]])
    expect(r.views.at(-1)).toBeInstanceOf(ProjectAnalysis)
    expect(r.clock.pending()).toEqual([])
    await r.clock.advance(10 * POLL_MS)
    expect(r.api.get).toHaveBeenCalledTimes(2)
  })

  it.each([['failed'], ['cancelled']])('a %s job ends the reads', async (state) => {
    const r = rig([job({ state, error: `analysis_${state}` })])
    await r.analysis.start('p-1', 'q')
    await r.clock.advance(5 * POLL_MS)
    expect(r.api.get).toHaveBeenCalledTimes(1)
    expect(analysisStatus(r.views.at(-1)).kind).toBe(state)
  })

  it('closing the view stops the reads, and an answer already on its way is dropped', async () => {
    const r = rig([])
    await r.analysis.start('p-1', 'q')
    r.analysis.close()
    await r.clock.advance(5 * POLL_MS)
    expect(r.api.get).not.toHaveBeenCalled()

    // A read in flight when the view closes.
    let answer
    r.api.get.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)))
    const reading = r.analysis.resume('job-1')
    r.analysis.close()
    answer(job({ state: 'complete', report: 'late' }))
    await reading
    expect(r.views.map((v) => v.report)).toEqual([''])
    expect(r.clock.pending()).toEqual([])
  })

  it('a job whose start answers after the view closed is still known; another account disowns it', async () => {
    const r = rig([])
    const jobs = []
    const analysis = createAnalysis({ api: r.api, onView: (v) => r.views.push(v), onJob: (...a) => jobs.push(a) })
    let answer
    r.api.start.mockImplementation(() => new Promise((resolve) => (answer = resolve)))
    const closed = analysis.start('p-1', 'q')
    analysis.close()
    answer(job({ id: 'job-closed' }))
    await closed
    const switched = analysis.start('p-2', 'q')
    analysis.reset()
    answer(job({ id: 'job-other-account', projectUuid: 'p-2' }))
    await switched
    expect(jobs).toEqual([['job-closed', 'p-1']])
    expect(r.views).toEqual([])
  })

  it('a newer start overtakes an older one whose answer comes late', async () => {
    const r = rig([])
    let first
    r.api.start.mockImplementationOnce(() => new Promise((resolve) => (first = resolve)))
    const older = r.analysis.start('p-1', 'old')
    await r.analysis.start('p-1', 'new')
    first(job({ id: 'job-old' }))
    await older
    expect(r.views.map((v) => v.id)).toEqual(['job-1'])
    expect(r.analysis.job).toBe('job-1')
  })

  it('cancel asks the backend and reads on until the job says cancelled', async () => {
    const r = rig([job({ state: 'running' }), job({ state: 'cancelled', error: 'analysis_cancelled' })])
    await r.analysis.start('p-1', 'q')
    await r.analysis.cancel()
    expect(r.api.cancel).toHaveBeenCalledWith('job-1')
    await r.clock.advance(2 * POLL_MS)
    expect(r.views.at(-1).state).toBe('cancelled')
    expect(r.clock.pending()).toEqual([])
  })

  it.each([
    ['a state this page does not know', job({ state: 'queued' }), 'unknown'],
    ['a state of the wrong type', job({ state: 7 }), 'unknown'],
    ['no state at all', { id: 'job-1' }, 'unknown'],
    ['a stale report', job({ state: 'complete', report: 'r', stale: true }), 'report'],
  ])('%s', async (_, answer, kind) => {
    const r = rig([answer])
    await r.analysis.start('p-1', 'q')
    await r.clock.advance(POLL_MS)
    const view = r.views.at(-1)
    expect(analysisStatus(view)).toEqual({
      kind,
      key: kind === 'unknown' ? 'projectAI.unknownState' : 'projectAI.stale',
    })
    // The view goes on: no further reads of an unknown state, and a new start works.
    expect(r.clock.pending()).toEqual([])
    await r.analysis.start('p-1', 'q')
    expect(r.views.at(-1).state).toBe('running')
  })

  it('an answer without a job, and failed calls, give a message and stop', async () => {
    const r = rig([new Error('project report not found')])
    r.api.start.mockResolvedValueOnce('nonsense')
    await r.analysis.start('p-1', 'q')
    expect(r.errors).toEqual([{ key: 'projectAI.unknownState' }])
    await r.analysis.start('p-1', 'q')
    await r.clock.advance(POLL_MS)
    expect(r.errors.at(-1)).toEqual({ key: 'projectAI.notFound' })
    expect(r.clock.pending()).toEqual([])
  })

  it.each([
    ['project has no tasks', { key: 'projectAI.noTasks' }],
    ['too many project analyses; close older reports and retry', { key: 'projectAI.tooMany' }],
    ['provider said 402 Payment Required', { key: 'projectAI.creditsLow' }],
    ['TODO_AI_PRIVACY_REQUIRED', { key: 'aiPrivacy.required' }],
    ['account changed', { key: 'projectAI.accountChanged' }],
    ['controller is not initialized', { text: 'controller is not initialized' }],
  ])('start error %s', (text, shown) => {
    expect(analysisError(new Error(text))).toEqual(shown)
  })

  it('the question carries the reply language in front and fits 1000 code points', () => {
    expect(analysisQuestion('en', '  how far? ', 'default')).toBe('Reply in English.\nhow far?')
    expect(analysisQuestion('zh-CN', '', '默认')).toBe('请用中文回答。\n默认')
    for (const lang of ['en', 'zh']) {
      const longest = '进'.repeat(questionRoom(lang))
      expect([...analysisQuestion(lang, longest, '')].length).toBe(QUESTION_MAX)
    }
  })
})
