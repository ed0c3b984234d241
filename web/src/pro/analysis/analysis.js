// Project analysis as the page drives it: a job is started, read every 1.2 s while it runs and
// cancelled on request. Only the newest job's answers count: a new start, closing the view or
// another account drops whatever is still on its way.
import { errorText } from '../../bridge/transport.js'
import { ProjectAnalysis } from '../../bridge/models.js'
import { newest } from '../../stores/latest.js'

export const POLL_MS = 1200
export const QUESTION_MAX = 1000
export const KNOWN_STATES = ['running', 'complete', 'failed', 'cancelled']

const codePoints = (s) => [...String(s ?? '')].length

// The question as the backend gets it: the reply language in front, then the user's words (or
// the default question).
export function analysisQuestion(language, question, fallback) {
  const lead = String(language).startsWith('zh') ? '请用中文回答。' : 'Reply in English.'
  return `${lead}\n${String(question ?? '').trim() || fallback}`
}

// Room left for the user's words once the language lead is in front.
export function questionRoom(language) {
  return QUESTION_MAX - codePoints(analysisQuestion(language, '', ''))
}

// What the view shows for a job: {kind, key}, kind being "running", "report", "failed",
// "cancelled" or "unknown".
export function analysisStatus(view) {
  switch (view.state) {
    case 'running':
      return { kind: 'running', key: 'projectAI.running' }
    case 'complete':
      return { kind: 'report', key: view.stale ? 'projectAI.stale' : '' }
    case 'failed':
      return { kind: 'failed', key: 'projectAI.failed' }
    case 'cancelled':
      return { kind: 'cancelled', key: 'projectAI.cancelled' }
    default:
      return { kind: 'unknown', key: 'projectAI.unknownState' }
  }
}

const START_ERRORS = [
  [/TODO_AI_PRIVACY_REQUIRED/, 'aiPrivacy.required'],
  [/402|credit|积分不足|insufficient/i, 'projectAI.creditsLow'],
  [/project has no tasks/, 'projectAI.noTasks'],
  [/too many project analyses/, 'projectAI.tooMany'],
  [/project report not found/, 'projectAI.notFound'],
  [/account changed/, 'projectAI.accountChanged'],
  [/not logged in/, 'projectAI.signIn'],
]

// {key} for a known failure, else {text} as the backend wrote it.
export function analysisError(err) {
  const text = errorText(err)
  const known = START_ERRORS.find(([re]) => re.test(text))
  return known ? { key: known[1] } : { text }
}

// `api` holds start (uuid, question), get (id) and cancel (id); onView gets each job view (a
// ProjectAnalysis), onError each failure as analysisError gives it, onJob (id, project uuid) every
// job started, even one whose view closed meanwhile, so that reopening the view finds it.
export function createAnalysis({
  api,
  setTimeout: after = setTimeout,
  clearTimeout: stopTimer = clearTimeout,
  onView = () => {},
  onError = () => {},
  onJob = () => {},
}) {
  let job = ''
  const generation = newest()
  // Starts in order, and the account they belong to: only reset() disowns a start on its way.
  const starts = newest()
  let timer = null

  const halt = () => {
    stopTimer(timer)
    timer = null
  }

  // Takes an answer of `mine`; plans the next read while the job runs.
  function take(mine, raw) {
    if (!mine()) return
    const view = new ProjectAnalysis(raw)
    if (!view.id) {
      onError({ key: 'projectAI.unknownState' })
      return
    }
    job = view.id
    onView(view)
    if (view.state === 'running') timer = after(() => read(mine), POLL_MS)
  }

  async function read(mine = generation.current()) {
    if (!mine() || !job) return
    halt()
    let raw
    try {
      raw = await api.get(job)
    } catch (err) {
      if (mine()) onError(analysisError(err))
      return
    }
    take(mine, raw)
  }

  return {
    get job() {
      return job
    },
    async start(projectUuid, question) {
      const mine = generation.next()
      const ask = starts.next()
      halt()
      job = ''
      let raw
      try {
        raw = await api.start(projectUuid, question)
      } catch (err) {
        if (mine()) onError(analysisError(err))
        return
      }
      if (!ask()) return
      const id = new ProjectAnalysis(raw).id
      if (id) onJob(id, projectUuid)
      take(mine, raw)
    },
    // Reads a job again (a view opened on an earlier job), and goes on polling while it runs.
    resume(id) {
      generation.drop()
      halt()
      job = id
      return read()
    },
    // The job turns "cancelled" when its thread notices; the reads go on until then.
    async cancel() {
      if (!job) return
      const mine = generation.current()
      try {
        await api.cancel(job)
      } catch (err) {
        if (mine()) onError(analysisError(err))
        return
      }
      if (mine() && !timer) read(mine)
    },
    // Closing the view: nothing more is read, late answers are dropped.
    close() {
      generation.drop()
      halt()
    },
    // Another account: as closing, and a start on its way is not this account's either.
    reset() {
      starts.drop()
      job = ''
      this.close()
    },
  }
}
