// The account's statistics: its tasks and focus records, one task's detail and acting on it, the
// hosted-model credits, and the focus changes that make the records stale.
import { defineStore } from 'pinia'
import {
  GetAccountFocusRecords,
  GetAccountStatisticsTodos,
  GetHostedCredits,
  GetStatisticsTodo,
  UpdateStatisticsTodo,
} from '../../bindings/proService.js'
import { on } from '../../bridge/transport.js'
import { FocusRecord, HostedCredits, StatisticsTask, wrap } from '../../bridge/models.js'

export const useStatisticsStore = defineStore('proStatistics', {
  actions: {
    async tasks() {
      return wrap(await GetAccountStatisticsTodos(), [StatisticsTask])
    },
    async focusRecords() {
      return wrap(await GetAccountFocusRecords(), [FocusRecord])
    },
    task(uuid) {
      return GetStatisticsTodo(uuid)
    },
    // Complete or reschedule (see the statistics view).
    updateTask(body) {
      return UpdateStatisticsTodo(body)
    },
    async credits() {
      return new HostedCredits(await GetHostedCredits())
    },
    // Calls `changed` on each focus change; returns the function that ends it.
    onFocusChange(changed) {
      return on('pro:focus-state', changed)
    },
  },
})
