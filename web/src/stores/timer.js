import { defineStore } from 'pinia'

// The focus timer as the page sees it. With a driver (the extension) the backend runs the timer;
// without one the page counts down once a second and reports the end through onFinished.
export const useTimerStore = defineStore('timer', {
  state: () => ({
    driver: null,
    taskUuid: '',
    reason: '',
    error: '',
    busy: false,
    paused: false,
    isRunning: false,
    remainingTime: 0,
    totalDuration: 0,
    handle: null,
    onFinished: null,
  }),
  actions: {
    async start(seconds, taskUuid = '') {
      if (this.driver) return this.driver.start(seconds, taskUuid)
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
      if (this.driver) return this.driver.control('pause')
      if (this.isRunning) this.paused = true
    },
    resume() {
      if (this.driver) return this.driver.control('resume')
      this.paused = false
    },
    stop() {
      if (this.driver) return this.driver.control('stop')
      this.clearTick()
      this.isRunning = false
      this.paused = false
      this.remainingTime = 0
      this.reason = 'stopped'
    },
    clearTick() {
      if (this.handle) clearInterval(this.handle)
      this.handle = null
    },
  },
})
