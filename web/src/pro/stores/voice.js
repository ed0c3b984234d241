// Dictation: the voice calls, and the captures of the open inputs, which another account (or none)
// cancels.
import { defineStore } from 'pinia'
import { CancelTodoVoice, FinishTodoVoice, StartTodoVoice } from '../../bindings/proService.js'
import { onAccountSwitch } from '../../stores/sweep.js'
import { createVoiceSession } from '../voice/session.js'

const api = { start: StartTodoVoice, finish: FinishTodoVoice, cancel: CancelTodoVoice }

export const useVoiceStore = defineStore('proVoice', {
  actions: {
    // A capture session for one input (see createVoiceSession); `close` ends it.
    open(handlers) {
      const session = createVoiceSession({ api, ...handlers })
      const off = onAccountSwitch(() => session.cancel({ finishing: true }))
      return Object.assign(session, {
        close() {
          session.cancel({ finishing: true })
          off()
        },
      })
    },
  },
})
