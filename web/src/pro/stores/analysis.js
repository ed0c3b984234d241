// Project analysis: the calls of its jobs, and the last job of each project, so that reopening the
// view shows its report (stale or not). Another account's jobs are not this one's to read: a
// change of account forgets them and resets the open views.
import { defineStore } from 'pinia'
import { CancelProjectAnalysis, GetProjectAnalysis, StartProjectAnalysis } from '../../bindings/proService.js'
import { onAccountSwitch } from '../../stores/sweep.js'
import { createAnalysis } from '../analysis/analysis.js'

const api = { start: StartProjectAnalysis, get: GetProjectAnalysis, cancel: CancelProjectAnalysis }
const lastJobs = new Map()

export const useAnalysisStore = defineStore('proAnalysis', {
  actions: {
    lastJob(projectUuid) {
      return lastJobs.get(projectUuid)
    },
    // A job driver for one view (see createAnalysis); `switched` resets the view when the account
    // changes, and `close` ends it.
    open({ switched = () => {}, ...handlers }) {
      const analysis = createAnalysis({ api, onJob: (id, projectUuid) => lastJobs.set(projectUuid, id), ...handlers })
      const off = onAccountSwitch(() => {
        lastJobs.clear()
        switched()
      })
      return Object.assign(analysis, {
        dispose() {
          analysis.close()
          off()
        },
      })
    },
  },
})
