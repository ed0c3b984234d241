// Dictation into a task input: one capture at a time, named by a fresh UUID, started, finished by
// the user or after the recording limit, cancelled by Esc, a hidden page or another account.
// Answers of a capture that was cancelled or replaced meanwhile are dropped.
import { errorText } from '../../bridge/transport.js'
import { newest } from '../../stores/latest.js'

export const VOICE_LIMIT_MS = 20000

const ERROR_KEYS = [
  ['TODO_VOICE_MICROPHONE', 'voice.microphone'],
  ['TODO_VOICE_EMPTY', 'voice.empty'],
  ['TODO_VOICE_CREDITS', 'voice.credits'],
  ['TODO_VOICE_PENDING', 'voice.pending'],
]

export function voiceErrorKey(err) {
  const text = errorText(err)
  return ERROR_KEYS.find(([code]) => text.includes(code))?.[1] || 'voice.failed'
}

// The input with the recognised text after a space (none at the start or after white space).
export function appendVoiceText(current, text) {
  const base = String(current ?? '')
  return !base || /\s$/u.test(base) ? base + text : `${base} ${text}`
}

// States: "idle", "starting", "recording", "finishing". `api` holds start (id, consent), finish
// (id) and cancel (id); onText gets the recognised text, onError a message key, onState each state.
export function createVoiceSession({
  api,
  uuid = () => crypto.randomUUID(),
  setTimeout: after = setTimeout,
  clearTimeout: stopTimer = clearTimeout,
  onText = () => {},
  onError = () => {},
  onState = () => {},
}) {
  let state = 'idle'
  let id = ''
  let limit = null
  // Each capture's number: an answer for an older one is dropped.
  const capture = newest()

  const set = (next) => {
    state = next
    onState(next)
  }
  const fail = (err) => {
    set('idle')
    onError(voiceErrorKey(err))
  }

  async function start() {
    if (state !== 'idle') return
    const mine = capture.next()
    id = uuid()
    const started = id
    set('starting')
    try {
      await api.start(started, true)
    } catch (err) {
      if (mine()) fail(err)
      return
    }
    if (!mine()) {
      // Cancelled while the microphone opened: the backend holds a capture nobody will finish.
      api.cancel(started)?.catch?.(() => {})
      return
    }
    set('recording')
    limit = after(stop, VOICE_LIMIT_MS)
  }

  async function stop() {
    if (state !== 'recording') return
    stopTimer(limit)
    limit = null
    const mine = capture.current()
    set('finishing')
    let text
    try {
      text = await api.finish(id)
    } catch (err) {
      if (mine()) fail(err)
      return
    }
    if (!mine()) return
    const trimmed = String(text ?? '').trim()
    if (!trimmed) return fail(new Error('TODO_VOICE_EMPTY'))
    set('idle')
    onText(trimmed)
  }

  // Esc and a hidden page end only a capture that is starting or recording; closing the view and
  // another account end any, a running transcription included.
  function cancel({ finishing = false } = {}) {
    if (state === 'idle' || (state === 'finishing' && !finishing)) return false
    capture.drop()
    stopTimer(limit)
    limit = null
    if (state !== 'starting') api.cancel(id)?.catch?.(() => {})
    set('idle')
    return true
  }

  return {
    get state() {
      return state
    },
    // The button: starts when idle, stops a recording.
    toggle: () => (state === 'idle' ? start() : stop()),
    start,
    stop,
    cancel,
  }
}
