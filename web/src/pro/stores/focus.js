// The backend's focus timer as the timer store's driver: this store owns the timer's calls and its
// "pro:focus-state" event. The driver is installed once the backend answers for its timer; until
// then (or when it never does) the page counts down by itself. It applies "pro:focus-state", reads
// the task choices while a view shows them (one read at a time), reads the timer again when the
// account changes and reports a session that completed.
import { markRaw, watch } from 'vue'
import { defineStore } from 'pinia'
import {
  ControlFocusTimer,
  GetFocusTaskChoices,
  GetFocusTimerState,
  StartFocusTimer,
} from '../../bindings/proService.js'
import { on, onResumed } from '../../bridge/transport.js'
import { eventPayload } from '../../tasks/composer.js'
import { onAccountSwitch } from '../../stores/sweep.js'
import { newest } from '../../stores/latest.js'
// The account store owns the sweep's announcements.
import './account.js'

// Raw, so that the store hands back this very object and the identity checks below hold.
export const focusDriver = markRaw({
  start: (seconds, taskUuid) => StartFocusTimer(seconds, taskUuid || ''),
  control: (action) => ControlFocusTimer(action),
})

// Whether a new state ends the running session as completed (the cue for the system notification).
export function completedNow(before, after) {
  return (
    before.isRunning &&
    !!before.sessionUuid &&
    after.sessionUuid === before.sessionUuid &&
    after.running !== true &&
    after.reason === 'completed'
  )
}

export function startFocusTracker({ timer, todo, notifyEnd, api = { GetFocusTimerState, GetFocusTaskChoices } }) {
  const generation = newest()
  let stopped = false
  const offs = []

  function apply(state) {
    if (!state || typeof state !== 'object') return
    const before = { isRunning: timer.isRunning, sessionUuid: timer.sessionUuid }
    timer.apply(state)
    if (completedNow(before, state)) notifyEnd()
  }

  // One read at a time: a read asked for while one runs follows it, so the list it gives is never
  // older than the change that asked.
  let reading = null
  let again = false
  function loadChoices() {
    if (reading) {
      again = true
      return reading
    }
    reading = (async () => {
      do {
        again = false
        const gen = generation.current()
        try {
          const list = await api.GetFocusTaskChoices()
          if (gen() && !stopped) timer.setChoices(list)
        } catch {
          // the choices keep their last good list, which counts as loaded
          if (gen() && !stopped) timer.setChoices(timer.tasks)
        }
      } while (again && !stopped)
    })().finally(() => (reading = null))
    return reading
  }
  const driving = () => timer.driver === focusDriver
  const readChoices = () => driving() && loadChoices()
  timer.choicesReader = readChoices
  // The choices are read only while a view shows them; otherwise they turn stale, to be read when
  // one opens.
  function choicesChanged() {
    if (!driving()) return
    if (timer.choicesShown > 0) loadChoices()
    else timer.choicesLoaded = false
  }

  // Asks the backend for its timer; an answer makes it the driver.
  async function load() {
    const gen = generation.next()
    let state
    try {
      state = await api.GetFocusTimerState()
    } catch {
      return
    }
    if (!gen() || stopped || !state || typeof state !== 'object') return
    if (!timer.driver) timer.driver = focusDriver
    if (timer.driver !== focusDriver) return
    timer.apply(state)
    choicesChanged()
  }

  offs.push(on('pro:focus-state', (d) => timer.driver === focusDriver && apply(eventPayload(d, 'sessionUuid'))))
  offs.push(onAccountSwitch(() => load()))
  offs.push(onResumed(() => load()))
  offs.push(
    watch(
      () => todo.revision,
      () => choicesChanged(),
    ),
  )
  load()

  return {
    reload: load,
    stop() {
      stopped = true
      if (timer.choicesReader === readChoices) timer.choicesReader = null
      for (const off of offs) off()
    },
  }
}

// The tracker of the shell's timer store, one at a time.
export const useFocusStore = defineStore('proFocus', {
  state: () => ({ tracker: null }),
  actions: {
    track(deps) {
      this.stop()
      this.tracker = markRaw(startFocusTracker(deps))
      return this.tracker
    },
    stop() {
      if (this.tracker) this.tracker.stop()
      this.tracker = null
    },
  },
})
