// The page's one update scheduler: automatic checks on a plan, the state of the updater, polling
// while a download runs, and the reminder marks that keep a version seen once from popping up again.
import { UpdateState } from '../../bridge/models.js'

export const FIRST_CHECK_MS = 5000
export const POLL_MS = 500
const FAILURE_DELAYS_MS = [60_000, 300_000, 900_000]
const BUSY = ['downloading', 'verifying', 'installing', 'ready']
const POLLED = ['downloading', 'verifying', 'installing']
// The stages a check may start from (the updater answers the others unchanged).
const CHECKABLE = ['idle', 'current', 'available', 'unavailable', 'failed', 'cancelled']

// The delay before the next automatic check after `failures` failed checks in a row.
export function checkDelay(failures, channel) {
  if (failures > 0) return FAILURE_DELAYS_MS[Math.min(failures, FAILURE_DELAYS_MS.length) - 1]
  return (channel === 'dev' ? 15 : 60) * 60_000
}

export function reminderKey(state) {
  return `updates.reminded.${state.channel}.${state.environment}.${state.latestVersion}`
}

function failedState(state) {
  return new UpdateState({ ...state, stage: 'failed', errorCode: 'bridge_failed', latestVersion: '', releaseNotes: [] })
}

const systemClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t),
}

// api: the updater's calls (GetState, CheckForUpdates, StartDownload, CancelDownload,
// InstallUpdate); onChange(view) hears every change of {state, dismissed}.
export function createUpdateScheduler({ api, clock = systemClock, storage = globalThis.localStorage, onChange = () => {} }) {
  const view = { state: new UpdateState({ stage: 'idle' }), dismissed: '' }
  let failures = 0
  let pending = 0
  let plannedAt = 0
  let timer = null
  let pollTimer = null
  let running = false

  const emit = () => onChange({ state: view.state, dismissed: view.dismissed })

  function setState(next) {
    view.state = next instanceof UpdateState ? next : new UpdateState(next)
    emit()
    if (POLLED.includes(view.state.stage)) schedulePoll()
  }

  function plan(ms) {
    clock.clearTimeout(timer)
    timer = null
    if (!running) return
    plannedAt = clock.now() + ms
    timer = clock.setTimeout(() => check({ automatic: true }), ms)
  }

  function schedulePoll() {
    if (pollTimer !== null || !running) return
    pollTimer = clock.setTimeout(async () => {
      pollTimer = null
      try {
        setState(await api.GetState())
      } catch {
        setState(new UpdateState({ ...view.state, stage: 'failed', errorCode: 'bridge_failed' }))
      }
    }, POLL_MS)
  }

  function reminded(state) {
    try {
      return storage.getItem(reminderKey(state)) === '1'
    } catch {
      return false
    }
  }

  function remember(automatic) {
    if (view.state.stage !== 'available' || !view.state.latestVersion) return
    const key = reminderKey(view.state)
    let seen = false
    try {
      seen = storage.getItem(key) === '1'
      storage.setItem(key, '1')
    } catch {
      // storage unavailable: every check counts as the first
    }
    if (automatic && seen) view.dismissed = view.state.latestVersion
  }

  async function check({ automatic = false } = {}) {
    if (automatic && (pending > 0 || BUSY.includes(view.state.stage))) {
      plan(checkDelay(0, view.state.channel))
      return view.state
    }
    if (!automatic) view.dismissed = ''
    pending++
    // The updater answers only once the check has ended: the page shows it running meanwhile.
    if (CHECKABLE.includes(view.state.stage)) setState(new UpdateState({ ...view.state, stage: 'checking', errorCode: '' }))
    try {
      const next = new UpdateState(await api.CheckForUpdates())
      view.state = next
    } catch {
      view.state = failedState(view.state)
    } finally {
      pending--
    }
    failures = view.state.stage === 'failed' ? failures + 1 : 0
    remember(automatic)
    setState(view.state)
    plan(checkDelay(failures, view.state.channel))
    return view.state
  }

  async function act(method) {
    pending++
    try {
      setState(await api[method]())
    } catch {
      setState(new UpdateState({ ...view.state, stage: 'failed', errorCode: 'bridge_failed' }))
    } finally {
      pending--
    }
  }

  return {
    view,
    start() {
      if (running) return
      running = true
      // A version the updater already knows from before this page, once reminded of, stays quiet.
      api.GetState().then(
        (s) => {
          if (!running) return
          const state = new UpdateState(s)
          if (state.stage === 'available' && state.latestVersion && reminded(state)) view.dismissed = state.latestVersion
          setState(state)
        },
        () => {},
      )
      plan(FIRST_CHECK_MS)
    },
    stop() {
      running = false
      clock.clearTimeout(timer)
      clock.clearTimeout(pollTimer)
      timer = pollTimer = null
    },
    check: () => check({ automatic: false }),
    // Going online checks at once; focus and a visible page only once the plan is due.
    online: () => running && check({ automatic: true }),
    wake: () => running && clock.now() >= plannedAt && check({ automatic: true }),
    download: () => act('StartDownload'),
    cancel: () => act('CancelDownload'),
    install: () => act('InstallUpdate'),
    dismiss() {
      view.dismissed = view.state.latestVersion
      emit()
    },
    plannedAt: () => plannedAt,
    failures: () => failures,
  }
}
