import { defineStore } from 'pinia'

// The focus timer as the page sees it. With a driver (the backend's focus timer) the backend
// counts and the store shows its state; without one the page counts down once a second and reports
// the end through onFinished.
export const useTimerStore = defineStore('timer', {
  state: () => ({
    driver: null,
    nativeRevision: 0,
    requestedTaskUuid: '',
    choicesLoaded: false,
    // Views open that show the task choices; only then are they read.
    choicesShown: 0,
    paused: false,
    sessionUuid: '',
    taskUuid: '',
    reason: '',
    error: '',
    busy: false,
    tasks: [],
    remainingTime: 0,
    totalDuration: 0,
    isRunning: false,
    // A stop was asked for since the last start: its end is no time-up.
    stopRequested: false,
    handle: null,
    onFinished: null,
    // Reads the task choices again (set by the backend timer's tracker).
    choicesReader: null,
  }),
  getters: {
    active: (s) => s.isRunning || s.paused,
  },
  actions: {
    async start(seconds, taskUuid = '') {
      this.stopRequested = false
      this.error = ''
      if (this.driver) return this.drive(() => this.driver.start(seconds, taskUuid))
      this.clearTick()
      this.totalDuration = seconds
      this.remainingTime = seconds
      this.taskUuid = taskUuid
      this.paused = false
      this.isRunning = true
      this.reason = ''
      this.handle = setInterval(() => this.tick(), 1000)
    },
    tick() {
      if (!this.isRunning || this.paused) return
      this.remainingTime = Math.max(0, this.remainingTime - 1)
      if (this.remainingTime === 0) {
        this.clearTick()
        this.isRunning = false
        this.reason = 'completed'
        if (this.onFinished) this.onFinished()
      }
    },
    pause() {
      if (this.driver) return this.drive(() => this.driver.control('pause'))
      if (this.isRunning) {
        this.paused = true
        this.isRunning = false
        this.reason = 'paused'
      }
    },
    resume() {
      if (this.driver) return this.drive(() => this.driver.control('resume'))
      if (!this.paused) return
      this.paused = false
      this.isRunning = true
      this.reason = ''
    },
    stop() {
      this.stopRequested = true
      if (this.driver) return this.drive(() => this.driver.control('stop'))
      this.clearTick()
      this.isRunning = false
      this.paused = false
      this.remainingTime = 0
      this.reason = 'stopped'
    },
    // One driver call at a time; its answer is the timer's new state.
    async drive(call) {
      if (this.busy) return
      this.busy = true
      try {
        this.apply(await call())
      } catch {
        this.error = 'timer'
      } finally {
        this.busy = false
      }
    },
    // A state of the backend's timer (the answer of a call or a "pro:focus-state" event).
    apply(s) {
      if (!s || typeof s !== 'object') return
      this.nativeRevision++
      this.sessionUuid = String(s.sessionUuid ?? '')
      this.taskUuid = String(s.taskUuid ?? '')
      this.totalDuration = Number(s.totalSeconds) || 0
      this.remainingTime = Number(s.remainingSeconds) || 0
      this.isRunning = s.running === true
      this.paused = s.paused === true
      this.reason = String(s.reason ?? '')
      if (this.reason === 'storage') this.error = 'timer'
      else if (this.isRunning) this.error = ''
    },
    setChoices(tasks) {
      this.tasks = Array.isArray(tasks) ? tasks : []
      this.choicesLoaded = true
    },
    // The choices count as not loaded until they are read again.
    refreshChoices() {
      if (!this.choicesReader) return
      this.choicesLoaded = false
      this.choicesReader()
    },
    // A view that shows the choices opens: they are read when stale, or always with `fresh`.
    showChoices({ fresh = false } = {}) {
      this.choicesShown++
      if (fresh || !this.choicesLoaded) this.refreshChoices()
    },
    hideChoices() {
      this.choicesShown = Math.max(0, this.choicesShown - 1)
    },
    // Another view (Daily focus) asks for a task to be chosen when the timer view opens.
    request(taskUuid) {
      this.requestedTaskUuid = String(taskUuid || '')
    },
    clearTick() {
      if (this.handle) clearInterval(this.handle)
      this.handle = null
    },
  },
})

// The time-up banner shows when the remaining time falls from above 0 to 0, unless a stop was
// asked for; with a driver only when the backend says the session completed.
export function isTimeUp(before, after, { stopRequested, driven, reason }) {
  return before > 0 && after === 0 && !stopRequested && (!driven || reason === 'completed')
}
